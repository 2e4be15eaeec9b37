/* What every step of a login is handed: the process's objects the login
 * uses (Login_services), and the login's own settings and rejection record
 * (Step_context).
 *
 * The plug-in's edge fills a Login_services from the objects it owns; they
 * outlive every login. A Step_context lives for one login on its thread:
 * the steps read the settings and write why they failed into the record,
 * and take everything else they need as arguments.
 */
#ifndef DIRGATE_LOGIN_CONTEXT_H
#define DIRGATE_LOGIN_CONTEXT_H

namespace dirgate {

class Failure_budget;
class Ldap_config;
class Ldap_connection_pool;
class Logger_server;
class Search_cache;
struct Login_settings;
struct Rejection_record;
struct Connection_records;
struct Statistics;

struct Login_services {
  const Ldap_config &config; /* read once per login, and by the connections */
  Logger_server &logger;     /* every line of the login goes to it */
  /* What its connections record: server health, discovery, counters. */
  Connection_records &records;
  /* The counters the login counts into: records.statistics, or for a check
   * of the settings, which is no login, a record nobody shows. */
  Statistics &statistics;
  Ldap_connection_pool *pool = nullptr; /* null: there is none */
  Failure_budget *budget = nullptr;     /* null: no budget of failed logins */
  Search_cache *cache = nullptr;        /* null: no kept search answers */
};

struct Step_context {
  const Login_services &services;
  const Login_settings &settings;
  Rejection_record &rejection;
};

}  // namespace dirgate

#endif
