/* The call state of the keyed functions that derive their values from a
 * key's pseudonym engine (pseudo_functions.cc, noise_functions.cc): the
 * statement's key (statement_key.h), the engine made from it, and the
 * buffers the rows reuse.
 *
 * Threads: one object belongs to one call, used by one thread at a time.
 */
#ifndef VEILIX_PSEUDONYM_CALL_H
#define VEILIX_PSEUDONYM_CALL_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pseudonym.h"
#include "frame.h"
#include "host/udf.h"
#include "statement_key.h"

namespace veilix {

class Pseudonym_call final : public Tagged_state<Pseudonym_call> {
 public:
  /* Makes engine() that of `key_name`'s key (looked up as
   * statement_key.h says); false when no such key is loaded. */
  bool use_key(std::string_view key_name) {
    key_.use(key_name, [this](const Secret_key *key) {
      engine_.reset();
      if (key != nullptr) engine_.emplace(*key);
    });
    return engine_.has_value();
  }
  /* Requires a use_key that returned true. */
  Pseudonym_engine &engine() { return *engine_; }

  std::string result;           // the last row's bytes
  std::string dictionary_name;  // the last row's, for the registry lookup

 private:
  Statement_key key_;
  std::optional<Pseudonym_engine> engine_;
};

/* The row's call with the engine of the key that argument `key` names;
 * null (the row is NULL) when the call has no state or no such key is
 * loaded. */
inline Pseudonym_call *keyed_call(udf_init *initid, const udf_args *args,
                                  unsigned key) {
  Pseudonym_call *call = checked_state<Pseudonym_call>(initid);
  if (call == nullptr || !call->use_key(string_argument(args, key)))
    return nullptr;
  return call;
}

/* The init step of every keyed function of this kind: the call state, with
 * the key looked up already when its name (the last argument, all being
 * required) is a constant. */
inline void use_statement_key(udf_init *initid, udf_args *args) {
  auto call = std::make_unique<Pseudonym_call>();
  call->result.reserve(32);
  const unsigned key = args->arg_count - 1;
  if (args->args[key] != nullptr) call->use_key(string_argument(args, key));
  install_call_state(std::move(call), initid);
}

}  // namespace veilix

#endif
