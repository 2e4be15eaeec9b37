/*
 * Joins message parts in the host's fixed-size buffer, and raises deprecation warnings on the
 * current connection.
 */
#include "messages.h"

#include <algorithm>
#include <cstring>

#include "host/connection.h"
#include "host/udf.h"

namespace veilix {

void write_message(char *message, std::string_view prefix,
                   std::string_view text, std::string_view detail) noexcept {
  size_t used = 0;
  for (std::string_view part : {prefix, text, detail}) {
    // One byte is held back for the terminator; as n never exceeds room, used stays within the
    // limit and this unsigned subtraction cannot wrap.
    const size_t room = QUARN_UDF_MESSAGE_SIZE - 1 - used;
    const size_t n = std::min(room, part.size());
    // An empty view may carry a null pointer, which memcpy must not see.
    if (n != 0) std::memcpy(message + used, part.data(), n);
    used += n;
  }
  message[used] = '\0';
}

void warn_deprecated_name(const char *old_name, const char *new_name) {
  // With no current THD the call does nothing.
  if (THD *thd = _current_thd_noinline(); thd != nullptr)
    push_warning_printf(
        thd, QUARN_WARN_LEVEL_WARN, QUARN_ER_WARN_DEPRECATED_SYNTAX,
        ER_THD(thd, QUARN_ER_WARN_DEPRECATED_SYNTAX), old_name, new_name);
}

}  // namespace veilix
