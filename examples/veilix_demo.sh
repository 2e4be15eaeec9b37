#!/usr/bin/env bash
# Masking part of `make demo`: installs veilix into the stand-in host
# with its install script, masks the fictitious
# customers of examples/customers.csv and generates replacement data.
# Usage: examples/veilix_demo.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
host="$build/bin/quarn-host"
if [ ! -x "$host" ] || [ ! -f "$build/plugins/veilix.so" ]; then
  echo "veilix demo: build quarn-host and veilix.so first ($build)" >&2
  exit 1
fi
# The last customer has no card: the host types a column of digits only as
# integers, which the mask functions refuse (they take text).
customers="$here/customers.csv"

echo "== veilix masking and random data =="
echo "customers: $customers ($(($(wc -l < "$customers") - 1)) fictitious rows)"
echo

# The script shows refusals on purpose, so quarn-host ends with status 1;
# the demo checks the output for what must be there instead.
status=0
output=$("$host" --plugin-dir="$build/plugins" 2>&1 <<SQL
-- Before INSTALL PLUGIN the functions refuse to run.
SELECT 'Before INSTALL PLUGIN veilix every function refuses (error expected):' AS step;
CREATE FUNCTION mask_inner RETURNS STRING SONAME 'veilix.so';
SELECT mask_inner('abcdef', 1, 2) AS refused_before_install;
DROP FUNCTION mask_inner;

-- The plug-in and every one of its functions, from the script the build
-- makes from the function table (installed as share/quarn/veilix-install.sql).
SOURCE '$build/share/quarn/veilix-install.sql';

-- Masking constants.
SELECT 'Masking constants:' AS step;
SELECT mask_inner('abcdef', 1, 2) AS inner_1_2, mask_outer('abcdef', 1, 2) AS outer_1_2, mask_inner('abcdef', 1, 2, '*') AS inner_star;
SELECT mask_pan('4111111111111111') AS pan, mask_pan_relaxed('4111111111111111') AS pan_relaxed, mask_ssn('923-45-6789') AS ssn;

-- The customer list as it may be shown to support staff.
SELECT 'The customers as support staff may see them:' AS step;
SELECT id, mask_inner(name, 1, 1) AS name, mask_pan(card) AS card, mask_pan_relaxed(card) AS card_relaxed, mask_ssn(ssn) AS ssn, mask_inner(email, 1, 12, '*') AS mailbox_hidden FROM '$customers';

-- Fictitious replacement data: one row per customer.
SELECT 'Fictitious replacement data, one row per customer:' AS step;
SELECT id, gen_rnd_email() AS email, gen_rnd_pan() AS card, gen_rnd_ssn() AS ssn, gen_rnd_us_phone() AS phone, gen_range(18, 90) AS age FROM '$customers';
SELECT gen_rnd_pan(12) AS pan12, gen_rnd_pan(19) AS pan19, gen_rnd_pan(20) AS pan20_is_null;

-- Argument errors are reported at the start of a statement.
SELECT 'Argument errors are refused at the start of a statement (errors expected):' AS step;
SELECT mask_inner('abc', 1) AS missing_margin;
SELECT gen_rnd_ssn(1) AS no_arguments;

UNINSTALL PLUGIN veilix;
SELECT 'After UNINSTALL PLUGIN veilix the functions refuse again (error expected):' AS step;
SELECT gen_rnd_email() AS refused_after_uninstall;
INSTALL PLUGIN veilix SONAME 'veilix.so';
-- The functions go, and the plug-in with them.
SOURCE '$build/share/quarn/veilix-uninstall.sql';
SQL
) || status=$?
printf '%s\n' "$output"
for expected in "aXXXef" "XXX-XX-6789" "@example.com" "1-555-" \
    "MASK_INNER: Error: Missing required arguments" \
    "GEN_RND_EMAIL: Error: This function requires veilix plugin"; do
  if ! grep -qF -- "$expected" <<<"$output"; then
    echo "veilix demo: expected output missing: $expected (quarn-host status $status)" >&2
    exit 1
  fi
done
