/* Operation_log: the directory operations a test directory received, read
 * from its log (slapd's stats level): binds, searches and new connections
 * since the previous read, and searches made on a connection after a user
 * bound on it. For the tests that count a login's operations. */
#ifndef TESTS_DIRGATE_LOGIN_OPERATION_LOG_H
#define TESTS_DIRGATE_LOGIN_OPERATION_LOG_H

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>

/* Operations the directory received, each counted once, the connections
 * they came on that had not been seen before, and the searches made on a
 * connection after a user (anyone but a "cn=" service account) bound on it. */
struct Operations {
  int binds = 0;
  int searches = 0;
  int connections = 0;
  int searches_after_user_bind = 0;
};

/* Reads the directory's log from where the previous read stopped. */
class Operation_log {
 public:
  explicit Operation_log(std::string path) : path_(std::move(path)) { next(); }

  /* The operations logged since the previous call. Only whole lines are
   * read; slapd writes an operation's line when the request arrives, before
   * it answers, so a login that has returned is logged in full. */
  Operations next() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    std::string text(static_cast<std::size_t>(end - offset_), '\0');
    in.seekg(offset_);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    std::size_t last_line_end = text.rfind('\n');
    if (last_line_end == std::string::npos) return {};
    text.resize(last_line_end + 1);
    offset_ += static_cast<std::streamoff>(text.size());

    Operations got;
    std::set<std::string> binds, searches;
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t to = text.find('\n', from);
      std::string line = text.substr(from, to - from);
      from = to + 1;
      // "... conn=1004 op=3 BIND dn=..." / "... conn=1004 op=4 SRCH base=..."
      std::size_t conn = line.find("conn=");
      if (conn == std::string::npos) continue;
      std::string connection = line.substr(conn, line.find(' ', conn) - conn);
      std::size_t op = line.find(" op=", conn);
      if (op == std::string::npos) continue;
      // A connection counts when its first operation shows: slapd may log
      // a connection's ACCEPT after it has already answered its first
      // request, and so after the login that made it has returned.
      if (seen_connections_.insert(connection).second) ++got.connections;
      std::size_t kind = line.find(' ', op + 1);
      if (kind == std::string::npos) continue;
      std::string id = line.substr(conn, kind - conn);
      // A bind is counted by the line of its request ("method="): the
      // second line slapd writes for a bind may come after its answer, and
      // so after the login has returned and this read ended.
      if (line.compare(kind, 10, " BIND dn=\"") == 0 &&
          line.find(" method=", kind) != std::string::npos) {
        binds.insert(id);
        bound_as_user_[connection] = line.compare(kind + 10, 3, "cn=") != 0;
      }
      if (line.compare(kind, 6, " SRCH ") == 0) {
        searches.insert(id);
        if (bound_as_user_[connection]) ++got.searches_after_user_bind;
      }
    }
    got.binds = static_cast<int>(binds.size());
    got.searches = static_cast<int>(searches.size());
    return got;
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
  std::map<std::string, bool> bound_as_user_;
  std::set<std::string> seen_connections_;
};

#endif
