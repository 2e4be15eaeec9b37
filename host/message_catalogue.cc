/*
 * Maps message numbers to printf-style templates held in a constant table. The table is ordered by
 * number so that message_template can find an entry by binary search, and a compile-time check
 * keeps that order when entries are added. Nothing here formats a message: the caller receives the
 * template and supplies arguments that fit it. Since the table is constant, lookups share no
 * changing state and need no lock.
 */
#include "message_catalogue.h"

#include <algorithm>
#include <iterator>

namespace quarn {
namespace {

// One number and its template. The text points at a string literal, so an entry owns nothing and
// the pointer handed out by message_template stays valid.
struct Entry {
  int code;
  // The conversions fix the number, order and types of the arguments: 11755 needs a string and
  // then an int, and swapping them is undefined behaviour in printf. Where a template ends in a
  // bare %s directly after a word, as 11797 does, the argument has to bring its own separator, or
  // be an empty string when there is no detail to add.
  const char *text;
};

// Sorted by number. The arguments of each template are the ones the callers
// pass; change both together.
constexpr Entry CATALOGUE[] = {
    {1227,
     "Access denied; you need (at least one of) the %s privilege(s) for this "
     "operation"},
    {1287,
     "'%s' is deprecated and will be removed in a future release. Please use "
     "%s instead"},
    {11252, "%s"},
    {11740, "No open LDAP connection is available for this login"},
    {11741,
     "A connection was released that was not held or had no pool to return to"},
    {11742, "Group search attribute is empty: no group search is made"},
    {11743, "Maximum pool size is 0: no connection pool is built"},
    {11744, "Could not allocate the LDAP connection options"},
    {11745, "A connection of the initial pool set could not be opened"},
    {11747, "Starting TLS on the LDAP connection"},
    {11748, "No connection pool exists: the new maximum pool size is stored"},
    {11749, "Maximum pool size changed from 0: starting the connection pool"},
    {11750, "Maximum pool size changed to 0: destroying the connection pool"},
    {11751, "Maximum pool size stays 0: nothing to change"},
    {11752, "Maximum pool size changed: re-creating the connection pool"},
    {11754, "Login of user '%s'"},
    {11755, "Authentication string '%s' of length %d"},
    {11757,
     "Searching under base '%s' with scope %d, filter '%s' and attribute '%s'"},
    {11758, "Searching the groups on the user's own entry"},
    {11760, "No group entry found for user '%s'"},
    {11763, "Group '%s' found"},
    {11764, "Binding connection %s as '%s'"},
    {11766,
     "Connection pool start refused: another start or destruction is running"},
    {11767, "Connection pool start refused: the pool is already ready"},
    {11768, "Connection pool start refused: the pool is being started"},
    {11769, "Connection pool start refused: the pool is being destroyed"},
    {11770,
     "Connection pool destruction refused: another start or destruction is "
     "running"},
    {11771, "Connection pool destruction refused: the pool is not ready"},
    {11772, "Connection requested from a pool that is not ready"},
    {11773, "Connection pool start failed"},
    {11774, "Every connection of the pool is in use"},
    {11775,
     "Re-creating the connection pool failed: the previous maximum size stays"},
    {11777, "Opening a private LDAP connection"},
    {11778, "Taking an LDAP connection from the pool"},
    {11779, "LDAP connection given back to the pool"},
    {11781, "Nothing to give back: the connection slot is empty"},
    {11782, "LDAP connection closed on return"},
    {11783, "LDAP connection kept idle in the pool"},
    {11784, "Building the LDAP connection options"},
    {11786, "Connection slot is not empty before borrowing"},
    {11787, "Closing idle LDAP connection %s"},
    {11788, "Lending idle LDAP connection %s"},
    {11789, "Lending new LDAP connection %s"},
    {11796, "User DN is '%s'"},
    {11797, "Could not get an LDAP connection%s"},
    {11798, "LDAP authentication failed%s"},
    {11799, "Group search failed%s"},
    {11800, "LDAP bind failed%s"},
    {11801, "Opening a new pooled LDAP connection failed%s"},
    {11802, "LDAP connection failed%s"},
    {11803, "Starting TLS failed%s"},
    {11804, "LDAP search failed%s"},
    {11805, "Re-initialising the connection pool"},
    {13237, "Group search binds as '%s'"},
    {13332, "Searching the groups under the base DN"},
    {13333, "Reading the group attribute of the user entry"},
    {13334, "The user entry search found more than one entry"},
    {13335, "An entry found has no attribute"},
    {13336, "An attribute has no usable value"},
    {13337, "An attribute value gives no group name"},
    {13338, "Walking the group entries"},
    {13339, "Port calls for LDAP over TLS: using the ldaps scheme"},
    {13340, "Mapping groups to an account"},
    {13342, "Group mapping list '%s'"},
    {13343, "Group mapping list is empty: the first group is used"},
    {13344, "Matching groups against the mapping list"},
    {13345, "Mapping reader: testing for a separator"},
    {13346, "Mapping reader: reading an unquoted token"},
    {13347, "Mapping reader: first fall-back"},
    {13348, "Mapping reader: second fall-back"},
    {13349, "Mapping reader: third fall-back"},
    {13350, "Mapping reader: fourth fall-back"},
    {13351, "Mapping reader: reading an entry"},
    {13352, "Mapping reader: state %d, delimiter '%s'"},
    {13353, "Mapping entry read: group '%s' to account '%s'"},
    {13354,
     "No entry of the group mapping list matches the user's groups, or an "
     "entry is malformed"},
    {13355, "Mapping reader: skipping white space"},
    {13356, "Mapping reader: testing for a quote"},
    {13357, "Mapping reader: state outside the known states"},
    {13447, "Bind refused: the DN or the password is empty"},
    {13987, "Error %s plug-in '%s': %s"},
    {15133,
     "User '%s' from '%s' logged in as external user '%s', authenticated as "
     "'%s'"},
    {15134, "User '%s' from '%s' was rejected: %s"},
};

// Compares neighbours, which is enough to prove the order of the whole table. It is constexpr so
// that the static_assert below can run it during compilation, at no cost when the program starts.
constexpr bool sorted() {
  // Starts at 1 because entry i is compared with entry i - 1; the first pair is 1227 and 1287.
  // Using >= instead of > makes two entries with the same number fail as well, since a lookup
  // would find just the first of them.
  for (std::size_t i = 1; i < std::size(CATALOGUE); ++i)
    if (CATALOGUE[i - 1].code >= CATALOGUE[i].code) return false;
  return true;
}
// The binary search relies on this order: with an entry out of place, a number that is in the
// table could be reported as absent. An entry added in the wrong position therefore stops the
// build.
static_assert(sorted(),
              "the catalogue must be sorted by number without duplicates");

}  // namespace

const char *message_template(int code) {
  // Finds the first entry whose number is not below `code`. The comparison takes an Entry on the
  // left and a plain int on the right, so no dummy Entry has to be built for the search.
  auto it = std::lower_bound(std::begin(CATALOGUE), std::end(CATALOGUE), code,
                             [](const Entry &e, int c) { return e.code < c; });
  // The search gives a position even for a number that is absent, so the number has to be compared
  // too. For 11746 it stops at 11747, which differs, and the result is null. For a number above
  // the last one, 15134, it gives the end of the table, which must be ruled out before `it` is
  // dereferenced.
  if (it == std::end(CATALOGUE) || it->code != code) return nullptr;
  return it->text;
}

}  // namespace quarn
