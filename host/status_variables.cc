#include "status_variables.h"

#include <cstring>

#include "host/status.h"
#include "system_variables.h"
#include "text.h"

namespace quarn {
namespace {

constexpr int MAX_STATUS_VARIABLES = 1024;

bool known_type(int type) {
  return type == QUARN_STATUS_LONGLONG || type == QUARN_STATUS_TEXT ||
         type == QUARN_STATUS_FUNC;
}

// The value of a LONGLONG or TEXT `shown`; a text that lies in `buffer` is
// read no further than the buffer's end, so one the function left without
// its zero byte is cut there instead of read past it.
Cell value_of(const status_var_decl &shown, const char *buffer) {
  if (shown.type == QUARN_STATUS_LONGLONG) {
    if (shown.value == nullptr) return std::nullopt;
    return std::to_string(*static_cast<const long long *>(shown.value));
  }
  if (shown.type != QUARN_STATUS_TEXT) return std::nullopt;
  const char *text = static_cast<const char *>(shown.value);
  if (text == nullptr) return std::string();
  if (buffer != nullptr && text >= buffer &&
      text < buffer + QUARN_STATUS_BUFFER_SIZE)
    return std::string(
        text, strnlen(text, static_cast<std::size_t>(
                                buffer + QUARN_STATUS_BUFFER_SIZE - text)));
  return std::string(text);
}

}  // namespace

bool Status_variables::publish(const std::string &plugin,
                               status_var_decl *decls, std::string &error) {
  if (decls == nullptr) return true;
  std::map<std::string, Variable> added;
  for (int i = 0; decls[i].name != nullptr; ++i) {
    if (i >= MAX_STATUS_VARIABLES) {
      error = "Plug-in '" + plugin + "' declares more than " +
              std::to_string(MAX_STATUS_VARIABLES) +
              " status variables (missing terminator?)";
      return false;
    }
    const status_var_decl &d = decls[i];
    std::string name = d.name;
    if (!known_type(d.type)) {
      error = "Status variable '" + name + "' has an unknown type " +
              std::to_string(d.type);
      return false;
    }
    if (d.value == nullptr && d.type != QUARN_STATUS_TEXT) {
      error = "Status variable '" + name + "' has no value";
      return false;
    }
    std::string key = lower(name);
    if (variables_.count(key) != 0 || added.count(key) != 0) {
      error = "Status variable '" + name + "' is already declared";
      return false;
    }
    added.emplace(key, Variable{plugin, &d});
  }
  variables_.merge(added);
  return true;
}

void Status_variables::withdraw(const std::string &plugin) {
  std::erase_if(variables_, [&](const auto &entry) {
    return entry.second.plugin == plugin;
  });
}

std::vector<std::vector<Cell>> Status_variables::show(
    const std::optional<std::string> &like, THD *thd) const {
  std::vector<std::vector<Cell>> rows;
  // One buffer for every function: each fills it before its value is read.
  alignas(long long) char buffer[QUARN_STATUS_BUFFER_SIZE];
  for (const auto &[key, v] : variables_) {
    const char *name = v.decl->name;
    if (like && !like_match(name, *like)) continue;
    if (v.decl->type != QUARN_STATUS_FUNC) {
      rows.push_back({std::string(name), value_of(*v.decl, nullptr)});
      continue;
    }
    status_var_decl shown = *v.decl;
    auto fill = reinterpret_cast<quarn_status_fn>(v.decl->value);
    std::memset(buffer, 0, sizeof buffer);
    Cell value;
    if (fill(thd, &shown, buffer) == 0) value = value_of(shown, buffer);
    rows.push_back({std::string(name), value});
  }
  return rows;
}

}  // namespace quarn
