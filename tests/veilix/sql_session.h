// A stand-in host with veilix installed, the named functions created and
// keys loaded, for tests that call the functions through SQL.
#ifndef VEILIX_TEST_SQL_SESSION_H
#define VEILIX_TEST_SQL_SESSION_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictionary/temp_dir.h"
#include "host/host.h"

namespace veilix_test {

using quarn::Cell;

class Sql_session {
 public:
  /* Installs veilix and creates `string_functions` (RETURNS STRING) and
   * `integer_functions` (RETURNS INTEGER). */
  Sql_session(std::initializer_list<const char *> string_functions,
              std::initializer_list<const char *> integer_functions)
      : host_(options()) {
    host_.query("INSTALL PLUGIN veilix SONAME 'veilix.so'");
    host_.query(
        "CREATE FUNCTION gen_key_load RETURNS STRING SONAME "
        "'veilix.so'");
    for (const char *f : string_functions)
      host_.query(std::string("CREATE FUNCTION ") + f +
                  " RETURNS STRING SONAME 'veilix.so'");
    for (const char *f : integer_functions)
      host_.query(std::string("CREATE FUNCTION ") + f +
                  " RETURNS INTEGER SONAME 'veilix.so'");
  }
  ~Sql_session() { EXPECT_EQ(host_.held_locks(), 0); }

  /* Loads the key of 64 hex digits under `name`. */
  void load_key(const std::string &hex, const std::string &name) {
    const std::string path = dir_.write(name + ".key", hex + "\n");
    if (chmod(path.c_str(), 0600) != 0) throw std::runtime_error("chmod");
    ASSERT_EQ(one("SELECT gen_key_load('" + path + "', '" + name + "')"),
              "Key load success");
  }
  /* The one value of a one-row, one-column statement. */
  Cell one(const std::string &sql) {
    quarn::Result_set r = host_.query(sql);
    EXPECT_EQ(r.rows.size(), 1u) << sql;
    return r.rows.empty() || r.rows[0].empty() ? Cell("<no row>")
                                               : r.rows[0][0];
  }
  std::vector<std::vector<Cell>> rows(const std::string &sql) {
    return host_.query(sql).rows;
  }
  quarn::Host &host() { return host_; }
  /* The error of the first statement that fails, or "". */
  std::string error_of(const std::string &sql) {
    for (const quarn::Statement_result &r : host_.execute(sql))
      if (!r.ok) return r.error;
    return "";
  }
  /* A CSV file of `content`; returns its path. */
  std::string csv(const std::string &content) {
    return dir_.write("t" + std::to_string(files_++) + ".csv", content);
  }

 private:
  static quarn::Host_options options() {
    quarn::Host_options o;
    o.plugin_dir = QUARN_PLUGIN_DIR;
    return o;
  }

  Temp_dir dir_;
  quarn::Host host_;
  int files_ = 0;
};

/* The key 00 01 02 ... 1f, and another. */
inline const std::string COUNTING_KEY =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const std::string OTHER_KEY =
    "8f3b1c5d7e9a0b2c4d6e8f1a3b5c7d9e0f2a4b6c8d0e1f3a5b7c9d1e3f5a7b9c";

}  // namespace veilix_test

#endif
