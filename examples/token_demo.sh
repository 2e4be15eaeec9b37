#!/usr/bin/env bash
# Keyed masking part of `make demo`: masks two tables that share card
# numbers and e-mail addresses (examples/token_customers.csv and
# examples/token_orders.csv) with keyed pseudonyms (pseudo_pan,
# pseudo_email) and reversible tokens (fpe_encrypt), shows that joins on the
# masked columns pair the same rows as joins on the real ones, and turns one
# token back in a session with SUPER (fpe_decrypt).
# The key is made for this run with `openssl rand -hex 32`, in a temporary
# folder that only this user can enter, and removed with it at the end.
# Usage: examples/token_demo.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
host="$build/bin/quarn-host"
if [ ! -x "$host" ] || [ ! -f "$build/plugins/veilix.so" ]; then
  echo "token demo: build quarn-host and veilix.so first ($build)" >&2
  exit 1
fi
if ! command -v openssl >/dev/null; then
  echo "token demo: openssl is needed to make the demo key" >&2
  exit 1
fi
customers="$here/token_customers.csv"
orders="$here/token_orders.csv"

work=$(mktemp -d "${TMPDIR:-/tmp}/veilix-token-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
# The paths go into SQL string literals below.
for path in "$work" "$here"; do
  case "$path" in
    *"'"* | *'\'*)
      echo "token demo: a quote or backslash in $path" >&2
      exit 1
      ;;
  esac
done
key="$work/demo.key"
(umask 077 && openssl rand -hex 32 >"$key")
chmod 600 "$key"

# Runs statements in a new quarn-host process that has loaded the demo key
# as 'demo'; extra options (--batch --skip-column-names) come first.
run() {
  local options=()
  while [ $# -gt 1 ]; do
    options+=("$1")
    shift
  done
  "$host" --plugin-dir="$build/plugins" "${options[@]}" <<SQL
INSTALL PLUGIN veilix SONAME 'veilix.so';
CREATE FUNCTION gen_key_load RETURNS STRING SONAME 'veilix.so';
CREATE FUNCTION pseudo_pan RETURNS STRING SONAME 'veilix.so';
CREATE FUNCTION pseudo_email RETURNS STRING SONAME 'veilix.so';
CREATE FUNCTION fpe_encrypt RETURNS STRING SONAME 'veilix.so';
CREATE FUNCTION fpe_decrypt RETURNS STRING SONAME 'veilix.so';
SELECT gen_key_load('$key', 'demo') AS key_status;
$1
SQL
}

# The rows of one SELECT, tab-separated, after the key's status line.
rows() {
  local out
  out=$(run --batch --skip-column-names "$1")
  if [ "$(head -n 1 <<<"$out")" != "Key load success" ]; then
    echo "token demo: the key did not load: $(head -n 1 <<<"$out")" >&2
    exit 1
  fi
  tail -n +2 <<<"$out"
}

masked_customers="SELECT id, pseudo_email(email, 'demo') AS email,
  pseudo_pan(card, 'demo') AS card_pseudonym,
  fpe_encrypt(card, 'demo', 'card') AS card_token FROM '$customers'"
masked_orders="SELECT order_id, pseudo_email(email, 'demo') AS email,
  pseudo_pan(card, 'demo') AS card_pseudonym,
  fpe_encrypt(card, 'demo', 'card') AS card_token, amount FROM '$orders'"

echo "== veilix keyed masking: pseudonyms and reversible tokens =="
echo "customers: $customers ($(($(wc -l <"$customers") - 1)) fictitious rows)"
echo "orders:    $orders ($(($(wc -l <"$orders") - 1)) rows)"
echo "key:       made for this run with openssl rand -hex 32, mode 600, in $work"
echo
echo "The customers and their orders as an analyst may see them; each table"
echo "is masked by a quarn-host process of its own:"
# After the five lines of the key's status table.
run "$masked_customers;" | tail -n +6
run "$masked_orders;" | tail -n +6
echo

# Joins. quarn-host's SELECT reads one table (a CSV file or a sequence)
# and has no join, so the tables are written out by quarn-host and joined
# here with sort and join.
echo "quarn-host has no join: the pairs below come from sort and join over"
echo "its tab-separated output, once on the real columns, once on the masked."
status=0
# pairs NAME CUSTOMER_SELECT ORDER_SELECT: "customer_id order_id" of the
# rows whose second columns are equal.
pairs() {
  join -t $'\t' -1 2 -2 2 -o 1.1,2.1 \
    <(rows "$2" | sort -t $'\t' -k 2,2) <(rows "$3" | sort -t $'\t' -k 2,2) |
    sort -n >"$work/$1"
}
compare() {
  local what=$1 real=$2 masked=$3
  if diff -u "$work/$real" "$work/$masked" >"$work/diff"; then
    echo "join on $what: the same $(wc -l <"$work/$real") pairs" \
      "(customer-order) as on the real values: $(tr '\t' - <"$work/$real" | paste -sd ' ')"
  else
    echo "token demo: the join on $what pairs other rows:" >&2
    cat "$work/diff" >&2
    status=1
  fi
}
pairs card.real "SELECT id, card FROM '$customers'" \
  "SELECT order_id, card FROM '$orders'"
pairs email.real "SELECT id, email FROM '$customers'" \
  "SELECT order_id, email FROM '$orders'"
pairs card.pseudonym "SELECT id, pseudo_pan(card, 'demo') FROM '$customers'" \
  "SELECT order_id, pseudo_pan(card, 'demo') FROM '$orders'"
pairs card.token "SELECT id, fpe_encrypt(card, 'demo', 'card') FROM '$customers'" \
  "SELECT order_id, fpe_encrypt(card, 'demo', 'card') FROM '$orders'"
pairs email.pseudonym "SELECT id, pseudo_email(email, 'demo') FROM '$customers'" \
  "SELECT order_id, pseudo_email(email, 'demo') FROM '$orders'"
compare "pseudo_pan(card)" card.real card.pseudonym
compare "fpe_encrypt(card)" card.real card.token
compare "pseudo_email(email)" email.real email.pseudonym
echo

# One token back: refused without SUPER (NULL and a warning), given with it.
token=$(rows "SELECT fpe_encrypt(card, 'demo', 'card') FROM '$customers'" |
  head -n 1)
card=$(rows "SELECT card FROM '$customers'" | head -n 1)
echo "Turning the token of customer 1 ($token) back:"
output=$(run "REVOKE SUPER;
SELECT fpe_decrypt('$token', 'demo', 'card') AS without_super;
SHOW WARNINGS;
GRANT SUPER;
SELECT fpe_decrypt('$token', 'demo', 'card') AS with_super;")
tail -n +6 <<<"$output"
back=$(rows "SELECT fpe_decrypt('$token', 'demo', 'card')")
if [ "$back" != "$card" ]; then
  echo "token demo: the token gave '$back' back, not the card '$card'" >&2
  status=1
fi
for expected in "Warning | 1227" "$card"; do
  if ! grep -qF -- "$expected" <<<"$output"; then
    echo "token demo: expected output missing: $expected" >&2
    status=1
  fi
done
exit $status
