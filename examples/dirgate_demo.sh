#!/usr/bin/env bash
# dirgate demonstration: logins against a real test directory.
# Usage: examples/dirgate_demo.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
directory_tool="$build/bin/test-directory"
host_tool="$build/bin/quarn-host"
for tool in "$directory_tool" "$host_tool" "$build/plugins/dirgate.so"; do
  if [ ! -e "$tool" ]; then
    echo "dirgate demo skipped: $tool is not built" >&2
    exit 0
  fi
done

folder=$(mktemp -d /tmp/dirgate-demo-XXXXXX)
cleanup() {
  "$directory_tool" stop "$folder" >/dev/null 2>&1 || true
  rm -rf "$folder"
}
trap cleanup EXIT

"$directory_tool" start "$folder/slapd" "$here/dirgate_demo.ldif" >"$folder/directory.txt"
port=$(sed -n 's/^port=//p' "$folder/directory.txt")
echo "== test directory on 127.0.0.1:$port"

people="ou=Demo,dc=quarn,dc=test"
"$host_tool" --plugin-dir "$build/plugins" <<SQL
INSTALL PLUGIN dirgate SONAME 'dirgate.so';
SET GLOBAL dirgate_server_host='127.0.0.1';
SET GLOBAL dirgate_server_port=$port;
SET GLOBAL dirgate_bind_base_dn='$people';
SET GLOBAL dirgate_group_search_filter='(&(objectClass=posixGroup)(memberUid={UA}))';
SET GLOBAL dirgate_log_status=4;
CREATE USER 'john' IDENTIFIED WITH dirgate AS 'uid=john,$people';
CREATE USER 'jane' IDENTIFIED WITH dirgate AS '+$people';
CREATE USER 'kim' IDENTIFIED WITH dirgate AS '';
CREATE USER 'lee' IDENTIFIED WITH dirgate AS '#dba=admin,dev=developer';
CREATE USER 'admin' IDENTIFIED BY 'unused';
CREATE USER 'developer' IDENTIFIED BY 'unused';
LOGIN 'john' IDENTIFIED BY 'john-pw';
LOGIN 'jane' IDENTIFIED BY 'jane-pw';
LOGIN 'kim' IDENTIFIED BY 'kim-pw';
LOGIN 'lee' IDENTIFIED BY 'lee-pw';
LOGIN 'john' IDENTIFIED BY 'wrong';
LOGIN 'jane' IDENTIFIED BY '';
SHOW ERRORS;
SQL
