/* veilix: data masking for the host server.
 *
 * One library in two roles. As a server plug-in ("veilix", installed with
 * INSTALL PLUGIN veilix SONAME 'veilix.so') it builds the catalogue of the
 * built-in generators and acquires the host's loadable-function metadata
 * service. As a provider of loadable functions (CREATE FUNCTION name
 * RETURNS STRING|INTEGER SONAME 'veilix.so') it offers:
 *
 *   mask_inner(text, m1, m2 [, mask])  keeps the first m1 and last m2
 *       bytes, masks the rest with `mask` (one byte, default 'X'); a text
 *       of m1 + m2 bytes or fewer comes back unchanged.
 *   mask_outer(text, m1, m2 [, mask])  masks the first m1 and last m2
 *       bytes, keeps the middle; a text of m1 + m2 bytes or fewer becomes
 *       all mask.
 *   mask_pan(text)          all but the last four bytes become 'X'.
 *   mask_pan_relaxed(text)  the first six and last four bytes stay.
 *   mask_ssn(text)          "XXX-XX-" and bytes 8..11 of an 11-byte text.
 *   gen_range(low, high)    INTEGER, uniform in [low, high].
 *   gen_rnd_email()         aaaaa.bbbbbbb@example.com (25 bytes).
 *   gen_rnd_pan([length])   a card number of 12..19 digits (16 by default)
 *       with a leading 1..9 and a valid Luhn check digit.
 *   gen_rnd_ssn()           AAA-GG-SSSS with area 900..999, group 00..69.
 *   gen_rnd_us_phone()      1-555-DDD-DDDD.
 *
 * Dictionaries (dictionary_functions.cc):
 *   gen_dictionary_load(path, name), gen_dictionary_drop(name)  status
 *       texts ("Dictionary load success" / "Dictionary load error",
 *       "Dictionary removed" / "Dictionary removal error"); both need
 *       SUPER, and without it give "ERROR: SUPER_ACL required" whatever
 *       their arguments. A NULL or empty path or name to load gives NULL;
 *       a NULL name to drop gives "Dictionary removal error".
 *       A refused load also gets one warning (11252) that says why.
 *   gen_dictionary_list()  "name:terms, ..." of the loaded dictionaries,
 *       sorted by name; the empty text when there is none. No privilege.
 *   gen_dictionary(name)  a random term of the dictionary, drawn anew for
 *       every row; NULL for a NULL name or one not loaded.
 *   gen_blocklist(term, blocklist, replacement)  the term when the
 *       dictionary `blocklist` does not hold it, else a random term of
 *       `replacement`; NULL for a NULL argument, an empty term and a
 *       dictionary that is needed but not loaded. gen_blacklist: the same,
 *       with warning 1287 (use gen_blocklist).
 *
 * Keys and keyed pseudonyms (key_functions.cc, pseudo_functions.cc):
 *   gen_key_load(path, key_name), gen_key_replace(path, key_name),
 *   gen_key_drop(key_name)  status texts ("Key load success" / "Key load
 *       error", "Key replace success" / "Key replace error", "Key removed"
 *       / "Key removal error"), need SUPER, and give NULL, as the
 *       dictionary pair does; a refused key file, and a replace of a name
 *       not loaded, also get one warning (11252) that says why. The file's
 *       first line is 64 hex digits (a 256-bit key) and only its owner may
 *       read or write it. gen_key_replace swaps the key of a loaded name:
 *       running statements keep the key they started with, the next ones
 *       get the new key.
 *   gen_key_list()  "name:check, ..." of the loaded keys, sorted by name,
 *       where check is the first 8 hex digits of HMAC-SHA-256(key, "veilix
 *       key check value"); needs SUPER.
 *   pseudo_email(text, key), pseudo_pan(text, key), pseudo_ssn(text, key),
 *   pseudo_us_phone(text, key), pseudo_text(text, key),
 *   pseudo_dictionary(text, dictionary, key), pseudo_range(value, low,
 *       high, key) INTEGER: the format of the matching random function,
 *       the same for the same input and key in every session and release.
 *       NULL for a NULL argument, a key or dictionary not loaded, a
 *       pseudo_pan text without 12 to 19 digits and pseudo_range with
 *       low > high.
 *   Keys are wiped when the plug-in is de-initialised, and when the last
 *   statement that uses one ends after its drop.
 *
 * Reversible tokens (fpe_functions.cc):
 *   fpe_encrypt(text, key [, tweak])  the text's decimal digits (6 to 128
 *       of them) replaced by their FF1 token under the key, every other
 *       byte in place; the same input, key and tweak give the same token.
 *   fpe_decrypt(token, key [, tweak])  the text back; without SUPER NULL
 *       and one warning (1227) per statement. NULL for a NULL argument, a
 *       key not loaded, and a text with too few or too many digits.
 *
 * Start-up variables (startup_files.h): veilix_key_files and
 * veilix_dictionary_files, "name=path,..." of key and dictionary files
 * loaded when the plug-in starts; a file that does not load is a warning in
 * the error log, and the plug-in starts with the others. Each key load,
 * replace and drop and each dictionary load and drop writes one information
 * line to the error log (activity_log.h).
 *
 * Partial masks and generalisation (partial_mask_functions.cc,
 * generalise_functions.cc):
 *   mask_email(text)  the first character of the local part and of the
 *       domain and the domain's last label stay, the other characters
 *       become '*' (j*********@e******.com); a text that is not an address
 *       becomes one '*' per character.
 *   mask_phone(text)  every digit but the last four becomes 'X'.
 *   mask_ipv4(text [, bits])  the address with all but its first `bits`
 *       bits (24 by default, 0..32) zero; NULL for a text that is not four
 *       decimal octets.
 *   mask_range(value, step)  '[30,40)': the step-wide range of the value,
 *       floored below zero ('[-10,0)' for -3); NULL for a step below 1.
 *   mask_date(date, 'month' | 'year')  the first day of the month or year.
 *
 * Noise and shifted dates (noise_functions.cc):
 *   gen_noise(value, ratio_percent) INTEGER, gen_noise_date(date, days):
 *       the value moved uniformly within +-ratio % of it (ratio 0..100),
 *       the date within +-days days (whole days; whole seconds for a date
 *       with a time of day); a new draw every row.
 *   pseudo_noise(value, ratio_percent, key) INTEGER,
 *   pseudo_noise_date(date, days, key): the same noise derived from the
 *       value under the key, the same in every session and release.
 *   pseudo_date_shift(date, subject, days, key): the date moved by the
 *       subject's keyed offset, a whole number of days in [-days, days]
 *       and never 0, so that a subject's intervals stay exact.
 *   Dates are YYYY-MM-DD or YYYY-MM-DD hh:mm:ss of the years 0001 to 9999;
 *   another text, a bound outside its range, a key not loaded and a
 *   result past the 64-bit range or those years give NULL.
 *
 * Status variables (status_variables.h): veilix_keys_loaded,
 * veilix_dictionaries_loaded, veilix_dictionary_terms and
 * veilix_dictionary_bytes, read when SHOW STATUS shows them.
 *
 * Masking, pseudo_text and the FPE functions work on bytes and declare the
 * result in the character set of the text; generated values, pseudonyms,
 * terms and status texts are declared latin1.
 *
 * NULL and errors: at the start of each statement (NAME_init) every
 * function refuses while the plug-in is not installed, and on a wrong
 * argument count, an argument of the wrong type (no coercion: '1' is not an
 * integer) or a constant string of the wrong width; the message is
 * "NAME: Error: " and the reason. In rows, a NULL text gives NULL; a NULL
 * margin, a negative margin, a mask that is not one byte, a mask_ssn text
 * that is not 11 bytes, gen_range with low > high and gen_rnd_pan with a
 * length outside 12..19 give NULL, never an error. The empty text masks to
 * the empty text. Only exhausted memory makes a row fail.
 */
#include <atomic>
#include <exception>

#include "engine/catalogue.h"
#include "engine/key/key_registry.h"
#include "frame.h"
#include "host/connection.h"
#include "host/log.h"
#include "host/plugin.h"
#include "host/services.h"
#include "quarn_version.h"
#include "startup_files.h"
#include "status_variables.h"

namespace veilix {

std::atomic<bool> plugin_installed{false};
std::atomic<udf_metadata_service *> udf_metadata{nullptr};

}  // namespace veilix

extern "C" {
/* Set by the host before it calls veilix_plugin_init; points at the host's
 * registry bootstrap, owned by the host. */
QUARN_EXPORT registry_bootstrap_service *plugin_registry_service = nullptr;
}

namespace {

using veilix::generator_catalogue;
using veilix::plugin_installed;
using veilix::udf_metadata;

/* The registry acquired by initialisation; released by de-initialisation. */
registry_service *registry = nullptr;

void log_exception(const char *doing, int line, const std::exception &e) {
  log_message(QUARN_LOG_TYPE_ERROR, QUARN_LOG_ITEM_PRIORITY,
              static_cast<int>(QUARN_LOG_PRIO_ERROR), QUARN_LOG_ITEM_SUBSYSTEM,
              static_cast<const char *>(nullptr), QUARN_LOG_ITEM_SRC_LINE, line,
              QUARN_LOG_ITEM_SRC_FILE, "veilix.cc", QUARN_LOG_ITEM_MESSAGE,
              ER_DEFAULT(QUARN_ER_PLUGIN_EXCEPTION), doing, "veilix", e.what());
}

/* Gives back what a failed initialisation acquired, so that a failed
 * INSTALL leaves nothing behind. */
void undo_partial_init() noexcept {
  generator_catalogue.clear();
  if (registry != nullptr && plugin_registry_service != nullptr)
    plugin_registry_service->release(registry);
  registry = nullptr;
}

int veilix_plugin_init(void *) {
  try {
    generator_catalogue.build();
    if (plugin_registry_service == nullptr) {
      undo_partial_init();
      return 1;
    }
    registry = plugin_registry_service->acquire();
    service_handle handle = nullptr;
    if (registry == nullptr ||
        registry->acquire(QUARN_SERVICE_UDF_METADATA, &handle) != 0 ||
        handle == nullptr) {
      undo_partial_init();
      return 1;
    }
    udf_metadata.store(static_cast<udf_metadata_service *>(handle));
    plugin_installed.exchange(true);
    veilix::load_startup_files();
    return 0;
  } catch (const std::exception &e) {
    log_exception("initializing", __LINE__, e);
  } catch (...) {
  }
  undo_partial_init();
  return 1;
}

int veilix_plugin_deinit(void *) {
  plugin_installed.exchange(false);
  try {
    generator_catalogue.clear();
    veilix::key_registry().clear();
    udf_metadata_service *handle = udf_metadata.exchange(nullptr);
    if (handle != nullptr && registry != nullptr) registry->release(handle);
    if (registry != nullptr && plugin_registry_service != nullptr)
      plugin_registry_service->release(registry);
    registry = nullptr;
  } catch (const std::exception &e) {
    log_exception("de-initializing", __LINE__, e);
  } catch (...) {
  }
  return 0;
}

/* The type descriptor of a plain server plug-in: one int, the version 1. */
struct Daemon_descriptor {
  int interface_version;
};
Daemon_descriptor daemon_descriptor = {1};

}  // namespace

QUARN_DECLARE_PLUGIN_EXPORTS(2);
st_plugin _quarn_plugin_declarations_[2] = {
    {QUARN_DAEMON_PLUGIN, &daemon_descriptor, "veilix", "The veilix authors",
     "Data masking facilities", QUARN_LICENSE_BSD, veilix_plugin_init, nullptr,
     veilix_plugin_deinit, QUARN_PLUGIN_VERSION, veilix::status_variables,
     veilix::system_variables, nullptr, 0},
    {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
     nullptr, nullptr, nullptr, 0}};
