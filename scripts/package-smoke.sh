#!/usr/bin/env bash
# Smoke test of the Debian packages (make package): checks both with lintian,
# unpacks them into a throw-away root and runs the installed files only,
# never the build tree's:
#   - lintian (-I -E --pedantic) reports no error and no warning on either
#     package (information tags are shown, and allowed);
#   - every installed binary is hardened: relocations resolved at load and
#     read-only (BIND_NOW, GNU_RELRO), stack protector, fortified libc calls;
#   - quarn holds no headers and quarn-dev the host interface headers only
#     (besides its documentation folder); each has its copyright file and
#     changelog.gz; the man page renders without a warning; the sample
#     option file is installed;
#   - the package's Depends names the Debian package of every shared library
#     that an installed binary needs from outside the package, and apt would
#     install both packages here (apt-get --simulate);
#   - the plug-in folder holds dirgate.so and veilix.so and nothing else;
#   - quarn-host --version prints the package's version, and the command
#     runs on the installed host library;
#   - without --plugin-dir, quarn-host looks bare library names up in the
#     installed plug-in folder;
#   - veilix: share/quarn/veilix-install.sql sets it up, mask_pan('4111111111111111')
#     is XXXXXXXXXXXX1111, and veilix-uninstall.sql takes it away;
#   - dirgate: against a real slapd (started by the build's test-directory
#     helper, the only thing taken from the build tree), the right password
#     is accepted and a wrong one rejected, and dirgate_check('pat') reports
#     the server, the service bind and pat's DN;
#   - SHOW PLUGINS gives both plug-ins the project's major.minor version.
# Each check prints one line, "ok: ..." or "FAILED: ..."; the exit status is
# 0 when every check passed, 1 otherwise.
#
# Usage: scripts/package-smoke.sh BUILD_DIR [PACKAGE.deb [DEV_PACKAGE.deb]]
#   PACKAGE.deb defaults to the newest BUILD_DIR/quarn_*.deb, DEV_PACKAGE.deb
#   to the newest BUILD_DIR/quarn-dev_*.deb.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
deb=${2:-$(ls -t "$build"/quarn_*.deb 2>/dev/null | head -n 1)}
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "package smoke: no package in $build (run make package first)" >&2
  exit 1
fi
deb=$(realpath "$deb")
dev_deb=${3:-$(ls -t "$build"/quarn-dev_*.deb 2>/dev/null | head -n 1)}
if [ -z "$dev_deb" ] || [ ! -f "$dev_deb" ]; then
  echo "package smoke: no quarn-dev package in $build (run make package first)" >&2
  exit 1
fi
dev_deb=$(realpath "$dev_deb")
directory_tool="$build/bin/test-directory"
if [ ! -x "$directory_tool" ]; then
  echo "package smoke: $directory_tool is not built" >&2
  exit 1
fi

work=$(mktemp -d /tmp/quarn-package-smoke-XXXXXX)
cleanup() {
  if [ -f "$work/slapd/test-directory.pid" ]; then
    "$directory_tool" stop "$work/slapd" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "ok: $*"; }
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb"), version $version"
echo "depends: $depends"

# lintian: errors (E:) and warnings (W:) fail, information (I:) and the rest
# are shown only. As root it says so on standard error; that line goes.
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/install-deps.sh lintian)"
else
  lintian_out=$(lintian -I -E --pedantic "$deb" "$dev_deb" 2>&1 |
    grep -v '^running with root privileges' || true)
  [ -n "$lintian_out" ] && sed 's/^/lintian: /' <<<"$lintian_out"
  if grep -q '^[EW]: ' <<<"$lintian_out"; then
    fail "lintian reports errors or warnings on $(basename "$deb") or $(basename "$dev_deb")"
  else
    pass "lintian: no error or warning on $(basename "$deb") and $(basename "$dev_deb")"
  fi
fi

root=$work/root
dpkg -x "$deb" "$root"
dev_root=$work/dev-root
dpkg -x "$dev_deb" "$dev_root"

# Hardening of every ELF file of the package.
unhardened=()
elf_count=0
while read -r f; do
  file -b "$f" | grep -q '^ELF' || continue
  elf_count=$((elf_count + 1))
  dynamic=$(readelf -dW "$f")
  imports=$(nm -D --undefined-only "$f" | awk '{ print $NF }')
  missing=""
  grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || missing+=" bind-now"
  readelf -lW "$f" | grep -q GNU_RELRO || missing+=" relro"
  grep -q '^__stack_chk_fail' <<<"$imports" || missing+=" stack-protector"
  grep -Eq '^__[a-z_]+_chk(@|$)' <<<"$imports" || missing+=" fortify"
  [ -n "$missing" ] && unhardened+=("${f#"$root"}:$missing")
done < <(find "$root" -type f)
if [ $elf_count -eq 0 ]; then
  fail "the package holds no ELF file"
elif [ ${#unhardened[@]} -eq 0 ]; then
  pass "the $elf_count installed binaries are built with bind-now, relro, stack protector and fortified calls"
else
  fail "not hardened: ${unhardened[*]}"
fi

# What goes where: headers in quarn-dev only; each package's documentation.
headers=$(cd "$dev_root" && find . -type f ! -path './usr/share/doc/quarn-dev/*' | sort)
if [ -d "$root/usr/include" ]; then
  fail "quarn holds usr/include: $(cd "$root" && find usr/include -type f | tr '\n' ' ')"
elif [ -n "$headers" ] && ! grep -qv '^\./usr/include/quarn/host/[a-z_]*\.h$' <<<"$headers"; then
  pass "quarn-dev holds the $(wc -l <<<"$headers") host interface headers, quarn none"
else
  fail "quarn-dev holds: $(tr '\n' ' ' <<<"$headers")"
fi
missing_docs=()
for f in "$root/usr/share/doc/quarn/copyright" "$root/usr/share/doc/quarn/changelog.gz" \
  "$dev_root/usr/share/doc/quarn-dev/copyright" "$dev_root/usr/share/doc/quarn-dev/changelog.gz" \
  "$root/usr/share/doc/quarn/examples/quarn-host.cnf"; do
  [ -s "$f" ] || missing_docs+=("${f#"$work/"}")
done
if [ ${#missing_docs[@]} -eq 0 ]; then
  pass "copyright and changelog.gz in both packages, the sample option file in quarn"
else
  fail "missing: ${missing_docs[*]}"
fi
man_page=$root/usr/share/man/man1/quarn-host.1.gz
if [ ! -s "$man_page" ]; then
  fail "no man page usr/share/man/man1/quarn-host.1.gz"
elif man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$man_page" 2>&1 >/dev/null) &&
  [ -z "$man_warnings" ]; then
  pass "man -l usr/share/man/man1/quarn-host.1.gz renders without a warning"
else
  fail "man page: $man_warnings"
fi
host_tool=$root/usr/bin/quarn-host
plugins=$(find "$root" -type d -path '*/quarn/plugins')
if [ ! -x "$host_tool" ] || [ -z "$plugins" ]; then
  fail "the package holds usr/bin/quarn-host and a quarn/plugins folder"
  exit 1
fi
echo "unpacked into $root; plug-in folder ${plugins#"$root"}"

# Every library an installed binary names (NEEDED), found outside the
# unpacked tree, belongs to a package that Depends names. dpkg knows the
# files under their /lib or /usr/lib names; ldd may report either.
owner() {
  local path
  path=$(realpath "$1")
  dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null ||
    dpkg -S "/usr$path" 2>/dev/null || true
}
needed_paths() {
  local f needed
  for f in "$@"; do
    needed=$(objdump -p "$f" | awk '$1 == "NEEDED" { print $2 }')
    env -u LD_LIBRARY_PATH ldd "$f" | awk -v needed="$needed" '
      BEGIN { n = split(needed, a, "\n"); for (i = 1; i <= n; i++) want[a[i]] = 1 }
      $2 == "=>" && ($1 in want) && $3 ~ /^\// { print $3 }'
  done
}
depends_names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
missing_deps=()
checked=0
while read -r lib; do
  checked=$((checked + 1))
  pkg=$(owner "$lib" | head -n 1 | cut -d: -f1)
  if [ -z "$pkg" ]; then
    missing_deps+=("$lib (no package owns it)")
  elif ! grep -qxF "$pkg" <<<"$depends_names"; then
    missing_deps+=("$lib ($pkg)")
  fi
done < <(needed_paths $(find "$root" -type f \( -name '*.so' -o -path '*/bin/*' \)) |
  grep -v "^$root/" | sort -u)
if [ $checked -eq 0 ]; then
  fail "no library needed by the installed binaries was found"
elif [ ${#missing_deps[@]} -eq 0 ]; then
  pass "Depends names the package of each of the $checked libraries the installed binaries load"
else
  fail "Depends lacks: ${missing_deps[*]}"
fi

if simulated=$(apt-get install --simulate "$deb" "$dev_deb" 2>&1) &&
  grep -q '^Inst quarn ' <<<"$simulated" && grep -q '^Inst quarn-dev ' <<<"$simulated"; then
  pass "apt-get install --simulate of $(basename "$deb") and $(basename "$dev_deb") would install both"
else
  fail "apt-get install --simulate: $simulated"
fi

found=$(cd "$plugins" && ls | tr '\n' ' ')
if [ "$found" = "dirgate.so veilix.so " ]; then
  pass "the plug-in folder holds dirgate.so and veilix.so only"
else
  fail "the plug-in folder holds: $found"
fi

# The installed command, on the installed host library, with nothing from
# the build tree on the library path.
# Its error log goes to a file, so that what a check reads is the statements'
# output and errors.
run_host() {
  (cd "$work" && env -u LD_LIBRARY_PATH "$host_tool" \
    --log-error="$work/error.log" "$@")
}

got=$(run_host --version 2>&1) || true
if [ "$got" = "quarn-host $version" ]; then
  pass "quarn-host --version prints '$got'"
else
  fail "quarn-host --version printed '$got', wanted 'quarn-host $version'"
fi

host_library=$(env -u LD_LIBRARY_PATH ldd "$host_tool" |
  awk '$1 == "libquarn_host.so" { print $3 }')
host_library=$(realpath -m "$host_library")
if [ "$host_library" = "$(dirname "$plugins")/libquarn_host.so" ]; then
  pass "quarn-host loads ${host_library#"$root"} from the package"
else
  fail "quarn-host loads libquarn_host.so from '$host_library'"
fi

# A library that does not exist: the error names where the default folder is.
got=$(run_host -e "INSTALL PLUGIN absent SONAME 'absent.so';" 2>&1) || true
if grep -qF "'$plugins/absent.so'" <<<"$got"; then
  pass "without --plugin-dir, bare names are looked up in the installed folder"
else
  fail "default plug-in folder: $got"
fi

# veilix set up and taken away by the installed scripts.
sql_dir="$root/usr/share/quarn"
got=$(run_host --batch --skip-column-names -e "
  SOURCE '$sql_dir/veilix-install.sql';
  SELECT mask_pan('4111111111111111');
  SOURCE '$sql_dir/veilix-uninstall.sql';
  SHOW PLUGINS;" 2>&1) || true
if [ "$got" = "XXXXXXXXXXXX1111" ]; then
  pass "veilix: installed by veilix-install.sql, mask_pan('4111111111111111') = $got, removed by veilix-uninstall.sql"
else
  fail "veilix through the installed scripts gave '$got'"
fi

# dirgate against a real slapd on loopback, with one person of its own.
people="ou=Smoke,dc=quarn,dc=test"
cat >"$work/smoke.ldif" <<EOF
dn: $people
objectClass: organizationalUnit
ou: Smoke

dn: uid=pat,$people
objectClass: inetOrgPerson
uid: pat
cn: Pat Smoke
sn: Smoke
userPassword: pat-secret
EOF
if "$directory_tool" start "$work/slapd" "$work/smoke.ldif" >"$work/directory.txt"; then
  port=$(sed -n 's/^port=//p' "$work/directory.txt")
  echo "test directory: slapd on 127.0.0.1:$port"
  got=$(run_host --batch --skip-column-names \
    --set dirgate_server_host=127.0.0.1 --set "dirgate_server_port=$port" -e "
    INSTALL PLUGIN dirgate SONAME 'dirgate.so';
    CREATE USER 'pat' IDENTIFIED WITH dirgate AS 'uid=pat,$people';
    LOGIN 'pat' IDENTIFIED BY 'pat-secret';
    LOGIN 'pat' IDENTIFIED BY 'not-pats';" 2>&1) || true
  right=$(sed -n 1p <<<"$got" | cut -f1)
  wrong=$(sed -n 2p <<<"$got" | cut -f1)
  if [ "$right" = accepted ] && [ "$wrong" = rejected ]; then
    pass "dirgate: pat's login with the right password accepted, with a wrong one rejected"
  else
    fail "dirgate logins: $got"
  fi
  got=$(run_host --batch --skip-column-names \
    --set dirgate_server_host=127.0.0.1 --set "dirgate_server_port=$port" -e "
    INSTALL PLUGIN dirgate SONAME 'dirgate.so';
    CREATE USER 'pat' IDENTIFIED WITH dirgate AS 'uid=pat,$people';
    CREATE FUNCTION dirgate_check RETURNS STRING SONAME 'dirgate.so';
    SELECT dirgate_check('pat');" 2>&1) || true
  if grep -qF "server ldap://127.0.0.1:$port: connected" <<<"$got" &&
    grep -qF "service bind: accepted" <<<"$got" &&
    grep -qF "user DN: uid=pat,$people (from the authentication string)" <<<"$got"; then
    pass "dirgate: dirgate_check('pat') reports the server, the service bind and pat's DN"
  else
    fail "dirgate_check('pat') gave: $got"
  fi
else
  fail "the test directory did not start"
fi

want_version="${version%%.*}.$(cut -d. -f2 <<<"$version")"
got=$(run_host --batch --skip-column-names -e "
  INSTALL PLUGIN veilix SONAME 'veilix.so';
  INSTALL PLUGIN dirgate SONAME 'dirgate.so';
  SHOW PLUGINS;" 2>&1 | cut -f1,5 | tr '\t\n' ' ') || true
if [ "$got" = "veilix $want_version dirgate $want_version " ]; then
  pass "SHOW PLUGINS: veilix and dirgate both at version $want_version"
else
  fail "SHOW PLUGINS gave '$got', wanted both at $want_version"
fi

# In CI (as root, on a machine of its own): the packages installed for real
# with dpkg, used from /usr, and purged, leaving none of their files. Not
# done elsewhere, where a quarn already installed may be someone's.
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] &&
   ! dpkg-query -W -f='${Status}' quarn 2>/dev/null | grep -q installed; then
  if dpkg -i "$deb" "$dev_deb" >"$work/dpkg.log" 2>&1; then
    got=$(cd "$work" && /usr/bin/quarn-host --log-error="$work/error.log" \
      --batch --skip-column-names -e "
      SOURCE '/usr/share/quarn/veilix-install.sql';
      SELECT mask_ssn('923-45-6789');
      SOURCE '/usr/share/quarn/veilix-uninstall.sql';" 2>&1) || true
    if [ "$got" = "XXX-XX-6789" ]; then
      pass "installed with dpkg: /usr/bin/quarn-host runs the installed veilix scripts"
    else
      fail "installed with dpkg: quarn-host gave '$got'"
    fi
  else
    fail "dpkg -i: $(cat "$work/dpkg.log")"
  fi
  dpkg --purge quarn-dev quarn >"$work/dpkg.log" 2>&1 ||
    fail "dpkg --purge: $(cat "$work/dpkg.log")"
  left=$(dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' |
    while read -r path; do
      if [ -n "$path" ] && [ "$path" != / ] && [ -f "$path" ]; then
        echo "$path"
      fi
    done)
  if [ -z "$left" ] && [ ! -e /usr/share/quarn ] &&
     [ ! -e /usr/lib/x86_64-linux-gnu/quarn ] && [ ! -e /usr/share/doc/quarn ]; then
    pass "dpkg --purge removed every file of the packages"
  else
    fail "files left after dpkg --purge: $left"
  fi
fi

if [ $failures -eq 0 ]; then
  echo "package smoke: every check passed"
else
  echo "package smoke: $failures check(s) FAILED"
  exit 1
fi
