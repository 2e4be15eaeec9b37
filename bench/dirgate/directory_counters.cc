/*
 * Turns three entries of the monitor database into numbers and does the arithmetic on them. The
 * constructor makes a trial read that decides whether the counters are available; read() then
 * repeats the same three searches over the one connection in handle_. enable_monitor() comes
 * before that, since it adds the database those searches address.
 */
#include "directory_counters.h"

#include <ldap.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "test_directory.h"

namespace dirgate_bench {

namespace {

struct Message_deleter {
  void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
struct Values_deleter {
  void operator()(berval **v) const { ldap_value_free_len(v); }
};
using Message_ptr = std::unique_ptr<LDAPMessage, Message_deleter>;
using Values_ptr = std::unique_ptr<berval *, Values_deleter>;

/* The first value of `attribute` of the entry `dn` as a number; false when
 * the entry or the value is missing. */
bool read_number(LDAP *ld, const char *dn, const char *attribute,
                 std::int64_t &value) {
  char *attributes[2] = {const_cast<char *>(attribute), nullptr};
  LDAPMessage *raw = nullptr;
  int rc = ldap_search_ext_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)",
                             attributes, 0, nullptr, nullptr, nullptr, 1, &raw);
  // Owned before the result code is checked, because libldap can hand back a message even when the
  // search fails, and it must still be freed.
  Message_ptr result(raw);
  if (rc != LDAP_SUCCESS) return false;
  LDAPMessage *entry = ldap_first_entry(ld, result.get());
  if (entry == nullptr) return false;
  Values_ptr values(ldap_get_values_len(ld, entry, attribute));
  if (!values || values.get()[0] == nullptr) return false;
  const berval *first = values.get()[0];
  // A berval carries a length and need not end in a NUL, so the bytes are copied into a string for
  // strtoll. Text that does not start with a number gives 0.
  value = std::strtoll(std::string(first->bv_val, first->bv_len).c_str(),
                       nullptr, 10);
  return true;
}

}  // namespace

Operation_counts operator-(const Operation_counts &a,
                           const Operation_counts &b) {
  return Operation_counts{a.binds - b.binds, a.searches - b.searches,
                          a.connections - b.connections};
}

Operation_counts &operator+=(Operation_counts &a, const Operation_counts &b) {
  a.binds += b.binds;
  a.searches += b.searches;
  a.connections += b.connections;
  return a;
}

bool enable_monitor(Test_directory &directory, std::string *error) {
  {
    // The inner scope closes the stream, which writes out its buffer, before slapd restarts and
    // reads the file.
    std::ofstream conf(directory.folder() + "/slapd.conf", std::ios::app);
    conf << "database monitor\n";
    if (!conf) {
      *error = "cannot extend " + directory.folder() + "/slapd.conf";
      return true;
    }
  }
  directory.stop();
  if (!directory.start()) {
    *error = "restart with the monitor database: " + directory.error();
    return true;
  }
  return false;
}

Directory_counters::Directory_counters(const Directory_coordinates &where)
    : handle_(where) {
  Operation_counts unused;
  available_ = read_into(unused);
}

Operation_counts Directory_counters::read() {
  Operation_counts counts;
  // One failed read turns the counters off for good, as nothing sets available_ again; counts that
  // read_into filled in part are dropped for zeros.
  if (available_ && !read_into(counts)) available_ = false;
  return available_ ? counts : Operation_counts{};
}

bool Directory_counters::read_into(Operation_counts &counts) {
  LDAP *ld = handle_.get();
  return ld != nullptr &&
         read_number(ld, "cn=Bind,cn=Operations,cn=Monitor",
                     "monitorOpCompleted", counts.binds) &&
         read_number(ld, "cn=Search,cn=Operations,cn=Monitor",
                     "monitorOpCompleted", counts.searches) &&
         read_number(ld, "cn=Total,cn=Connections,cn=Monitor", "monitorCounter",
                     counts.connections);
}

}  // namespace dirgate_bench
