#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing; with arguments, those packages instead (the CI scripts ask
# for clang and its sanitizer runtimes). Uses sudo when not run as root.
# Usage: scripts/install-deps.sh [PACKAGE...]
set -euo pipefail
packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev
          libldap-dev libssl-dev slapd ldap-utils openssl libedit-dev pkg-config
          samba samba-ad-dc samba-ad-provision krb5-user winbind ldb-tools
          dnsmasq-base pandoc)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing packages: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# The tests start directory servers of their own on loopback addresses; the
# packages must not start the system's (slapd, samba, winbind) when they are
# installed. Where no policy says otherwise, one that refuses every service
# start is in place for the installation only.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
