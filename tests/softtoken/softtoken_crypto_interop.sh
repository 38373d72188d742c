#!/usr/bin/env bash
# The software token's cryptography used by independent clients: OpenSC pkcs11-tool, GnuTLS
# p11tool and gnutls-cli, NSS certutil, checked with openssl.
# Usage: softtoken_crypto_interop.sh CASE LIBRARY CONTROL-COMMAND
# Each run makes its own store with a demo token (user PIN 123456).
set -euo pipefail
case_name=$1
lib=$2
ctl=$3

store=$(mktemp -d "${TMPDIR:-/tmp}/softtoken-crypto-XXXXXX")
server_pid=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$store"
}
trap cleanup EXIT
export TARNEL_SOFTTOKEN_DIR=$store
"$ctl" demo --reader 1 >/dev/null
cd "$store"

p11() { pkcs11-tool --module "$lib" "$@" 2>&1; }
fail() { echo "FAIL: $*" >&2; exit 1; }
pin=(--login --pin 123456)

# Generates a key pair on the token and writes its public key (read back from the token) as PEM.
keypair() {  # keypair TYPE ID
    p11 "${pin[@]}" --keypairgen --key-type "$1" --id "$2" --label "key$2" >/dev/null
    if [[ ${LD_PRELOAD:-} == *libasan* ]]; then
        # Under the sanitizer runtime pkcs11-tool 0.23 stops in its own EC public key export (it
        # reads memory it has freed); GnuTLS reads the same public key object from the token.
        GNUTLS_PIN=123456 p11tool --provider "$lib" --login \
            --export-pubkey "pkcs11:id=%$2;type=public" --outfile "pub$2.pem" >/dev/null 2>&1
    else
        p11 --read-object --type pubkey --id "$2" -o "pub$2.der" >/dev/null
        openssl pkey -pubin -inform DER -in "pub$2.der" -out "pub$2.pem"
    fi
}

case $case_name in
pkcs11-test)
    out=$(p11 --test "${pin[@]}") || { echo "$out"; fail "pkcs11-tool --test"; }
    grep -q "No errors" <<<"$out" || { echo "$out"; fail "pkcs11-tool --test reported errors"; }
    grep -q "Signatures (currently only for RSA)" <<<"$out" || fail "signature tests skipped"
    ;;
sign)
    keypair rsa:2048 01
    keypair EC:prime256v1 02
    head -c 1000 /dev/urandom >data
    # mechanism, key ID, openssl dgst options
    while read -r mech id opts; do
        p11 "${pin[@]}" --sign -m "$mech" --id "$id" -i data -o sig --signature-format openssl \
            >/dev/null || fail "$mech: signing"
        # shellcheck disable=SC2086
        openssl dgst $opts -verify "pub$id.pem" -signature sig data >/dev/null ||
            fail "$mech: openssl does not verify"
    done <<'TABLE'
SHA1-RSA-PKCS 01 -sha1
SHA224-RSA-PKCS 01 -sha224
SHA256-RSA-PKCS 01 -sha256
SHA384-RSA-PKCS 01 -sha384
SHA512-RSA-PKCS 01 -sha512
SHA1-RSA-PKCS-PSS 01 -sha1 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1
SHA256-RSA-PKCS-PSS 01 -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1
SHA384-RSA-PKCS-PSS 01 -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1
SHA512-RSA-PKCS-PSS 01 -sha512 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1
ECDSA-SHA1 02 -sha1
ECDSA-SHA256 02 -sha256
ECDSA-SHA384 02 -sha384
ECDSA-SHA512 02 -sha512
TABLE
    # Raw mechanisms: the input is the digest (or DigestInfo) itself.
    openssl dgst -sha256 -binary data >digest
    p11 "${pin[@]}" --sign -m RSA-PKCS --id 01 -i digest -o sig >/dev/null
    openssl pkeyutl -verifyrecover -pubin -inkey pub01.pem -in sig -out recovered
    cmp digest recovered || fail "RSA-PKCS: recovered data differs"
    p11 "${pin[@]}" --sign -m RSA-PKCS-PSS --hash-algorithm SHA256 --mgf MGF1-SHA256 --id 01 \
        -i digest -o sig >/dev/null
    openssl pkeyutl -verify -pubin -inkey pub01.pem -in digest -sigfile sig \
        -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:-1 \
        >/dev/null || fail "RSA-PKCS-PSS"
    p11 "${pin[@]}" --sign -m ECDSA --id 02 -i digest -o sig --signature-format openssl >/dev/null
    openssl pkeyutl -verify -pubin -inkey pub02.pem -in digest -sigfile sig >/dev/null ||
        fail "ECDSA"
    ;;
decrypt)
    keypair rsa:2048 03
    printf 'secret message for the token' >plain
    openssl pkeyutl -encrypt -pubin -inkey pub03.pem -in plain -out c1
    out=$(p11 "${pin[@]}" --decrypt -m RSA-PKCS --id 03 -i c1 -o p1)
    cmp plain p1 || { echo "$out"; fail "RSA-PKCS decryption"; }
    openssl pkeyutl -encrypt -pubin -inkey pub03.pem -in plain -out c2 \
        -pkeyopt rsa_padding_mode:oaep
    p11 "${pin[@]}" --decrypt -m RSA-PKCS-OAEP --hash-algorithm SHA-1 --mgf MGF1-SHA1 --id 03 \
        -i c2 -o p2 >/dev/null
    cmp plain p2 || fail "RSA-PKCS-OAEP SHA-1 decryption"
    openssl pkeyutl -encrypt -pubin -inkey pub03.pem -in plain -out c3 \
        -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256
    p11 "${pin[@]}" --decrypt -m RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 --id 03 \
        -i c3 -o p3 >/dev/null
    cmp plain p3 || fail "RSA-PKCS-OAEP SHA-256 decryption"
    ;;
p11tool-sign)
    p11 "${pin[@]}" --keypairgen --key-type EC:prime256v1 --id 04 --label gnutls >/dev/null
    out=$(p11tool --provider "$lib" --login --set-pin 123456 \
          --test-sign "pkcs11:token=TARNEL%20MERIDIAN;object=gnutls;type=private" 2>&1) ||
        { echo "$out"; fail "p11tool --test-sign"; }
    grep -q "Verifying against public key in the token... ok" <<<"$out" ||
        { echo "$out"; fail "p11tool signature not verified"; }
    ;;
nss-certreq)
    db=$store/nssdb
    mkdir "$db"
    echo 123456 >pinfile
    certutil -N -d "sql:$db" --empty-password
    modutil -dbdir "sql:$db" -add tarnel -libfile "$lib" -force >/dev/null
    head -c 64 /dev/urandom >noise
    certutil -R -d "sql:$db" -h "TARNEL MERIDIAN" -f pinfile -z noise -k rsa -g 2048 \
        -s "CN=NSS request,O=Tarnel" -a -o req.pem >/dev/null 2>&1 || fail "certutil -R"
    openssl req -in req.pem -verify -noout 2>&1 | grep -q "verify OK" ||
        fail "openssl does not verify the request"
    ;;
tls)
    if [[ ${LD_PRELOAD:-} == *libasan* ]]; then
        # GnuTLS's certtool never ends under the preloaded sanitizer runtime (it waits forever
        # for glibc's locale lock in p11-kit's exit-time clean-up); the plain build runs this case.
        echo "skipped under the sanitizer runtime"
        exit 77
    fi
    p11 "${pin[@]}" --keypairgen --key-type EC:prime256v1 --id 05 --label tls-client >/dev/null
    url="pkcs11:token=TARNEL%20MERIDIAN;object=tls-client"
    export GNUTLS_PIN=123456
    cat >client.tmpl <<'T'
cn = "TLS client on the token"
tls_www_client
signing_key
T
    certtool --generate-self-signed --provider "$lib" --load-privkey "$url;type=private" \
        --load-pubkey "$url;type=public" --template client.tmpl --outfile client.pem \
        >/dev/null 2>&1 || fail "certtool could not make the client certificate"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
        -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout server.key \
        -out server.pem 2>/dev/null
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    timeout 60 openssl s_server -accept "127.0.0.1:$port" -cert server.pem -key server.key \
        -CAfile client.pem -Verify 1 -verify_return_error -naccept 1 -www >server.log 2>&1 &
    server_pid=$!
    for _ in $(seq 50); do
        grep -q ACCEPT server.log 2>/dev/null && break
        sleep 0.1
    done
    out=$(printf 'GET / HTTP/1.0\r\n\r\n' | timeout 30 gnutls-cli --provider "$lib" \
          --x509certfile client.pem --x509keyfile "$url;type=private" --x509cafile server.pem \
          --port "$port" 127.0.0.1 2>&1) || { echo "$out"; cat server.log; fail "handshake"; }
    grep -q "Handshake was completed" <<<"$out" || { echo "$out"; fail "no handshake"; }
    grep -q "Client certificate" <<<"$out" || grep -q "TLS client on the token" <<<"$out" ||
        { echo "$out"; fail "client certificate not sent"; }
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
