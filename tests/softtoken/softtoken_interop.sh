#!/usr/bin/env bash
# Interoperability of the software token with OpenSC pkcs11-tool and GnuTLS p11tool.
# Usage: softtoken_interop.sh CASE LIBRARY CONTROL-COMMAND
# Each run makes its own store with a demo token (user PIN 123456, SO PIN 12345678).
set -euo pipefail
case_name=$1
lib=$2
ctl=$3

store=$(mktemp -d "${TMPDIR:-/tmp}/softtoken-interop-XXXXXX")
trap 'rm -rf "$store"' EXIT
export TARNEL_SOFTTOKEN_DIR=$store
"$ctl" demo --reader 1 >/dev/null

p11() { pkcs11-tool --module "$lib" "$@" 2>&1; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect TEXT OUTPUT
    grep -qF -- "$1" <<<"$2" || { echo "$2"; fail "missing '$1'"; }
}

case $case_name in
list)
    out=$(p11 -L)
    expect "token label        : TARNEL MERIDIAN" "$out"
    expect "token manufacturer : Halvorn Datasystems Ltd" "$out"
    expect "PIN initialized" "$out"
    expect "(empty)" "$out"
    ;;
objects)
    out=$(p11 -O)
    expect "Certificate Object; type = X.509 cert" "$out"
    expect "label:      Tarnel Demo Root CA" "$out"
    expect "Public Key Object; RSA 2048 bits" "$out"
    expect "Data object" "$out"
    if grep -q "Private Key Object" <<<"$out"; then fail "private keys visible without login"; fi
    ;;
login-objects)
    out=$(p11 -O --login --pin 123456)
    expect "Private Key Object; RSA" "$out"
    expect "Private Key Object; EC" "$out"
    out=$(p11 -O --login --pin 999999 || true)
    expect "CKR_PIN_INCORRECT" "$out"
    ;;
change-pin)
    out=$(p11 --change-pin --pin 123456 --new-pin 654321)
    expect "PIN successfully changed" "$out"
    out=$(p11 -O --login --pin 654321)
    expect "Private Key Object" "$out"
    ;;
init-pin)
    out=$(p11 --login --login-type so --so-pin 12345678 --init-pin --new-pin 111111)
    expect "User PIN successfully initialized" "$out"
    out=$(p11 -O --login --pin 111111)
    expect "Private Key Object" "$out"
    ;;
write-read-delete)
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$store/key.pem" -subj /CN=interop -days 30 -outform DER \
        -out "$store/cert.der" 2>/dev/null
    out=$(p11 --login --pin 123456 --write-object "$store/cert.der" --type cert --id 0a0b \
          --label interop)
    expect "label:      interop" "$out"
    p11 --read-object --type cert --label interop -o "$store/back.der" >/dev/null
    cmp "$store/cert.der" "$store/back.der" || fail "certificate read back differs"
    p11 --login --pin 123456 --delete-object --type cert --label interop >/dev/null
    out=$(p11 -O)
    if grep -qF "label:      interop" <<<"$out"; then fail "deleted object still listed"; fi
    ;;
p11tool-list)
    out=$(p11tool --provider "$lib" --list-all 2>&1)
    expect "Type: X.509 Certificate" "$out"
    expect "Label: Tarnel Demo Root CA" "$out"
    expect "token=TARNEL%20MERIDIAN" "$out"
    out=$(p11tool --provider "$lib" --list-all --login --set-pin 123456 2>&1)
    expect "Type: Private key" "$out"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"
