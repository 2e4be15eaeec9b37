/*
 * Runs one SELECT in three stages over a tree of nodes per output column. compile() resolves
 * columns and functions and fixes the types; init() works from the leaves up, builds the argument
 * records and calls the functions' init; eval() then computes the trees for each source row.
 * run_select drives these stages, passes rows to the output callbacks and stops at the first
 * error. The nodes keep pointers to the statement's expressions, to entries of the function map
 * and to their own vectors, so these must stay in place until Initialised_calls has run the deinit
 * functions.
 */
#include "select_executor.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "row_source.h"
#include "service_registry.h"
#include "text.h"

namespace quarn {
namespace {

// type says which member counts: s for STR, i for INT, neither for NUL.
struct Value {
  enum Type { NUL, STR, INT } type = NUL;
  std::string s;
  long long i = 0;
};

// One expression with its state for the whole statement. For a call, args and initid hold raw
// pointers into this same node, so a node must not be copied or moved after init(); the
// unique_ptrs keep its address fixed while the vector that owns it grows.
struct Node {
  const Expression *expr = nullptr;
  bool is_int = false;     // the value's type
  std::string charset;     // for the metadata service and CHARSET()
  std::size_t column = 0;  // COLUMN
  const Loadable_function *fn = nullptr;  // CALL
  std::vector<std::unique_ptr<Node>> children;

  // CALL: the records handed to the function and what they point at.
  udf_init initid{};
  udf_args args{};
  std::vector<quarn_arg_type> arg_types;
  std::vector<char *> arg_ptrs;
  std::vector<unsigned long> lengths;
  std::vector<char> maybe_null;
  // These two own the bytes that arg_ptrs points at. init() sizes them once; a resize afterwards
  // could leave the pointers dangling.
  std::vector<std::string> str_values;
  std::vector<long long> int_values;
  Udf_argument_attributes arg_attributes;
  Udf_result_attributes result_attributes;
  std::vector<char> result_buffer;
  bool constant = false;  // evaluated once, at the first row
  bool cached = false;
  Value cache;
};

// Literal arguments are written by init() and skipped by eval(), so the two must agree on this set
// of kinds.
bool is_literal(const Node &n) {
  auto k = n.expr->kind;
  return k == Expression::STRING || k == Expression::INTEGER ||
         k == Expression::NULL_VALUE;
}

// Deinitialises, in reverse order, every call whose init succeeded.
class Initialised_calls {
 public:
  // Arguments are initialised before the call that uses them, so for f(g(x)) f is deinitialised
  // first and g after it.
  ~Initialised_calls() {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      Node *n = *it;
      if (n->fn->deinit != nullptr) n->fn->deinit(&n->initid);
    }
  }
  void add(Node *n) { calls_.push_back(n); }

 private:
  std::vector<Node *> calls_;
};

class Select_run {
 public:
  Select_run(const Select_statement &select,
             const std::map<std::string, Loadable_function> &functions,
             Row_source &source)
      : select_(select), functions_(functions), source_(source) {}

  bool compile(std::vector<std::unique_ptr<Node>> &roots, std::string &error) {
    for (const Select_item &item : select_.items) {
      auto node = std::make_unique<Node>();
      if (!compile_node(item.expr, *node, error)) return false;
      roots.push_back(std::move(node));
    }
    return true;
  }

  bool init(Node &n, Initialised_calls &calls, std::string &error) {
    // Children come first: the parent reads their charset and maybe_null below, and a child's own
    // init may have changed both.
    for (auto &child : n.children)
      if (!init(*child, calls, error)) return false;
    Expression::Kind kind = n.expr->kind;
    if (kind == Expression::CHARSET_OF) {
      n.charset = "utf8mb4";
      return true;
    }
    if (kind != Expression::CALL) return true;

    const std::size_t count = n.children.size();
    n.arg_types.resize(count);
    // An argument whose value is not known yet keeps a null pointer and length 0 during init, the
    // same as a literal NULL.
    n.arg_ptrs.assign(count, nullptr);
    n.lengths.assign(count, 0);
    n.maybe_null.assign(count, 0);
    n.str_values.resize(count);
    n.int_values.assign(count, 0);
    n.arg_attributes.charsets.resize(count);
    bool all_constant = true;
    for (std::size_t i = 0; i < count; ++i) {
      Node &c = *n.children[i];
      n.arg_types[i] = c.is_int ? QUARN_INT_RESULT : QUARN_STRING_RESULT;
      n.arg_attributes.charsets[i] = c.charset;
      switch (c.expr->kind) {
        case Expression::STRING:
          n.str_values[i] = c.expr->text;
          n.arg_ptrs[i] = n.str_values[i].data();
          n.lengths[i] = n.str_values[i].size();
          break;
        case Expression::INTEGER:
          n.int_values[i] = c.expr->integer;
          n.arg_ptrs[i] = reinterpret_cast<char *>(&n.int_values[i]);
          n.lengths[i] = sizeof(long long);
          break;
        case Expression::NULL_VALUE:
          n.maybe_null[i] = 1;
          break;
        case Expression::COLUMN:
          n.maybe_null[i] = 1;
          all_constant = false;
          break;
        // A nested call counts as non-constant even when its own arguments are literals: in
        // f(g(1)), g may be cached but f runs for each row.
        case Expression::CALL:
          n.maybe_null[i] = c.initid.maybe_null ? 1 : 0;
          all_constant = false;
          break;
        case Expression::CHARSET_OF:
          all_constant = false;
          break;
      }
    }
    n.args.arg_count = static_cast<unsigned int>(count);
    n.args.arg_type = n.arg_types.data();
    n.args.args = n.arg_ptrs.data();
    n.args.lengths = n.lengths.data();
    n.args.maybe_null = n.maybe_null.data();
    n.args.extension = &n.arg_attributes;
    // Defaults that the function's init can change. max_length is enforced later: eval() rejects a
    // longer string, so a function with larger results has to raise it in its init.
    n.initid.maybe_null = true;
    n.initid.max_length =
        n.fn->returns_integer ? 21 : DEFAULT_STRING_MAX_LENGTH;
    n.initid.ptr = nullptr;
    n.initid.const_item = all_constant;
    n.initid.extension = &n.result_attributes;
    n.result_attributes.charset = n.fn->returns_integer ? "binary" : "utf8mb4";
    n.result_buffer.assign(QUARN_UDF_RESULT_BUFFER_SIZE,
                           static_cast<char>(RESULT_CANARY));

    char message[QUARN_UDF_MESSAGE_SIZE];
    std::memset(message, 0, sizeof message);
    // A true return is a refusal. The call is then not added to calls, so its deinit does not run,
    // while calls initialised earlier still get theirs. The last byte of message is set to zero in
    // case the function filled the whole array.
    if (n.fn->init(&n.initid, &n.args, message)) {
      message[sizeof message - 1] = '\0';
      error = n.fn->name + " failed: " +
              (message[0] ? message : "its initialisation refused the call");
      return false;
    }
    calls.add(&n);
    n.charset = n.result_attributes.charset;
    // The function can clear const_item but can't gain caching by setting it. A call without
    // arguments starts out constant, so one whose result changes from row to row has to clear
    // const_item in its init, or the first row's value is repeated.
    n.constant = n.initid.const_item && all_constant;
    return true;
  }

  bool eval(Node &n, const std::vector<Cell> &row, long long row_number,
            Value &out, std::string &error) {
    switch (n.expr->kind) {
      case Expression::STRING:
        out = {Value::STR, n.expr->text, 0};
        return true;
      case Expression::INTEGER:
        out = {Value::INT, {}, n.expr->integer};
        return true;
      case Expression::NULL_VALUE:
        out = {};
        return true;
      case Expression::CHARSET_OF:
        // The argument is initialised but not evaluated: CHARSET(f(x)) runs f's init, which
        // settles the charset, and not its row function.
        out = {Value::STR, n.children[0]->charset, 0};
        return true;
      case Expression::COLUMN: {
        const Cell &cell = row[n.column];
        // An integer column is promised to hold decimal text in the signed 64-bit range, so the
        // conversion has no error check.
        if (!cell)
          out = {};
        else if (n.is_int)
          out = {Value::INT, {}, std::strtoll(cell->c_str(), nullptr, 10)};
        else
          out = {Value::STR, *cell, 0};
        return true;
      }
      case Expression::CALL:
        break;
    }
    if (n.cached) {
      out = n.cache;
      return true;
    }
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      Node &c = *n.children[i];
      if (is_literal(c)) continue;  // set at init and unchanged
      Value v;
      if (!eval(c, row, row_number, v, error)) return false;
      // Cleared first, so that a NULL reaches the function as a null pointer and not as the
      // previous row's value. An empty string differs from it: its pointer is set and its length
      // is 0.
      n.arg_ptrs[i] = nullptr;
      n.lengths[i] = 0;
      if (v.type == Value::STR) {
        // The move comes before data() is taken, because it can replace the string's storage.
        n.str_values[i] = std::move(v.s);
        n.arg_ptrs[i] = n.str_values[i].data();
        n.lengths[i] = n.str_values[i].size();
      } else if (v.type == Value::INT) {
        n.int_values[i] = v.i;
        n.arg_ptrs[i] = reinterpret_cast<char *>(&n.int_values[i]);
        n.lengths[i] = sizeof(long long);
      }
    }
    // Both start at zero for each call, so a function need not touch them on success. failed is
    // tested first, and is_null is then ignored.
    unsigned char is_null = 0, failed = 0;
    std::string where =
        "function '" + n.fn->name + "' at row " + std::to_string(row_number);
    if (n.fn->returns_integer) {
      long long v = n.fn->int_row(&n.initid, &n.args, &is_null, &failed);
      if (failed) {
        error = "Error in " + where;
        return false;
      }
      out = is_null ? Value{} : Value{Value::INT, {}, v};
    } else {
      // Refilled for each row, so that bytes a function counts but did not write show the fill
      // value and not text from an earlier row.
      std::memset(n.result_buffer.data(), RESULT_CANARY,
                  n.result_buffer.size());
      unsigned long length = 0;
      char *bytes = n.fn->string_row(&n.initid, &n.args, n.result_buffer.data(),
                                     &length, &is_null, &failed);
      if (failed) {
        error = "Error in " + where;
        return false;
      }
      if (is_null || bytes == nullptr) {
        out = {};
      } else {
        const char *buffer = n.result_buffer.data();
        // The function may return a pointer into this buffer or to other memory, and the room left
        // can be checked only for the first. If the buffer had 100 bytes, a result starting at
        // offset 10 could have 90 bytes but not 91.
        bool in_buffer =
            bytes >= buffer && bytes < buffer + n.result_buffer.size();
        if (in_buffer &&
            length > static_cast<unsigned long>(
                         buffer + n.result_buffer.size() - bytes)) {
          error = "Result of " + where +
                  " runs past the host's result buffer (" +
                  std::to_string(length) + " bytes)";
          return false;
        }
        // This limit applies wherever the bytes are, and a result of exactly max_length bytes
        // passes.
        if (length > n.initid.max_length) {
          error = "Result of " + where + " has " + std::to_string(length) +
                  " bytes, more than its maximum length " +
                  std::to_string(n.initid.max_length);
          return false;
        }
        // Copied by length, so zero bytes survive and the function may reuse its memory on the
        // next call.
        out = {Value::STR, std::string(bytes, length), 0};
      }
    }
    if (n.constant) {
      n.cache = out;
      n.cached = true;
    }
    return true;
  }

 private:
  // Fills in the node and its subtree. charset stays empty for CALL and CHARSET_OF until init()
  // sets it, since a function can choose its result charset there.
  bool compile_node(const Expression &e, Node &n, std::string &error) {
    n.expr = &e;
    switch (e.kind) {
      case Expression::STRING:
        n.charset = e.charset;
        return true;
      case Expression::INTEGER:
        n.is_int = true;
        n.charset = "binary";
        return true;
      case Expression::NULL_VALUE:
        n.charset = "binary";
        return true;
      case Expression::COLUMN: {
        const auto &columns = source_.columns();
        for (std::size_t i = 0; i < columns.size(); ++i) {
          // The first match wins, so of two columns n and N the second can't be reached by name.
          if (lower(columns[i]) == lower(e.text)) {
            n.column = i;
            n.is_int = source_.is_integer(i);
            n.charset = n.is_int ? "binary" : "utf8mb4";
            return true;
          }
        }
        error = select_.source == Select_statement::NONE
                    ? "Unknown column '" + e.text + "' (the SELECT has no FROM)"
                    : "Unknown column '" + e.text + "'";
        return false;
      }
      case Expression::CHARSET_OF: {
        auto child = std::make_unique<Node>();
        if (!compile_node(e.args[0], *child, error)) return false;
        n.children.push_back(std::move(child));
        return true;
      }
      case Expression::CALL: {
        auto it = functions_.find(lower(e.text));
        if (it == functions_.end()) {
          error = "Unknown function '" + e.text + "'";
          return false;
        }
        // The address of a map element stays valid until that entry is erased, so other insertions
        // don't disturb it.
        n.fn = &it->second;
        n.is_int = n.fn->returns_integer;
        for (const Expression &a : e.args) {
          auto child = std::make_unique<Node>();
          if (!compile_node(a, *child, error)) return false;
          n.children.push_back(std::move(child));
        }
        return true;
      }
    }
    return false;
  }

  const Select_statement &select_;
  const std::map<std::string, Loadable_function> &functions_;
  Row_source &source_;
};

}  // namespace

// error must be empty on entry: the row source answers false both at its end and on a failure, and
// error alone tells the two apart.
bool run_select(const Select_statement &select,
                const std::map<std::string, Loadable_function> &functions,
                const Select_output &output, std::string &error) {
  std::unique_ptr<Row_source> source;
  switch (select.source) {
    case Select_statement::NONE:
      source = single_row_source();
      break;
    case Select_statement::SEQUENCE:
      source = sequence_source(select.sequence_count);
      break;
    case Select_statement::CSV_FILE:
      source = csv_source(select.csv_path, error);
      if (source == nullptr) return false;
      break;
  }
  Select_run run(select, functions, *source);
  std::vector<std::unique_ptr<Node>> roots;
  // Names are resolved before anything is initialised, so an unknown column or function fails
  // without a single init call.
  if (!run.compile(roots, error)) return false;

  std::vector<std::string> columns;
  for (const Select_item &item : select.items)
    columns.push_back(item.alias ? *item.alias : item.expr.source);

  Initialised_calls calls;  // declared after the nodes: deinit runs first
  for (auto &root : roots)
    if (!run.init(*root, calls, error)) return false;
  // The heading waits until all calls are initialised, so a refused call gives an error without a
  // heading.
  if (output.columns) output.columns(columns);

  std::vector<Cell> row, cells(roots.size());
  long long row_number = 0;
  while (source->next(row, error)) {
    ++row_number;
    // A row is passed on only when all its cells are computed; a failure leaves the earlier rows
    // already delivered. cells is reused, so a callback that keeps a row has to copy it.
    for (std::size_t i = 0; i < roots.size(); ++i) {
      Value v;
      if (!run.eval(*roots[i], row, row_number, v, error)) return false;
      if (v.type == Value::NUL)
        cells[i].reset();
      else if (v.type == Value::INT)
        cells[i] = std::to_string(v.i);
      else
        cells[i] = std::move(v.s);
    }
    if (output.row) output.row(cells);
  }
  return error.empty();
}

}  // namespace quarn
