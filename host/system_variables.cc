#include "system_variables.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/sysvar.h"
#include "memory_service.h"
#include "text.h"

namespace quarn {
namespace {

// Accepts a whole decimal number and leaves `out` untouched on failure. strtoll skips leading
// blanks by itself, hence the separate test of the first character: "-7" passes, " 7" and "7x" do
// not.
bool parse_integer(const std::string &text, long long &out) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not reset it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' ||
      std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  out = v;
  return true;
}

// The result says whether the text was a boolean word; the value itself goes to `out`. In the
// comma expressions the last `true` is what is returned, so "off" sets `out` to false and still
// reports success.
bool parse_bool(const std::string &text, bool &out) {
  std::string t = lower(text);
  if (t == "on" || t == "1" || t == "true") return out = true, true;
  if (t == "off" || t == "0" || t == "false") return out = false, true;
  return false;
}

// The converted value of one assignment, and its candidate form for check
// callbacks.
struct Candidate : quarn_value {
  Variable_value given;
  std::string shown;  // the value as text for val_str and messages
};

// The cast holds because assign() passes a Candidate to the check callback. NULL is reported as a
// string here; a callback recognises it by the null pointer from val_str.
int value_type(quarn_value *v) {
  return static_cast<Candidate *>(v)->given.kind == Variable_value::INTEGER
             ? QUARN_VALUE_INT
             : QUARN_VALUE_STRING;
}

// Returns host memory (the candidate's own text), never the caller's buffer:
// the check callback may hand the pointer on through `save`, and the host
// copies it after the callback returns.
const char *val_str(quarn_value *v, char *, int *length) {
  auto *c = static_cast<Candidate *>(v);
  if (c->given.kind == Variable_value::NULL_VALUE) return nullptr;
  if (length != nullptr) *length = static_cast<int>(c->shown.size());
  return c->shown.c_str();
}

// Returns 0 on success and 1 when there is no integer to give, as for NULL. Boolean words are
// tried before digits, so a callback reads "ON" as 1 and "12" as 12.
int val_int(quarn_value *v, long long *out) {
  auto *c = static_cast<Candidate *>(v);
  if (out == nullptr) return 1;
  if (c->given.kind == Variable_value::INTEGER)
    return *out = c->given.integer, 0;
  if (c->given.kind == Variable_value::NULL_VALUE) return 1;
  bool b;
  if (parse_bool(c->given.text, b)) return *out = b ? 1 : 0, 0;
  return parse_integer(c->given.text, *out) ? 0 : 1;
}

int is_unsigned(quarn_value *) { return 0; }

// Room for any of bool, int, unsigned int and char *.
union Save_area {
  bool b;
  int i;
  unsigned int u;
  char *s;
  long long pad;
};

// Converts and range-checks `given` for `decl`; fills `save`.
bool convert(const std::string &name, const sys_var_decl &decl,
             const Variable_value &given, Save_area &save, std::string &error) {
  std::string shown = given.kind == Variable_value::NULL_VALUE ? "NULL"
                      : names_a_secret(name)                   ? SECRET_SHOWN
                                                               : given.text;
  switch (decl.type) {
    case QUARN_SYSVAR_BOOL: {
      bool b;
      if (given.kind == Variable_value::NULL_VALUE ||
          !parse_bool(given.text, b)) {
        error = "Variable '" + name + "' can't be set to the value of '" +
                shown + "' (allowed: ON, OFF, 1, 0, TRUE, FALSE)";
        return false;
      }
      save.b = b;
      return true;
    }
    case QUARN_SYSVAR_INT:
    case QUARN_SYSVAR_UINT: {
      long long v = 0;
      bool ok =
          given.kind == Variable_value::INTEGER  ? (v = given.integer, true)
          : given.kind == Variable_value::STRING ? parse_integer(given.text, v)
                                                 : false;
      if (!ok) {
        error = "Variable '" + name + "' requires an integer value, got '" +
                shown + "'";
        return false;
      }
      long long lo = decl.type == QUARN_SYSVAR_INT ? INT_MIN : 0;
      long long hi = decl.type == QUARN_SYSVAR_INT
                         ? INT_MAX
                         : static_cast<long long>(UINT_MAX);
      if (decl.min_val != 0 || decl.max_val != 0) {
        lo = std::max(lo, decl.min_val);
        hi = std::min(hi, decl.max_val);
      }
      if (v < lo || v > hi) {
        error = "Variable '" + name + "' can't be set to the value of '" +
                shown + "': allowed range is " + std::to_string(lo) + " to " +
                std::to_string(hi);
        return false;
      }
      if (decl.blk_sz > 1 && (v - lo) % decl.blk_sz != 0) {
        error = "Variable '" + name + "' can't be set to the value of '" +
                shown + "': values go in steps of " +
                std::to_string(decl.blk_sz);
        return false;
      }
      if (decl.type == QUARN_SYSVAR_INT)
        save.i = static_cast<int>(v);
      else
        save.u = static_cast<unsigned int>(v);
      return true;
    }
    case QUARN_SYSVAR_STR:
      // Plug-ins read a text variable as a C string: a zero byte would cut
      // the value silently to what comes before it.
      if (given.kind != Variable_value::NULL_VALUE &&
          has_zero_byte(given.text)) {
        error = "Variable '" + name + "' can't be set to the value of '" +
                (names_a_secret(name) ? std::string(SECRET_SHOWN)
                                      : visible_text(given.text)) +
                "': a text value cannot hold a zero byte";
        return false;
      }
      // The text is copied by the caller once any check callback has run.
      save.s = nullptr;
      return true;
    default:
      error = "Variable '" + name + "' has an unknown type " +
              std::to_string(decl.type);
      return false;
  }
}

// Writes plain values only. Strings fall to the default branch because replacing one also means
// settling who frees the old text, which the callers do themselves.
void store(const sys_var_decl &decl, const Save_area &save) {
  switch (decl.type) {
    case QUARN_SYSVAR_BOOL:
      *static_cast<bool *>(decl.value) = save.b;
      break;
    case QUARN_SYSVAR_INT:
      *static_cast<int *>(decl.value) = save.i;
      break;
    case QUARN_SYSVAR_UINT:
      *static_cast<unsigned int *>(decl.value) = save.u;
      break;
    default:
      break;
  }
}

}  // namespace

// Matches the whole text, ignoring case; '_' stands for one character, '%' for any run, and a
// backslash makes the next pattern character literal. On a mismatch the last '%' swallows one more
// character and matching restarts behind it. For "abcbd" against "a%bd", the 'b' at index 1 fails
// on the following 'c', so '%' grows until the 'b' at index 3 fits.
bool like_match(std::string_view text, std::string_view pattern) {
  // Iterative matcher with one back-track point for the last '%'.
  std::size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
  auto same = [](char a, char b) { return lower(a) == lower(b); };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = p++;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      char pc = pattern[p];
      bool escaped = pc == '\\' && p + 1 < pattern.size();
      if (escaped) pc = pattern[p + 1];
      if ((!escaped && pc == '_') || same(pc, text[t])) {
        p += escaped ? 2 : 1;
        ++t;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // The text is used up here, so the match holds only if nothing but '%' was left in the pattern.
  return p == pattern.size();
}

System_variables::~System_variables() {
  for (auto &[key, v] : variables_) release_string(v);
}

// Frees the text only if it is still a live host block, since the pointer sits in plug-in storage
// and may have been changed there. Clearing it afterwards keeps the plug-in from seeing freed
// memory.
void System_variables::release_string(Variable &v) {
  if (v.decl->type != QUARN_SYSVAR_STR || v.decl->value == nullptr) return;
  char *&text = *static_cast<char **>(v.decl->value);
  if (text != nullptr && is_live_block(text)) host_free(text);
  text = nullptr;
}

// Registers the whole list or none of it: on an error the entries added so far are removed again.
// Check and update callbacks are not run for start-up values, and the read-only flag is not
// consulted, so read-only variables get their value here.
bool System_variables::publish(
    const std::string &plugin, sys_var_decl **decls,
    const std::map<std::string, std::string> &options, std::string &error) {
  if (decls == nullptr) return true;
  std::vector<std::string> added;
  auto roll_back = [&] {
    for (const std::string &key : added) {
      release_string(variables_.at(key));
      variables_.erase(key);
    }
  };
  for (int i = 0; decls[i] != nullptr; ++i) {
    // The list ends at a null entry; the limit stops the walk when that entry is absent.
    if (i >= 1024) {
      error = "Plug-in '" + plugin +
              "' declares more than 1024 variables (missing terminator?)";
      roll_back();
      return false;
    }
    sys_var_decl *d = decls[i];
    if (d->name == nullptr || d->value == nullptr) {
      error = "Plug-in '" + plugin +
              "' declares a variable without a name or a value";
      roll_back();
      return false;
    }
    std::string name = plugin + "_" + d->name;
    std::string key = lower(name);
    // Joined names can collide between plug-ins: "a" with "b_c" and "a_b" with "c" both give
    // "a_b_c".
    if (variables_.count(key) != 0) {
      error = "Variable '" + name + "' is already declared";
      roll_back();
      return false;
    }
    // Start-up options match in any letter case, like the names.
    const std::string *option = nullptr;
    // There is no early exit, so among options that differ only in letter case the last in map
    // order wins.
    for (const auto &[k, v] : options)
      if (lower(k) == key) option = &v;
    Variable_value value;
    if (option != nullptr) {
      value.text = *option;
      // An option given without a value switches a boolean on if its declaration allows that;
      // otherwise the empty text is refused by convert().
      if (value.text.empty() && d->type == QUARN_SYSVAR_BOOL &&
          (d->flags & QUARN_SYSVAR_OPCMDARG))
        value.text = "ON";
    } else if (d->type == QUARN_SYSVAR_STR) {
      if (d->def_str == nullptr)
        value.kind = Variable_value::NULL_VALUE;
      else
        value.text = d->def_str;
    } else {
      // The text is filled in too because convert() reads booleans from it: a default of 1 becomes
      // "1", which parse_bool accepts.
      value.kind = Variable_value::INTEGER;
      value.integer = d->def_val;
      value.text = std::to_string(d->def_val);
    }
    Save_area save{};
    if (!convert(name, *d, value, save, error)) {
      error.insert(0, "Start-up value refused: ");
      roll_back();
      return false;
    }
    if (d->type == QUARN_SYSVAR_STR)
      *static_cast<char **>(d->value) = value.kind == Variable_value::NULL_VALUE
                                            ? nullptr
                                            : host_strdup(value.text.c_str());
    else
      store(*d, save);
    variables_.emplace(key, Variable{name, plugin, d});
    added.push_back(key);
  }
  return true;
}

// Must run while the plug-in's declarations are still in memory, because releasing a string reads
// the declaration and writes through its value pointer.
void System_variables::withdraw(const std::string &plugin) {
  for (auto it = variables_.begin(); it != variables_.end();) {
    if (it->second.plugin == plugin) {
      release_string(it->second);
      it = variables_.erase(it);
    } else {
      ++it;
    }
  }
}

bool System_variables::assign(const std::string &name,
                              const Variable_value &value, THD *thd,
                              std::string &error) {
  auto it = variables_.find(lower(name));
  if (it == variables_.end()) {
    error = "Unknown system variable '" + name + "'";
    return false;
  }
  Variable &v = it->second;
  sys_var_decl *d = v.decl;
  if (d->flags & QUARN_SYSVAR_READONLY) {
    error = "Variable '" + v.name + "' is a read only variable";
    return false;
  }
  Save_area save{};
  if (!convert(v.name, *d, value, save, error)) return false;

  Candidate candidate;
  candidate.value_type = value_type;
  candidate.val_str = val_str;
  candidate.val_int = val_int;
  candidate.is_unsigned = is_unsigned;
  candidate.given = value;
  candidate.shown = value.kind == Variable_value::INTEGER
                        ? std::to_string(value.integer)
                        : value.text;
  if (d->type == QUARN_SYSVAR_STR)
    save.s = value.kind == Variable_value::NULL_VALUE
                 ? nullptr
                 : const_cast<char *>(candidate.shown.c_str());

  if (d->check != nullptr && d->check(thd, d, &save, &candidate) != 0) {
    error = "Variable '" + v.name + "' can't be set to the value of '" +
            (value.kind == Variable_value::NULL_VALUE ? std::string("NULL")
             : names_a_secret(v.name) ? std::string(SECRET_SHOWN)
                                      : candidate.shown) +
            "'";
    return false;
  }

  if (d->type != QUARN_SYSVAR_STR) {
    if (d->update != nullptr)
      d->update(thd, d, d->value, &save);
    else
      store(*d, save);
    return true;
  }

  // Strings: what the update sees is a host copy of the accepted text.
  char *copy = save.s == nullptr ? nullptr : host_strdup(save.s);
  if (save.s != nullptr && copy == nullptr) {
    error = "Out of memory while setting '" + v.name + "'";
    return false;
  }
  save.s = copy;
  char *&target = *static_cast<char **>(d->value);
  char *old = target;
  if (d->update != nullptr)
    d->update(thd, d, d->value, &save);
  else
    target = copy;
  if (old != nullptr && old != target && is_live_block(old)) host_free(old);
  // A copy the update neither kept nor freed would leak.
  if (copy != nullptr && copy != target && is_live_block(copy)) host_free(copy);
  return true;
}

// Rows come out in order of the lower-cased names but show each name as declared. Values are read
// from plug-in storage at the time of the call, so changes the plug-in made itself are seen as
// well.
std::vector<std::vector<Cell>> System_variables::show(
    const std::optional<std::string> &like) const {
  std::vector<std::vector<Cell>> rows;
  for (const auto &[key, v] : variables_) {
    if (like && !like_match(v.name, *like)) continue;
    const sys_var_decl *d = v.decl;
    Cell value;
    switch (d->type) {
      case QUARN_SYSVAR_BOOL:
        value = *static_cast<bool *>(d->value) ? "ON" : "OFF";
        break;
      case QUARN_SYSVAR_INT:
        value = std::to_string(*static_cast<int *>(d->value));
        break;
      case QUARN_SYSVAR_UINT:
        value = std::to_string(*static_cast<unsigned int *>(d->value));
        break;
      case QUARN_SYSVAR_STR: {
        const char *text = *static_cast<char **>(d->value);
        // A null string leaves the cell as it was constructed, which keeps it apart from an empty
        // text.
        if (text != nullptr) value = std::string(text);
        break;
      }
      default:
        break;
    }
    rows.push_back({v.name, value});
  }
  return rows;
}

}  // namespace quarn
