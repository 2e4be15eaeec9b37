/*
 * Keeps the generators that calls share, in one table by key, guarded by a mutex. Building and
 * clearing swap whole tables, while lookups hand out shared ownership, so a call's generator
 * survives either one.
 */
#include "catalogue.h"

#include "tokens.h"

namespace veilix {

Generator_catalogue generator_catalogue;

namespace {

using String_generator = Generator_catalogue::String_generator;

std::shared_ptr<String_generator> shared_generator() {
  return std::make_shared<String_generator>(Generator_sharing::SHARED);
}

/* A shared generator of one Special_token of `kind`, with that token. */
Generator_catalogue::Entry special_generator(Special_kind kind) {
  // The entry keeps a plain pointer to the token beside the generator that takes ownership of it.
  // The pointer is read before the move empties `token`, and is good only while that generator
  // lives.
  Generator_catalogue::Entry entry{shared_generator()};
  auto token = std::make_unique<Special_token>(kind, -1);
  entry.special = token.get();
  entry.generator->add_token(std::move(token));
  return entry;
}

}  // namespace

void Generator_catalogue::build() {
  Entries built;

  // Tokens are added in the order their pieces appear in the text.
  auto &email = built[Builtin_generator::EMAIL].generator = shared_generator();
  email->add_token(std::make_unique<Char_range_token>('a', 'z', 5));
  email->add_token(std::make_unique<Literal_token>("."));
  email->add_token(std::make_unique<Char_range_token>('a', 'z', 7));
  email->add_token(std::make_unique<Literal_token>(EMAIL_DOMAIN));

  built[Builtin_generator::SSN] = special_generator(SSN);
  built[Builtin_generator::SSN_MASK] = special_generator(SSN_MASK);

  auto &phone = built[Builtin_generator::US_PHONE].generator =
      shared_generator();
  phone->add_token(std::make_unique<Literal_token>("1-555-"));
  phone->add_token(std::make_unique<Char_range_token>('0', '9', 3));
  phone->add_token(std::make_unique<Literal_token>("-"));
  phone->add_token(std::make_unique<Char_range_token>('0', '9', 4));

  // Locked only for the swap: the new table is complete by now, so lookups never see half of it,
  // and an exception while building leaves the old one in place.
  quarn::Instrumented_lock_guard hold(mutex_);
  entries_.swap(built);
  // The previous content (if any) is released when `built` goes out of
  // scope, after the mutex: calls may still hold those generators.
}

void Generator_catalogue::clear() {
  // Declared outside the locked block, so the old entries are released after the mutex.
  Entries old;
  {
    quarn::Instrumented_lock_guard hold(mutex_);
    entries_.swap(old);
  }
}

std::shared_ptr<String_generator> Generator_catalogue::lookup(
    Builtin_generator key) {
  return lookup_entry(key).generator;
}

Generator_catalogue::Entry Generator_catalogue::lookup_entry(
    Builtin_generator key) {
  quarn::Instrumented_lock_guard hold(mutex_);
  // A missing key is inserted with a generator that has no tokens, so callers never get a null
  // generator, and size() counts that key afterwards. The entry is copied out while the lock is
  // still held.
  Entry &entry = entries_[key];
  if (!entry.generator) entry.generator = shared_generator();
  return entry;
}

size_t Generator_catalogue::size() const {
  quarn::Instrumented_lock_guard hold(mutex_);
  return entries_.size();
}

}  // namespace veilix
