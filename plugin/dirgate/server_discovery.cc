/*
 * Turns server_host entries that name a domain into SRV names, asks the resolver for them and
 * keeps each outcome by name. An entry goes from read_discovery_entry to servers(), which answers
 * from names_ or goes on to look_up_and_record; the background thread reaches that same function
 * through refresh_due. mutex_ guards the map, the flags and the thread handle, and is given up
 * before a resolver call or a log line. start_refresh has to come before the lookup that is to
 * start the thread, and stop_refresh or the destructor joins it.
 */
#include "server_discovery.h"

#include <arpa/nameser.h>
#include <ldap.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "log_server.h"

namespace dirgate {

namespace {

using Clock = std::chrono::steady_clock;

struct Prefix {
  std::string_view text;
  Discovery_kind kind;
};
constexpr Prefix PREFIXES[] = {{"dns-srv:", Discovery_kind::LDAP},
                               {"ad-srv:", Discovery_kind::DOMAIN_CONTROLLER},
                               {"gc-srv:", Discovery_kind::GLOBAL_CATALOG}};
// Taken off once, before PREFIXES is tried: "ldaps+ldaps+dns-srv:x" therefore matches no prefix
// and is no discovery entry.
constexpr std::string_view LDAPS_PREFIX = "ldaps+";

/* "localhost:1389 (priority 0, weight 10), ..." */
std::string list_text(const std::vector<Srv_record> &records) {
  std::string text;
  for (const Srv_record &record : records) {
    if (!text.empty()) text += ", ";
    text += record.target + ":" + std::to_string(record.port) + " (priority " +
            std::to_string(record.priority) + ", weight " +
            std::to_string(record.weight) + ")";
  }
  return text;
}

}  // namespace

Server_discovery::~Server_discovery() {
  // A plug-in stopped without stop_refresh still ends its thread.
  std::thread refresher;
  {
    quarn::Instrumented_lock_guard lock(mutex_);
    stopping_ = true;
    // The handle is moved out so that the join happens without mutex_: the thread needs the lock
    // to see stopping_, and joining under it would deadlock.
    refresher.swap(refresher_);
  }
  wake_.notify_all();
  if (refresher.joinable()) refresher.join();
}

// Holds mutex_ by hand whenever the loop condition or a flag is read, and lets go of it for
// refresh_due, which locks for itself and may spend long in the resolver.
void Server_discovery::refresh_until_stopped() {
  mutex_.lock();
  while (!stopping_) {
    Logger_server *logger = refresh_logger_;
    mutex_.unlock();
    // The pointer was copied under the lock and is used without it, so the logger has to live
    // until stop_refresh has joined this thread.
    if (logger != nullptr) refresh_due(*logger);
    mutex_.lock();
    // The analysis cannot see that the wait holds mutex_ whenever it calls
    // the predicate.
    wake_.wait_for(
        mutex_, std::chrono::seconds(5),
        [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || kicked_; });
    // Cleared before the pass that serves it. A kick that arrives while refresh_due runs stays
    // set, and the next wait returns at once.
    kicked_ = false;
  }
  mutex_.unlock();
}

Discovered_servers Server_discovery::look_up_and_record(
    const std::string &name, const std::string &entry_text,
    Logger_server &logger, bool background) {
  std::vector<Srv_record> records;
  std::string error;
  // The lookup comes before the lock is taken, so a slow resolver does not hold up callers that
  // want a list already known.
  bool failed = !look_up_srv(name, &records, &error).ok();
  Discovered_servers servers;
  {
    quarn::Instrumented_lock_guard lock(mutex_);
    Record &record = names_[name];
    // Two entries can lead to one name, such as "dns-srv:" with base domain quarn.test and
    // "dns-srv:quarn.test". They share a record, and the first text stays for the background log
    // lines.
    if (record.entry_text.empty()) record.entry_text = entry_text;
    // A background renewal does not count as use; otherwise it would keep its own name fresh and
    // refresh_due would never let an unused one be.
    if (!background) record.read_at = Clock::now();
    record.attempted = true;
    record.servers.looked_up = Clock::now();
    record.servers.last_failed = failed;
    record.servers.last_error = failed ? error : "";
    // After a failure `known` and `records` stay as they were, so connections go on with the last
    // good list while last_failed and last_error tell of the new outcome.
    if (!failed) {
      record.servers.known = true;
      record.servers.records = records;
      record.all_failed = false;
    }
    // Copied under the lock, since the log text below and the caller read it after another thread
    // may have changed the record.
    servers = record.servers;
    // The first name held starts the background lookups, where allowed.
    if (refresh_logger_ != nullptr && !refresher_.joinable() && !stopping_)
      refresher_ = std::thread([this] { refresh_until_stopped(); });
  }
  std::string text;
  if (!failed) {
    text = "DNS SRV records of " + name + " (" + entry_text +
           "): " + list_text(records) + ".";
    logger.log<Log_level::INFO>(11252, text.c_str());
  } else {
    text = "The DNS SRV lookup of " + name + " (" + entry_text +
           ") failed: " + error + "; ";
    text += servers.known ? "the servers it found before are kept: " +
                                list_text(servers.records) + "."
                          : "no server is known for it.";
    logger.log<Log_level::WARNING>(11252, text.c_str());
  }
  return servers;
}

// Checks characters and dots, not the length of single labels: "quarn.test" and "_a.test" pass,
// ".test" and "a..test" do not.
bool is_valid_domain(const std::string &domain) {
  if (domain.empty() || domain.size() > 253) return false;
  for (char c : domain) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return domain.front() != '.' && domain.find("..") == std::string::npos;
}

// Writes *entry only on a match. "ldaps+gc-srv:quarn.test." gives ldaps true, GLOBAL_CATALOG and
// the domain "quarn.test", while `text` keeps the whole entry. The prefixes are matched
// case-sensitively.
bool read_discovery_entry(std::string_view text, Discovery_entry *entry) {
  std::string_view rest = text;
  bool ldaps = false;
  if (rest.substr(0, LDAPS_PREFIX.size()) == LDAPS_PREFIX) {
    ldaps = true;
    rest.remove_prefix(LDAPS_PREFIX.size());
  }
  for (const Prefix &prefix : PREFIXES) {
    if (rest.substr(0, prefix.text.size()) != prefix.text) continue;
    rest.remove_prefix(prefix.text.size());
    entry->text = std::string(text);
    entry->kind = prefix.kind;
    entry->ldaps = ldaps;
    // An entry such as "dns-srv:." ends with an empty domain once its dot is gone, and so means
    // the base domain.
    entry->domain = std::string(rest);
    // A final dot names the same domain.
    if (!entry->domain.empty() && entry->domain.back() == '.')
      entry->domain.pop_back();
    return true;
  }
  return false;
}

// The result is also the key of names_, so note_servers_failed has to be given exactly this
// string. DOMAIN_CONTROLLER with quarn.test gives "_ldap._tcp.dc._msdcs.quarn.test".
std::string srv_name(Discovery_kind kind, const std::string &domain) {
  switch (kind) {
    case Discovery_kind::DOMAIN_CONTROLLER:
      return "_ldap._tcp.dc._msdcs." + domain;
    case Discovery_kind::GLOBAL_CATALOG:
      return "_gc._tcp." + domain;
    case Discovery_kind::LDAP:
      break;
  }
  return "_ldap._tcp." + domain;
}

std::string domain_of_dn(const char *dn) {
  if (dn == nullptr || *dn == '\0') return "";
  char *domain = nullptr;
  std::string text;
  if (ldap_dn2domain(dn, &domain) == 0 && domain != nullptr) text = domain;
  // The library allocated the string, so it is copied into `text` first and then released with the
  // library's own function.
  ldap_memfree(domain);
  return text;
}

std::vector<Srv_record> order_srv_records(std::vector<Srv_record> records,
                                          std::mt19937 &random) {
  // Sorted here as well, because the grouping below needs equal priorities side by side whatever
  // order the caller passes in.
  std::stable_sort(records.begin(), records.end(),
                   [](const Srv_record &a, const Srv_record &b) {
                     return a.priority < b.priority;
                   });
  std::vector<Srv_record> ordered;
  ordered.reserve(records.size());
  auto begin = records.begin();
  while (begin != records.end()) {
    auto end = std::find_if(begin, records.end(), [&](const Srv_record &r) {
      return r.priority != begin->priority;
    });
    std::vector<Srv_record> group(begin, end);
    // Weight 0 has to come first: behind a record of weight 10 the running sum would already cover
    // a pick of 0, and the record would not be drawn before the others were gone.
    std::stable_partition(group.begin(), group.end(),
                          [](const Srv_record &r) { return r.weight == 0; });
    while (!group.empty()) {
      // Summed anew for each draw, as the chosen record has left the group. Weights 0, 10 and 30
      // give 40: a pick of 0 takes the first, 1 to 10 the second, 11 to 40 the third. When all
      // weights are 0 the pick is 0 and the records keep their order.
      std::uint64_t sum = 0;
      for (const Srv_record &r : group) sum += static_cast<unsigned>(r.weight);
      std::uint64_t pick =
          std::uniform_int_distribution<std::uint64_t>(0, sum)(random);
      std::uint64_t running = 0;
      std::size_t chosen = group.size() - 1;
      for (std::size_t i = 0; i < group.size(); ++i) {
        running += static_cast<unsigned>(group[i].weight);
        if (running >= pick) {
          chosen = i;
          break;
        }
      }
      ordered.push_back(std::move(group[chosen]));
      // erase keeps the order of the rest, so the records of weight 0 stay in front for the next
      // draw.
      group.erase(group.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
    begin = end;
  }
  return ordered;
}

Status look_up_srv(const std::string &name, std::vector<Srv_record> *records,
                   std::string *error) {
  records->clear();
  // A state of our own, read from resolv.conf now: thread-safe, and a
  // changed resolver configuration counts from the next lookup on.
  auto resolver = std::make_unique<struct __res_state>();
  std::memset(resolver.get(), 0, sizeof *resolver);
  if (res_ninit(resolver.get()) != 0) {
    *error = "the resolver could not be initialised";
    return Status::failure(Failed_step::DISCOVERY);
  }
  // A DNS message has at most 65535 bytes, so a whole answer fits and `length` stays within the
  // buffer handed to the parser.
  std::vector<unsigned char> answer(65536);
  int length = res_nquery(resolver.get(), name.c_str(), ns_c_in, ns_t_srv,
                          answer.data(), static_cast<int>(answer.size()));
  // The reason is read from this lookup's own state, before that is closed, and not from the
  // global h_errno.
  int resolver_error = resolver->res_h_errno;
  res_nclose(resolver.get());
  // A name that does not exist, or has no SRV data, ends here too: res_nquery reports both as -1.
  if (length < 0) {
    *error = hstrerror(resolver_error);
    return Status::failure(Failed_step::DISCOVERY);
  }
  ns_msg message;
  if (ns_initparse(answer.data(), length, &message) != 0) {
    *error = "the DNS answer could not be read";
    return Status::failure(Failed_step::DISCOVERY);
  }
  bool unavailable = false;
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr rr;
    // A record that cannot be parsed is passed over, so that one bad record does not cost the
    // others.
    if (ns_parserr(&message, ns_s_an, i, &rr) != 0) continue;
    // Priority, weight and port, 16 bits each, then the target's name.
    if (rr.type != ns_t_srv || rr.rdlength < 7) continue;
    // Seven bytes are the three numbers and the shortest name, a single zero byte, so these reads
    // stay inside the data. The bytes 00 00 00 0A 05 6D read as priority 0, weight 10, port 1389.
    const unsigned char *data = rr.rdata;
    Srv_record record;
    record.priority = static_cast<int>(ns_get16(data));
    record.weight = static_cast<int>(ns_get16(data + 2));
    record.port = static_cast<int>(ns_get16(data + 4));
    char target[NS_MAXDNAME];
    // Bounded by the whole message rather than by this record, since a compressed name may point
    // back to an earlier place in the answer.
    if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target,
                  sizeof target) < 0)
      continue;
    record.target = target;
    // dn_expand gives the root name as an empty string, hence the test for both forms.
    if (record.target.empty() || record.target == ".") {
      unavailable = true;
      continue;
    }
    if (record.port == 0) continue;
    records->push_back(std::move(record));
  }
  // `unavailable` picks the error text only when nothing usable is left; beside a usable record, a
  // "." target is just skipped.
  if (records->empty()) {
    *error = unavailable ? "the records say the service is not offered"
                         : "the answer holds no SRV record";
    return Status::failure(Failed_step::DISCOVERY);
  }
  std::stable_sort(records->begin(), records->end(),
                   [](const Srv_record &a, const Srv_record &b) {
                     return a.priority < b.priority;
                   });
  return Status::success();
}

Discovered_servers Server_discovery::servers(const Discovery_entry &entry,
                                             const std::string &base_domain,
                                             Discovery_lookup use,
                                             Logger_server &logger) {
  std::string domain = entry.domain.empty() ? base_domain : entry.domain;
  // Also ends here when both the entry's domain and base_domain are empty. The result has `known`
  // and last_failed false, and nothing is looked up or logged.
  if (!is_valid_domain(domain)) return {};
  std::string name = srv_name(entry.kind, domain);
  // With NOW the record is not consulted, and look_up_and_record sets read_at. With WHEN_UNKNOWN,
  // a first lookup that failed at 0 s is answered from the record at 10 s and made again from 30 s
  // on.
  if (use != Discovery_lookup::NOW) {
    quarn::Instrumented_lock_guard lock(mutex_);
    auto found = names_.find(name);
    if (found != names_.end()) {
      Record &record = found->second;
      if (use != Discovery_lookup::CACHED_ONLY) record.read_at = Clock::now();
      // A known list is never looked up on a login's path; a failed one is
      // tried again there only after a pause.
      if (use == Discovery_lookup::CACHED_ONLY || record.servers.known ||
          (record.attempted &&
           Clock::now() - record.servers.looked_up < DISCOVERY_RETRY_TIME))
        return record.servers;
    } else if (use == Discovery_lookup::CACHED_ONLY) {
      return {};
    }
  }
  // Called outside the locked block, as look_up_and_record takes mutex_ itself.
  return look_up_and_record(name, entry.text, logger, false);
}

void Server_discovery::note_servers_failed(const std::string &name) {
  {
    quarn::Instrumented_lock_guard lock(mutex_);
    auto found = names_.find(name);
    if (found == names_.end()) return;
    found->second.all_failed = true;
    // Set under mutex_ so that the waiting thread cannot miss it between its test and its sleep.
    // The kick wakes the thread but does not force a lookup: for a list 10 s old all_failed stays
    // set, and a later pass acts on it once the age reaches 30 s.
    kicked_ = true;
  }
  wake_.notify_all();
}

int Server_discovery::refresh_due(Logger_server &logger,
                                  Clock::time_point now) {
  // Names are copied out because the lookups run without the lock, and forget() may empty the map
  // meanwhile.
  std::vector<std::pair<std::string, std::string>> due;
  {
    quarn::Instrumented_lock_guard lock(mutex_);
    for (auto &[name, record] : names_) {
      // A name that server_host no longer holds is let be: nothing reads
      // it. Should it come back, its list is there and is renewed soon.
      if (now - record.read_at >= 2 * DISCOVERY_REFRESH_TIME) continue;
      // A name read once at 0:00 is renewed at about 5:00 and let be from 10:00 on, unless
      // something reads it again.
      Clock::duration age = now - record.servers.looked_up;
      bool stale = !record.attempted || age >= DISCOVERY_REFRESH_TIME;
      bool retry = (record.all_failed || !record.servers.known) &&
                   age >= DISCOVERY_RETRY_TIME;
      if (stale || retry) {
        due.emplace_back(name, record.entry_text);
        // One report asks for one lookup. Should that fail while a list is known, the next waits
        // for a new report or for the list to be 5 minutes old.
        record.all_failed = false;
      }
    }
  }
  for (const auto &[name, entry_text] : due)
    look_up_and_record(name, entry_text, logger, true);
  return static_cast<int>(due.size());
}

void Server_discovery::start_refresh(Logger_server &logger) {
  quarn::Instrumented_lock_guard lock(mutex_);
  // No thread starts here, even when names are held from before a stop; look_up_and_record starts
  // it after its next lookup.
  refresh_logger_ = &logger;
  stopping_ = false;
}

void Server_discovery::stop_refresh() {
  std::thread refresher;
  {
    quarn::Instrumented_lock_guard lock(mutex_);
    stopping_ = true;
    // With the logger gone, a lookup still under way on another thread starts no new background
    // thread when it records its outcome.
    refresh_logger_ = nullptr;
    refresher.swap(refresher_);
  }
  wake_.notify_all();
  if (refresher.joinable()) refresher.join();
}

void Server_discovery::forget() {
  quarn::Instrumented_lock_guard lock(mutex_);
  // A lookup under way adds its name again when it ends. The flags and the thread are left alone.
  names_.clear();
}

}  // namespace dirgate
