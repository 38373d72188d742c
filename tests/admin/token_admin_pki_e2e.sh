#!/bin/bash
# tarnel-pki rename, delete and init end to end, checked by OpenSC's pkcs11-tool and
# tarnel-softtoken; then delete and init on SoftHSM2, whose tokens cannot be renamed.
# Usage: token_admin_pki_e2e.sh TARNEL_PKI TARNEL_SOFTTOKEN SOFTTOKEN_MODULE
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
objects() {  # module pin [token label]
    pkcs11-tool --module "$1" ${3:+--token-label "$3"} --login --pin "$2" -O 2>/dev/null
}
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing: skipped"; exit 77; }

"$CONTROL" demo --reader 1 >/dev/null || fail "demo token"

# Rename: 32 bytes of two-byte characters fit, 33 bytes and an empty name are refused.
NAME=$(printf 'é%.0s' {1..16})
expect 0 "$PKI" rename "$NAME"
pkcs11-tool --module "$MODULE" -L | grep -q "label        : $NAME" || fail "renamed label"
expect 2 "$PKI" rename "${NAME}a"
grep -q "at most 32 bytes" "$WORK/out" || fail "33 bytes message"
expect 2 "$PKI" rename ""
expect 2 "$PKI" rename "Ends with blank "
expect 0 "$PKI" rename "Office Key"
pkcs11-tool --module "$MODULE" -L | grep -q "label        : Office Key" || fail "second rename"

# Delete a container: without --yes nothing goes; with it, its objects go and the others stay.
expect 1 env TARNEL_PIN=123456 "$PKI" delete --container "Alice Key Exchange"
objects "$MODULE" 123456 | grep -q "label:      Alice Example$" || fail "deleted without --yes"
expect 0 env TARNEL_PIN=123456 "$PKI" --yes delete --container "Alice Key Exchange"
grep -q "Deleting Complete!" "$WORK/out" || fail "container result"
objects "$MODULE" 123456 >"$WORK/objects"
grep -q "label:      Alice Example$" "$WORK/objects" && fail "container objects left"
for kept in "Alice Example (signing)" "Tarnel Demo Root CA" "Bob Expiring Soon" "Carol Expired" \
    "Demo data"; do
    grep -q "$kept" "$WORK/objects" || fail "$kept was deleted with the container"
done
expect 1 env TARNEL_PIN=123456 "$PKI" --yes delete --container "No Such"
expect 2 env TARNEL_PIN=123456 "$PKI" --yes delete --object "Alice Example (signing)"  # 3 objects
expect 0 env TARNEL_PIN=123456 "$PKI" --yes delete --object "Demo data"
objects "$MODULE" 123456 | grep -q "Demo data" && fail "data object left"
expect 1 env TARNEL_PIN=000000 "$PKI" --yes delete --all
grep -q "Chances" "$WORK/out" || fail "wrong PIN message"
expect 0 env TARNEL_PIN=123456 "$PKI" --yes delete --all
[ -z "$(objects "$MODULE" 123456 | grep Object)" ] || fail "objects left after delete --all"

# Initialize with 3 user tries and a 5-minute time-out.
expect 2 env TARNEL_NEW_SO_PIN=87654321 TARNEL_NEW_PIN=654321 "$PKI" --yes init --label Fresh \
    --user-tries 11
expect 1 env TARNEL_NEW_SO_PIN=87654321 TARNEL_NEW_PIN=654321 "$PKI" init --label Fresh
expect 0 env TARNEL_NEW_SO_PIN=87654321 TARNEL_NEW_PIN=654321 "$PKI" --yes init --label Fresh \
    --user-tries 3 --timeout 5
grep -q "Initializing Success!" "$WORK/out" || fail "init message"
"$CONTROL" list | grep -q 'label "Fresh".*user PIN 3/3.*time-out 300000 ms' || fail "list"
pkcs11-tool --module "$MODULE" --login --pin 123456 -O >/dev/null 2>&1 && fail "old user PIN"
pkcs11-tool --module "$MODULE" --login --login-type so --so-pin 12345678 -O >/dev/null 2>&1 \
    && fail "old SO PIN"
objects "$MODULE" 654321 >/dev/null || fail "new user PIN"
for i in 1 2 3; do pkcs11-tool --module "$MODULE" --login --pin 000000 -O >/dev/null 2>&1; done
"$CONTROL" list | grep -q "locked" || fail "three wrong PINs did not lock"

# Two tokens: initialization refuses.
TARNEL_SO_PIN=87654321 "$CONTROL" create --label Other --so-pin 12345678 --user-pin 123456 \
    --reader 2 >/dev/null || fail "second token"
expect 1 env TARNEL_NEW_SO_PIN=87654321 TARNEL_NEW_PIN=654321 "$PKI" --yes --token Fresh init \
    --label Again
grep -q "Please keep the token to be initialized and remove all others" "$WORK/out" \
    || fail "two tokens message"

SOFTHSM=/usr/lib/softhsm/libsofthsm2.so
if [ -r "$SOFTHSM" ] && command -v softhsm2-util >/dev/null; then
    mkdir -p "$WORK/hsm"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$WORK/hsm" >"$WORK/hsm.conf"
    export SOFTHSM2_CONF=$WORK/hsm.conf
    # A fresh slot: the token gets its slot ID when initialized.
    expect 0 env TARNEL_NEW_SO_PIN=12345678 TARNEL_NEW_PIN=123456 "$PKI" --module "$SOFTHSM" \
        --yes init --label HSM
    objects "$SOFTHSM" 123456 HSM >/dev/null || fail "softhsm2: new token"
    echo payload >"$WORK/data"
    for l in d1 d2; do
        pkcs11-tool --module "$SOFTHSM" --token-label HSM --login --pin 123456 \
            --write-object "$WORK/data" --type data --label $l >/dev/null 2>&1 \
            || fail "softhsm2: data object"
    done
    expect 0 env TARNEL_PIN=123456 "$PKI" --module "$SOFTHSM" --token HSM --yes delete --object d1
    objects "$SOFTHSM" 123456 HSM >"$WORK/objects"
    grep -q "'d1'" "$WORK/objects" && fail "softhsm2: d1 left"
    grep -q "'d2'" "$WORK/objects" || fail "softhsm2: d2 deleted"
    expect 1 "$PKI" --module "$SOFTHSM" --token HSM rename Other
    grep -q "does not support renaming" "$WORK/out" || fail "softhsm2: rename message"
    # Initializing again takes the current SO PIN; the limits of the vendor token do not apply.
    expect 1 env TARNEL_SO_PIN=12345678 TARNEL_NEW_SO_PIN=87654321 TARNEL_NEW_PIN=654321 \
        "$PKI" --module "$SOFTHSM" --token HSM --yes init --label Again --user-tries 3
    expect 0 env TARNEL_SO_PIN=12345678 TARNEL_NEW_SO_PIN=87654321 TARNEL_NEW_PIN=654321 \
        "$PKI" --module "$SOFTHSM" --token HSM --yes init --label Again
    objects "$SOFTHSM" 654321 Again >"$WORK/objects" || fail "softhsm2: new PIN"
    grep -q "'d2'" "$WORK/objects" && fail "softhsm2: objects left after init"
    pkcs11-tool --module "$SOFTHSM" --token-label Again --login --pin 123456 -O >/dev/null 2>&1 \
        && fail "softhsm2: old PIN"
fi
echo "token administration end to end: passed"
