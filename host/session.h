// A client session of the host (the THD plug-ins see as opaque): its
// security context and its warnings, and the session the calling thread
// currently serves.
#ifndef QUARN_HOST_SESSION_H
#define QUARN_HOST_SESSION_H

#include <string>
#include <vector>

#include "host/connection.h"
#include "host/instrumented_lock.h"
#include "host/thread_annotations.h"

namespace quarn {
class Accounts;
}

struct THD {
  security_context context{QUARN_SUPER_ACL};
  // The accounts a statement of this session holds the catalog lock over
  // while it runs (null otherwise): what the accounts service answers from.
  // Set and read only on the thread that serves the session.
  const quarn::Accounts *accounts_in_statement = nullptr;

  struct Warning {
    int level;
    unsigned int code;
    std::string text;
  };
  // Adds a warning (thread-safe: a plug-in may warn from any thread that
  // serves this session).
  void push_warning(int level, unsigned int code, std::string text);
  std::vector<Warning> warnings() const;
  void clear_warnings();

 private:
  mutable quarn::Instrumented_mutex mutex_;
  std::vector<Warning> warnings_ GUARDED_BY(mutex_);
};

namespace quarn {

// Makes `thd` the calling thread's current session for the guard's scope and
// restores the previous one after.
class Current_session {
 public:
  explicit Current_session(THD *thd);
  ~Current_session();
  Current_session(const Current_session &) = delete;
  Current_session &operator=(const Current_session &) = delete;

 private:
  THD *previous_;
};

// "Warning", "Note" or "Error".
const char *warning_level_name(int level);

}  // namespace quarn

#endif
