#include "catalogue.h"

#include "tokens.h"

namespace veilix {

Generator_catalogue generator_catalogue;

namespace {

using String_generator = Generator_catalogue::String_generator;

std::shared_ptr<String_generator> shared_generator() {
  return std::make_shared<String_generator>(Generator_sharing::SHARED);
}

}  // namespace

void Generator_catalogue::build() {
  std::map<Builtin_generator, std::shared_ptr<String_generator>> built;

  auto &email = built[Builtin_generator::EMAIL] = shared_generator();
  email->add_token(std::make_unique<Char_range_token>('a', 'z', 5));
  email->add_token(std::make_unique<Literal_token>("."));
  email->add_token(std::make_unique<Char_range_token>('a', 'z', 7));
  email->add_token(std::make_unique<Literal_token>(EMAIL_DOMAIN));

  auto &ssn = built[Builtin_generator::SSN] = shared_generator();
  ssn->add_token(std::make_unique<Special_token>(SSN, -1));

  auto &ssn_mask = built[Builtin_generator::SSN_MASK] = shared_generator();
  ssn_mask->add_token(std::make_unique<Special_token>(SSN_MASK, -1));

  auto &phone = built[Builtin_generator::US_PHONE] = shared_generator();
  phone->add_token(std::make_unique<Literal_token>("1-555-"));
  phone->add_token(std::make_unique<Char_range_token>('0', '9', 3));
  phone->add_token(std::make_unique<Literal_token>("-"));
  phone->add_token(std::make_unique<Char_range_token>('0', '9', 4));

  std::lock_guard<std::mutex> hold(mutex_);
  generators_.swap(built);
  // The previous content (if any) is released when `built` goes out of
  // scope, after the mutex: calls may still hold those generators.
}

void Generator_catalogue::clear() {
  std::map<Builtin_generator, std::shared_ptr<String_generator>> old;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    generators_.swap(old);
  }
}

std::shared_ptr<String_generator> Generator_catalogue::lookup(
    Builtin_generator key) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto &slot = generators_[key];
  if (!slot) slot = shared_generator();
  return slot;
}

size_t Generator_catalogue::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return generators_.size();
}

}  // namespace veilix
