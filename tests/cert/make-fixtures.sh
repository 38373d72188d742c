#!/usr/bin/env bash
# Regenerates the certificate fixtures in fixtures/ with the openssl command line tool.
# The generated files are committed; the tests never run this script.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p "$out"

days=36500
cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[user]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
subjectAltName = email:alice@example.com
[ee]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
CNF
export OPENSSL_CONF="$work/ext.cnf"

# Root CA and an intermediate CA.
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj "/O=Tarnel Test/CN=Root CA 1" \
    -days $days -sha256 -extensions ca -out root.pem 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout inter.key -subj "/O=Tarnel Test/CN=Issuing CA 2" \
    -out inter.csr 2>/dev/null
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 0x1002 -days $days \
    -sha256 -extfile ext.cnf -extensions ca -out inter.pem 2>/dev/null

# RSA user certificate for Alice, issued by the intermediate CA; a long serial number.
openssl req -new -newkey rsa:2048 -nodes -keyout user.key -subj "/O=Tarnel Test/OU=People/CN=Alice" \
    -out user.csr 2>/dev/null
openssl x509 -req -in user.csr -CA inter.pem -CAkey inter.key \
    -set_serial 0x00A1B2C3D4E5F60718293A4B5C6D7E8F90 -days $days -sha256 -extfile ext.cnf \
    -extensions user -out user.pem 2>/dev/null

# EC (P-256) certificate for Bob.
openssl ecparam -name prime256v1 -genkey -noout -out ec.key
openssl req -new -key ec.key -subj "/O=Tarnel Test/CN=Bob EC" -out ec.csr
openssl x509 -req -in ec.csr -CA inter.pem -CAkey inter.key -set_serial 0x2001 -days $days \
    -sha256 -extfile ext.cnf -extensions user -out ec.pem 2>/dev/null

# Certificate whose subject holds two common names; one without a common name.
openssl req -new -newkey rsa:1024 -nodes -keyout twocn.key -subj "/CN=First Name/CN=Second Name" \
    -out twocn.csr 2>/dev/null
openssl x509 -req -in twocn.csr -CA root.pem -CAkey root.key -set_serial 0x3001 -days $days \
    -sha256 -out twocn.pem 2>/dev/null
openssl req -new -newkey rsa:1024 -nodes -keyout noname.key -subj "/O=Org Only/OU=Unit Only" \
    -out noname.csr 2>/dev/null
openssl x509 -req -in noname.csr -CA root.pem -CAkey root.key -set_serial 0x3002 -days $days \
    -sha256 -out noname.pem 2>/dev/null

# Self-signed certificates: a CA (cA true) and an end entity (cA false).
openssl req -x509 -newkey rsa:1024 -nodes -keyout ssca.key -subj "/CN=Self CA" -days $days \
    -sha256 -extensions ca -out selfsigned-ca.pem 2>/dev/null
openssl req -x509 -newkey rsa:1024 -nodes -keyout ssee.key -subj "/CN=Self EE" -days $days \
    -sha256 -extensions ee -out selfsigned-ee.pem 2>/dev/null

for c in root inter user ec twocn noname selfsigned-ca selfsigned-ee; do
    openssl x509 -in $c.pem -outform DER -out "$out/$c.der"
done
cp user.pem "$out/user.pem"
cp user.key "$out/user-key.pem"
cp ec.key "$out/ec-key.pem"
# Bare Base64 without armour, and a PEM whose BEGIN line lacks its closing dashes.
grep -v -- '-----' user.pem > "$out/user.b64"
sed '1s/-----$//' user.pem > "$out/user-nodash.pem"

# PKCS#12 files.
openssl pkcs12 -export -inkey user.key -in user.pem -passout pass:secret -out "$out/user.pfx"
cat inter.pem root.pem > chain.pem
openssl pkcs12 -export -inkey user.key -in user.pem -certfile chain.pem -passout pass:secret \
    -out "$out/user-chain.pfx"
openssl pkcs12 -export -inkey user.key -in user.pem -passout pass: -out "$out/user-empty.pfx"
openssl pkcs12 -export -legacy -inkey user.key -in user.pem -certfile chain.pem \
    -passout pass:secret -out "$out/user-legacy.pfx"
openssl pkcs12 -export -inkey ec.key -in ec.pem -certfile chain.pem -passout pass:secret \
    -out "$out/ec.pfx"
openssl base64 -in "$out/user-chain.pfx" -out "$out/user-chain.pfx.b64"

# PKCS#7 with three certificates in this order: user, intermediate, root.
openssl crl2pkcs7 -nocrl -certfile user.pem -certfile inter.pem -certfile root.pem \
    -outform DER -out "$out/chain.p7b"
openssl crl2pkcs7 -nocrl -certfile user.pem -certfile inter.pem -certfile root.pem \
    -out "$out/chain-p7b.pem"

# Files that hold nothing to import: a PKCS#12 of a key only, a PKCS#7 of a CRL only (the CRL
# comes from a CA of its own, made with the minimal "openssl ca" set-up it needs).
openssl pkcs12 -export -nocerts -inkey user.key -passout pass:secret -out "$out/user-nocerts.pfx" \
    2>/dev/null
mkdir -p crlca && touch crlca/index.txt && echo 01 > crlca/crlnumber
cat > crlca.cnf <<'CNF'
[ca]
default_ca = crlca
[crlca]
database = crlca/index.txt
crlnumber = crlca/crlnumber
default_md = sha256
default_crl_days = 36500
CNF
openssl req -x509 -newkey rsa:1024 -nodes -keyout crlca.key -subj "/CN=CRL CA" -days $days \
    -out crlca.pem 2>/dev/null
openssl ca -config crlca.cnf -gencrl -keyfile crlca.key -cert crlca.pem -out crl.pem 2>/dev/null
openssl crl2pkcs7 -in crl.pem -outform DER -out "$out/crl-only.p7b"

# PEM bundles: three certificates one after the other, and the same read back from a PKCS#12
# file with "Bag Attributes" text before each armour.
cat user.pem inter.pem root.pem > "$out/bundle.pem"
openssl pkcs12 -in "$out/user-chain.pfx" -nokeys -passin pass:secret -out "$out/user-chain-nokeys.pem"

ls -l "$out"
