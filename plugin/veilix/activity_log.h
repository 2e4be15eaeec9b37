/* What veilix holds, told to the host's error log: one line at information
 * level for each key load, replace and drop (the key's name, its check
 * value and the file; never a byte of the key) and each dictionary load and
 * drop (name, file, terms, bytes, seconds), whether a SQL function or the
 * start-up variables asked for it; and a warning for each start-up file that
 * could not be loaded. The operations below make the change and write its
 * line; they are what gen_key_*, gen_dictionary_* and the start-up load call.
 * Thread-safe; each may throw std::bad_alloc, like the registries.
 *
 * Lines carry the host's free-text message number 11252 and the component
 * "plugin:veilix".
 */
#ifndef VEILIX_ACTIVITY_LOG_H
#define VEILIX_ACTIVITY_LOG_H

#include <string>

namespace veilix {

void log_info(const std::string &text) noexcept;
void log_warning(const std::string &text) noexcept;

/* Key_registry::load, ::replace and ::drop, with their line. True on
 * success; on failure *why says why (load, replace) and nothing is
 * written. */
bool load_key(const std::string &path, const std::string &name,
              std::string *why);
bool replace_key(const std::string &path, const std::string &name,
                 std::string *why);
bool drop_key(const std::string &name);

/* Loads the dictionary file at `path` as `name`, or drops `name`, with the
 * line. True on success; on failure *why says why (load). */
bool load_dictionary(const std::string &path, const std::string &name,
                     std::string *why);
bool drop_dictionary(const std::string &name);

}  // namespace veilix

#endif
