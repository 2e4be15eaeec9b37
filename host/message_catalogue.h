// The host's error-message catalogue: one printf-style template per message
// number that plug-ins write to the error log or use for warnings. Texts are
// %s (const char *), integers %d (int).
#ifndef QUARN_HOST_MESSAGE_CATALOGUE_H
#define QUARN_HOST_MESSAGE_CATALOGUE_H

namespace quarn {

// The template of `code`, or null when the catalogue has none. The text is
// static and lives as long as the process.
const char *message_template(int code);

}  // namespace quarn

#endif
