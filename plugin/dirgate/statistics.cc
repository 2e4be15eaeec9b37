// The counters' record (statistics.h) and the rejection causes' names.
#include "statistics.h"

namespace dirgate {

namespace {

struct Cause_names {
  const char *text;
  const char *name;
};

constexpr Cause_names CAUSES[REJECTION_CAUSES] = {
#define DIRGATE_CAUSE_NAMES(cause, name, text) {text, #name},
    DIRGATE_REJECTIONS(DIRGATE_CAUSE_NAMES)
#undef DIRGATE_CAUSE_NAMES
};

}  // namespace

const char *rejection_text(Rejection cause) {
  return CAUSES[static_cast<std::size_t>(cause)].text;
}

const char *rejection_name(Rejection cause) {
  return CAUSES[static_cast<std::size_t>(cause)].name;
}

}  // namespace dirgate
