#!/usr/bin/env bash
# dirgate demonstration: logins through quarn-host against a real test
# directory, each shown with the error-log lines it wrote (log_status 4).
#
# Usage: examples/dirgate_demo.sh BUILD_DIR
#
# Starts the test directory (build/bin/test-directory) with the people and
# groups of dirgate_demo.ldif, installs dirgate.so in quarn-host, creates one
# account per form of authentication string, the accounts the logins proceed
# as and the proxy grants that let them, runs logins that must be accepted
# and logins that must be rejected, prints the status variables they left
# (SHOW STATUS), and stops the directory at the end, also when something
# fails. Exits 0 when every login ended as expected and no password appeared
# in the error log, 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
directory_tool="$build/bin/test-directory"
host_tool="$build/bin/quarn-host"
for tool in "$directory_tool" "$host_tool" "$build/plugins/dirgate.so"; do
  if [ ! -e "$tool" ]; then
    echo "dirgate demo: $tool is not built" >&2
    exit 1
  fi
done

folder=$(mktemp -d /tmp/dirgate-demo-XXXXXX)
cleanup() {
  if [ -f "$folder/slapd/test-directory.pid" ]; then
    "$directory_tool" stop "$folder/slapd" >/dev/null 2>&1 || true
  fi
  rm -rf "$folder"
}
trap cleanup EXIT

echo "== dirgate: starting the test directory"
if ! "$directory_tool" start "$folder/slapd" "$here/dirgate_demo.ldif" >"$folder/directory.txt"; then
  echo "dirgate demo: the test directory did not start" >&2
  exit 1
fi
port=$(sed -n 's/^port=//p' "$folder/directory.txt")
echo "   slapd on 127.0.0.1:$port, people and groups below ou=Demo,dc=quarn,dc=test"

people="ou=Demo,dc=quarn,dc=test"
posix_groups='(&(objectClass=posixGroup)(memberUid={UA}))'

# The logins, in order: account, password, method, expected result,
# expected account the login proceeds as, what it shows, and a statement
# run just before it (optional).
logins=(
  "john|john-pw|SIMPLE|accepted|dba|DN given in the authentication string; first group (byte order) dba"
  "jane|jane-pw|SIMPLE|accepted|dev|'+' suffix: uid=jane below ou=Demo; group dev"
  "kim|kim-pw|SIMPLE|accepted|dev|empty string: the DN is searched (uid=kim); group dev"
  "lee|lee-pw|SIMPLE|accepted|admin|mapping list: lee is in dba, mapped to admin"
  "john|not-johns-pw|SIMPLE|rejected|-|wrong password: the directory refuses the bind"
  "jane||SIMPLE|rejected|-|empty password: refused before any bind"
  "nobody|nobody-pw|SIMPLE|rejected|-|no such user in the directory"
  "lee|lee-pw|AD-FOREST|accepted|admin|AD-FOREST: a private connection per server, same outcome"
  "kim|not-kims-pw|AD-FOREST|rejected|-|AD-FOREST with a wrong password"
  "lee|lee-pw|AD-FOREST|rejected|-|proxy grant revoked: the directory proves lee, but lee may no longer proceed as admin|REVOKE PROXY ON 'admin' FROM 'lee'"
)

# A login proceeds as another account only when that account exists and the
# login's account holds the proxy right on it.
proxies=("dba john" "dev jane" "dev kim" "admin lee")

{
  echo "INSTALL PLUGIN dirgate SONAME 'dirgate.so';"
  echo "CREATE USER 'john' IDENTIFIED WITH dirgate AS 'uid=john,$people';"
  echo "CREATE USER 'jane' IDENTIFIED WITH dirgate AS '+$people';"
  echo "CREATE USER 'kim' IDENTIFIED WITH dirgate AS '';"
  echo "CREATE USER 'lee' IDENTIFIED WITH dirgate AS '#dba=admin,dev=developer';"
  echo "CREATE USER 'nobody' IDENTIFIED WITH dirgate;"
  for target in admin dba dev; do
    echo "CREATE USER '$target' IDENTIFIED WITH dirgate;"
  done
  for proxy in "${proxies[@]}"; do
    read -r target account <<<"$proxy"
    echo "GRANT PROXY ON '$target' TO '$account';"
  done
  method=SIMPLE
  for entry in "${logins[@]}"; do
    IFS='|' read -r account password login_method _ _ _ before <<<"$entry"
    if [ "$login_method" != "$method" ]; then
      echo "SET GLOBAL dirgate_auth_method_name = '$login_method';"
      method=$login_method
    fi
    if [ -n "$before" ]; then echo "$before;"; fi
    echo "LOGIN '$account' IDENTIFIED BY '$password';"
  done
  echo "SHOW STATUS LIKE 'dirgate%';"
} >"$folder/logins.sql"

echo "== dirgate: accounts and proxy grants"
sed -n -E 's/^(CREATE USER|GRANT PROXY) /   \1 /p' "$folder/logins.sql"

status=0
"$host_tool" --plugin-dir="$build/plugins" --batch --skip-column-names \
  --set dirgate_server_host=127.0.0.1 --set "dirgate_server_port=$port" \
  --set "dirgate_bind_base_dn=$people" --set "dirgate_group_search_filter=$posix_groups" \
  --set dirgate_init_pool_size=2 --set dirgate_log_status=4 \
  --log-error="$folder/error.log" "$folder/logins.sql" >"$folder/rows.txt" || status=1
if [ $status -ne 0 ]; then
  echo "dirgate demo: a statement failed in quarn-host" >&2
fi

# Each login's log lines start at its "Login of user" line (11754); the host's
# own lines (message 0) are left out, except the one that rejects a login
# for want of a proxy grant.
awk '/\[11754\]/ { n++ } n > 0 && (!/\[0\] \[host\]/ || /rejected: /) { print n "\t" $0 }' \
  "$folder/error.log" >"$folder/numbered.log"

i=0
for entry in "${logins[@]}"; do
  i=$((i + 1))
  IFS='|' read -r account password method want want_as what before <<<"$entry"
  row=$(sed -n "${i}p" "$folder/rows.txt")
  IFS=$'\t' read -r got got_as got_external <<<"$row"
  echo
  echo "== login $i ($method): '$account' with password '$password' -- $what"
  if [ -n "$before" ]; then echo "   after $before"; fi
  if [ "$got" = accepted ]; then
    echo "   accepted: proceeds as '$got_as', external user '$got_external'"
  else
    echo "   ${got:-no result}"
  fi
  awk -F'\t' -v n="$i" '$1 == n { print $2 }' "$folder/numbered.log" |
    sed -E 's/^[^ ]+ /   log: /; s/\[plugin:dirgate\] Plugin dirgate reported: //'
  if [ "$got" != "$want" ] || { [ "$want" = accepted ] && [ "$got_as" != "$want_as" ]; }; then
    echo "   UNEXPECTED: wanted $want${want_as:+ as $want_as}" >&2
    status=1
  fi
done

# The rows after the logins' are the status variables, as the logins left them.
echo
echo "== dirgate: SHOW STATUS LIKE 'dirgate%' after the logins"
sed -n "$((${#logins[@]} + 1)),\$p" "$folder/rows.txt" |
  awk -F'\t' '{ printf "   %-46s %s\n", $1, $2 }'

echo
# The demo's passwords all end in "-pw"; none may reach the error log.
if grep -q -- '-pw' "$folder/error.log"; then
  echo "== dirgate: a password appeared in the error log" >&2
  status=1
fi
if [ $status -eq 0 ]; then
  echo "== dirgate demo: every login ended as expected"
else
  echo "== dirgate demo: FAILED" >&2
fi
exit $status
