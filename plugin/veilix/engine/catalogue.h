/* The process-wide catalogue of the four built-in generators.
 *
 *  key  name       tokens
 *  0    EMAIL      5 letters a-z, ".", 7 letters a-z, "@example.com" (25 bytes)
 *  1    SSN        Special_token(SSN)
 *  2    US_PHONE   "1-555-", 3 digits, "-", 4 digits (14 bytes)
 *  3    SSN_MASK   Special_token(SSN_MASK)
 *
 * The generators are SHARED (generator.h): every call of gen_rnd_email,
 * gen_rnd_ssn, gen_rnd_us_phone and mask_ssn on any thread runs them at
 * once without waiting. A call holds its generator by shared ownership, so a
 * generator stays valid until the last call bound to it ends even when the
 * catalogue is cleared meanwhile.
 *
 * All member functions are thread-safe: a mutex guards the map (taken once
 * per bind, never per row).
 */
#ifndef VEILIX_ENGINE_CATALOGUE_H
#define VEILIX_ENGINE_CATALOGUE_H

#include <map>
#include <memory>
#include <string>

#include "generator.h"
#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"
#include "tokens.h"

namespace veilix {

enum class Builtin_generator : int {
  EMAIL = 0,
  SSN = 1,
  US_PHONE = 2,
  SSN_MASK = 3
};

/* The e-mail domain: a second-level name reserved for examples. */
inline constexpr const char EMAIL_DOMAIN[] = "@example.com";

class Generator_catalogue {
 public:
  using String_generator = Generator<std::string>;

  Generator_catalogue() = default;
  Generator_catalogue(const Generator_catalogue &) = delete;
  Generator_catalogue &operator=(const Generator_catalogue &) = delete;

  /* Replaces the content by the four built-in generators, built in key
   * order 0, 1, 3, 2. Building twice never doubles the tokens. May throw
   * std::bad_alloc (the content is then unchanged). */
  void build();
  /* Drops the catalogue's hold on every generator and empties the map.
   * Generators still bound to a call live until that call releases them. */
  void clear();
  /* The generator for `key`; a missing key gets a new empty SHARED
   * generator, which is inserted. Never null. */
  std::shared_ptr<String_generator> lookup(Builtin_generator key);

  /* A catalogue generator and, for SSN and SSN_MASK, its only token as the
   * build made it (the generator owns it). */
  struct Entry {
    std::shared_ptr<String_generator> generator;  // never null
    /* Null for the other keys and for a key that the build did not make. */
    const Special_token *special = nullptr;
  };
  /* lookup(key) with the token above. */
  Entry lookup_entry(Builtin_generator key);

  /* Number of keys held. */
  size_t size() const;

 private:
  using Entries = std::map<Builtin_generator, Entry>;

  mutable quarn::Instrumented_mutex mutex_;  // not instrumented
  Entries entries_ GUARDED_BY(mutex_);
};

/* The one catalogue, created empty when the library is loaded. */
extern Generator_catalogue generator_catalogue;

}  // namespace veilix

#endif
