#!/usr/bin/env bash
# The source-archive entry that set-up derives from a machine's apt sources, on small fixtures
# in both formats. The archive names are placeholders under the reserved .example domain.
set -uo pipefail
script="$(dirname "$0")/../../scripts/debian-source-entry.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME STATUS EXPECTED FILE...: runs the script for bookworm on the files.
expect() {
  local name=$1 status=$2 expected=$3
  shift 3
  local actual code
  actual=$(bash "$script" bookworm "$@")
  code=$?
  if [ "$code" != "$status" ] || [ "$actual" != "$expected" ]; then
    echo "FAIL $name: status $code (wanted $status)"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^/  /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

cat >"$work/mirror.sources" <<'SRC'
# A mirror, with the security archive and an unrelated one beside it.
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: https://vendor.example/apt
Suites: nodistro
Components: main
SRC
expect "deb822 mirror" 0 "Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "$work/mirror.sources"

cat >"$work/sources.list" <<'SRC'
# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=/etc/apt/keyrings/local.gpg] http://proxy.example:3142/debian bookworm main non-free-firmware
deb [ trusted=yes ] http://other.example/debian stable main  # trailing comment
deb http://proxy.example:3142/debian bookworm-updates main
deb http://nomain.example/debian bookworm contrib
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
SRC
expect "one-line entries with options" 0 "Types: deb-src
URIs: http://proxy.example:3142/debian
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/local.gpg

Types: deb-src
URIs: http://other.example/debian
Suites: stable
Components: main" "$work/sources.list"

cat >"$work/inline-key.sources" <<'SRC'
Types: deb
URIs: http://inline.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no
SRC
expect "inline key kept, disabled stanza skipped" 0 "Types: deb-src
URIs: http://inline.example/debian
Suites: bookworm
Components: main
Signed-By: 
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----" "$work/inline-key.sources"

cat >"$work/both.sources" <<'SRC'
Types: deb deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
SRC
expect "source entry already there" 0 "present" "$work/both.sources"
cat >"$work/src.list" <<'SRC'
deb-src http://mirror.example/debian bookworm main
SRC
expect "one-line source entry beside a deb822 archive" 0 "present" "$work/mirror.sources" "$work/src.list"

cat >"$work/foreign.list" <<'SRC'
deb http://mirror.example/debian trixie main
deb https://vendor.example/apt bookworm contrib
SRC
expect "no archive of this release" 1 "" "$work/foreign.list" "$work/missing.list"

[ "$failures" -eq 0 ] || { echo "$failures failing"; exit 1; }
