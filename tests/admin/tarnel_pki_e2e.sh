#!/bin/bash
# tarnel-pki end to end, checked by OpenSC's pkcs11-tool: change the user PIN, lock it with three
# wrong PINs, unblock it with the SO PIN; the same against SoftHSM2 (which keeps no retry
# counters, so a wrong PIN is reported without a number and never locks).
# Usage: tarnel_pki_e2e.sh TARNEL_PKI TARNEL_SOFTTOKEN SOFTTOKEN_MODULE
set -u
PKI=$1 CONTROL=$2 MODULE=$3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export TARNEL_SOFTTOKEN_DIR=$WORK/store
fail() { echo "FAIL: $*"; exit 1; }
expect() {  # expected-exit-code command...
    local want=$1; shift
    "$@" >"$WORK/out" 2>&1 </dev/null; local got=$?
    [ "$got" = "$want" ] || { cat "$WORK/out"; fail "exit $got, not $want: $*"; }
}
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing: skipped"; exit 77; }

"$CONTROL" demo --reader 1 >/dev/null || fail "demo token"
TARNEL_SO_PIN=12345678 "$CONTROL" set "TARNEL MERIDIAN" --user-tries 3 || fail "set tries"

expect 0 env TARNEL_PIN=123456 TARNEL_NEW_PIN=24681357 "$PKI" change-pin
grep -q "Changing user PIN Succeeded!" "$WORK/out" || fail "change-pin message"
pkcs11-tool --module "$MODULE" --login --pin 24681357 -O 2>/dev/null | grep -q "Private Key Object" \
    || fail "the new PIN does not list the private keys"

expect 1 env TARNEL_PIN=000000 "$PKI" login
grep -q "You now have 2 Chances" "$WORK/out" || fail "two chances"
expect 1 env TARNEL_PIN=000000 "$PKI" login
grep -q "last chance" "$WORK/out" || fail "last chance"
expect 1 env TARNEL_PIN=000000 "$PKI" --yes login
grep -q "User has been locked" "$WORK/out" || fail "locked message"
pkcs11-tool --module "$MODULE" -T 2>/dev/null | grep -q "user PIN locked" || fail "not locked"
expect 1 env TARNEL_PIN=24681357 "$PKI" login

expect 0 env TARNEL_SO_PIN=12345678 TARNEL_NEW_PIN=11223344 "$PKI" unblock
grep -q "Unlocking Succeeded!" "$WORK/out" || fail "unblock message"
pkcs11-tool --module "$MODULE" --login --pin 11223344 -O 2>/dev/null | grep -q "Private Key Object" \
    || fail "the PIN set by unblock does not work"
printf '11223344\n99887766\n' >"$WORK/pins"
expect 0 "$PKI" --pin-file "$WORK/pins" --token slot:1 change-pin
expect 2 "$PKI" --pin 1234 login
expect 2 "$PKI" frobnicate
expect 1 env TARNEL_SO_PIN=12345678 TARNEL_NEW_PIN=123 "$PKI" unblock        # 3 characters
expect 1 env TARNEL_SO_PIN=12345678 TARNEL_NEW_PIN=12345678901234567 "$PKI" unblock  # 17
expect 1 env TARNEL_SO_PIN=12345678 TARNEL_NEW_PIN=$'caf\xc3\xa9123' "$PKI" unblock  # not ASCII
expect 0 env TARNEL_SO_PIN=12345678 TARNEL_NEW_SO_PIN=87654321 "$PKI" change-so-pin
expect 1 env TARNEL_SO_PIN=12345678 TARNEL_NEW_PIN=11223344 "$PKI" unblock
grep -q "Incorrect SO PIN" "$WORK/out" || fail "old SO PIN accepted"

SOFTHSM=/usr/lib/softhsm/libsofthsm2.so
if [ -r "$SOFTHSM" ] && command -v softhsm2-util >/dev/null; then
    mkdir -p "$WORK/hsm"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$WORK/hsm" >"$WORK/hsm.conf"
    export SOFTHSM2_CONF=$WORK/hsm.conf
    softhsm2-util --init-token --free --label E2E --so-pin 12345678 --pin 123456 >/dev/null \
        || fail "softhsm2 token"
    pkcs11-tool --module "$SOFTHSM" --login --pin 123456 --keypairgen --key-type EC:prime256v1 \
        --label k >/dev/null 2>&1 || fail "softhsm2 key"
    expect 0 env TARNEL_PIN=123456 TARNEL_NEW_PIN=24681357 "$PKI" --module "$SOFTHSM" --token E2E change-pin
    pkcs11-tool --module "$SOFTHSM" --login --pin 24681357 -O 2>/dev/null | grep -q "Private Key Object" \
        || fail "softhsm2: the new PIN does not list the private key"
    expect 1 env TARNEL_PIN=000000 "$PKI" --module "$SOFTHSM" --token E2E login
    grep -q "Try again?" "$WORK/out" || fail "softhsm2: try again without a number"
    grep -q "Chances" "$WORK/out" && fail "softhsm2: a number it cannot know"
    expect 0 env TARNEL_SO_PIN=12345678 TARNEL_NEW_PIN=11223344 "$PKI" --module "$SOFTHSM" --token E2E unblock
    pkcs11-tool --module "$SOFTHSM" --login --pin 11223344 -O 2>/dev/null | grep -q "Private Key Object" \
        || fail "softhsm2: the PIN set by unblock does not work"
fi
echo "PASS"
