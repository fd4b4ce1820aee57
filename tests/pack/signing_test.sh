#!/usr/bin/env bash
# Signing a packed executable after packing: a throwaway certificate, osslsigncode to sign and
# check, the signed file run under Wine like the unsigned one, the tool's list, verify and
# extract on it, one flipped payload byte breaking the signature, and a signed stub refused.
# Usage: signing_test.sh WINE_RUN ONEFILE_PACK_EXE TEST_CHILD_EXE STUB_EXE
set -euo pipefail
wine_run=$1 tool=$2 child=$3 stub=$4
work=$(mktemp -d /tmp/onefile-signing-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
win() { printf 'Z:%s' "${1//\//\\}"; }
pack() { "$wine_run" "$tool" "$@"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=onefile throwaway signer" 2>/dev/null
mkdir app
cp "$child" app/App.exe
printf 'data' > app/data.txt
# An application id of its own: other tests, running at the same time, pack the same program
# under the same name beside it, and one build of an application takes another's folder over.
pack build --root "$(win "$work/app")" --main App.exe -o "$(win "$work/app-packed.exe")" \
  --app-id "onefile signing test" \
  --quiet --level 3
osslsigncode sign -certs cert.pem -key key.pem -n "onefile test" -in app-packed.exe \
  -out signed.exe >/dev/null
osslsigncode verify -CAfile cert.pem -in signed.exe >verify.log 2>&1 ||
  fail "the signature of the signed file does not verify: $(cat verify.log)"

# The signed file runs exactly like the unsigned one.
for exe in app-packed.exe signed.exe; do
  out=$("$wine_run" "$work/$exe" hello | tr -d '\r')
  grep -qx 'arg1=hello' <<<"$out" || fail "$exe did not run its program: $out"
done

# list, verify and extract read the signed file.
listing=$(pack list "$(win "$work/signed.exe")" | tr -d '\r')
grep -qx 'signature: present' <<<"$listing" || fail "list does not show the signature: $listing"
unsigned=$(pack list "$(win "$work/app-packed.exe")" | tr -d '\r')
grep -qx 'signature: none' <<<"$unsigned" || fail "list shows a signature on the unsigned file"
pack list --json "$(win "$work/signed.exe")" | grep -q '"signed": true' || fail "list --json"
pack verify --quiet "$(win "$work/signed.exe")" || fail "verify refuses the signed file"
pack extract --quiet "$(win "$work/signed.exe")" "$(win "$work/out")" || fail "extract"
if ! cmp -s out/App.exe app/App.exe || ! cmp -s out/data.txt app/data.txt; then
  fail "extracted files differ"
fi

# One byte of the payload flipped: the signature no longer matches.
offset=$(pack list --json "$(win "$work/signed.exe")" | tr -d '\r' |
  sed -n 's/.*"image_file_offset": \([0-9]*\).*/\1/p')
size=$(pack list --json "$(win "$work/signed.exe")" | tr -d '\r' |
  sed -n 's/.*"image_size": \([0-9]*\).*/\1/p')
if [ -z "$offset" ] || [ -z "$size" ]; then fail "no payload offset in the listing"; fi
cp signed.exe flipped.exe
at=$((offset + size / 2))
byte=$(od -An -tu1 -j "$at" -N1 flipped.exe | tr -d ' ')
printf '%b' "$(printf '\\0%03o' $((byte ^ 1)))" | dd of=flipped.exe bs=1 seek="$at" conv=notrunc 2>/dev/null
cmp -s signed.exe flipped.exe && fail "the byte was not flipped"
if osslsigncode verify -CAfile cert.pem -in flipped.exe >flipped.log 2>&1; then
  fail "the signature still verifies after a payload byte changed"
fi

# A signed stub is refused: its signature would not cover the payload.
osslsigncode sign -certs cert.pem -key key.pem -in "$stub" -out signed-stub.exe >/dev/null
if pack build --root "$(win "$work/app")" --main App.exe -o "$(win "$work/x.exe")" \
  --stub "$(win "$work/signed-stub.exe")" --quiet 2>refusal.log; then
  fail "a signed stub was accepted"
fi
grep -q 'the stub is signed' refusal.log || fail "no reason given: $(cat refusal.log)"
[ ! -e x.exe ] || fail "an output was written"
echo "signing: every check passed"
