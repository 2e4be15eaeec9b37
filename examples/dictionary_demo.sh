#!/usr/bin/env bash
# Dictionary part of `make demo`: loads a file of fictitious names, draws
# from it, replaces blocklisted names of a small customer list, and shows the
# status texts, the SUPER check and the warning of the older function name.
# Usage: examples/dictionary_demo.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
host="$build/bin/quarn-host"
if [ ! -x "$host" ] || [ ! -f "$build/plugins/veilix.so" ]; then
  echo "dictionary demo: build quarn-host and veilix.so first ($build)" >&2
  exit 1
fi

echo "== veilix dictionaries =="
echo "names:     $here/names.txt ($(grep -c . "$here/names.txt") fictitious names)"
echo "blocklist: $here/blocklist.txt ($(grep -c . "$here/blocklist.txt") names)"
echo

# One host process runs the whole script: dictionaries live in its memory.
"$host" --plugin-dir="$build/plugins" <<SQL
INSTALL PLUGIN veilix SONAME 'veilix.so';
CREATE FUNCTION gen_dictionary_load RETURNS STRING SONAME 'veilix.so';
CREATE FUNCTION gen_dictionary_drop RETURNS STRING SONAME 'veilix.so';
CREATE FUNCTION gen_dictionary RETURNS STRING SONAME 'veilix.so';
CREATE FUNCTION gen_blocklist RETURNS STRING SONAME 'veilix.so';
CREATE FUNCTION gen_blacklist RETURNS STRING SONAME 'veilix.so';

-- Loading: success, then the same name again (refused without reading).
SELECT gen_dictionary_load('$here/names.txt', 'names') AS load_names;
SELECT gen_dictionary_load('$here/blocklist.txt', 'blocked') AS load_blocklist;
SELECT gen_dictionary_load('$here/names.txt', 'names') AS load_again;
SELECT gen_dictionary_load('$here/no-such-file.txt', 'other') AS load_missing;

-- Five random names, drawn anew for every row.
SELECT gen_dictionary('names') AS random_name FROM SEQUENCE(5);
SELECT gen_dictionary('Names') AS other_case;

-- Blocklisted customers get a random name, the others keep theirs.
SELECT id, name, gen_blocklist(name, 'blocked', 'names') AS shown
  FROM '$here/dictionary_customers.csv';

-- The older name still works, with a deprecation warning.
SELECT gen_blacklist('Ilse Marrowby', 'blocked', 'names') AS old_name;
SHOW WARNINGS;

-- Loading and dropping need SUPER; drawing does not.
REVOKE SUPER;
SELECT gen_dictionary_drop('names') AS drop_without_super;
SELECT gen_dictionary('names') AS draw_without_super;
GRANT SUPER;
SELECT gen_dictionary_drop('names') AS drop_names;
SELECT gen_dictionary_drop('names') AS drop_again;
SELECT gen_dictionary('names') AS draw_after_drop;
SQL
