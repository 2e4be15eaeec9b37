// A loadable function created with CREATE FUNCTION: its resolved exports and
// the library that provides them (held while the function exists).
#ifndef QUARN_HOST_LOADABLE_FUNCTION_H
#define QUARN_HOST_LOADABLE_FUNCTION_H

#include <memory>
#include <string>

#include "host/udf.h"
#include "plugin_library.h"

namespace quarn {

struct Loadable_function {
  std::string name;  // as created; also the exported symbol's name
  bool returns_integer = false;
  std::shared_ptr<Plugin_library> library;
  udf_init_fn init = nullptr;
  udf_string_fn string_row = nullptr;  // RETURNS STRING
  udf_int_fn int_row = nullptr;        // RETURNS INTEGER
  udf_deinit_fn deinit = nullptr;      // optional
};

}  // namespace quarn

#endif
