// Demo contents of a software token, generated with OpenSSL at run time.
#include "softtoken/demo_token.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "softtoken/object_rules.h"
#include "softtoken/token_admin.h"
#include "token/vendor_extensions.h"

namespace tarnel::softtoken {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Seconds in a day, the unit of the validity offsets passed to MakeCert.
constexpr long kDay = 24 * 3600;
// DER of the named curve prime256v1.
const Bytes kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Every OpenSSL step goes through Check, which throws std::runtime_error naming the step. Nothing
// here removes objects already added, so a throw can leave a partly filled token.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

PkeyPtr MakeRsa() {
    // A 2048-bit key, so its modulus is 256 bytes.
    PkeyPtr k(EVP_RSA_gen(2048), &EVP_PKEY_free);
    Check(k != nullptr, "RSA key generation");
    return k;
}

PkeyPtr MakeEc() {
    // The same curve that kP256Params names for CKA_EC_PARAMS.
    PkeyPtr k(EVP_EC_gen("prime256v1"), &EVP_PKEY_free);
    Check(k != nullptr, "EC key generation");
    return k;
}

// Builds and signs one certificate; with a null issuer it is self-signed, and issuer_key is then
// its own key. not_before and not_after are seconds from now, so -30 * kDay means thirty days ago.
X509Ptr MakeCert(EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer, const std::string& cn,
                 long not_before, long not_after, long serial, bool ca) {
    X509Ptr c(X509_new(), &X509_free);
    Check(c != nullptr, "X509_new");
    // Version value 2 denotes X.509 v3, which the extensions below require.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), not_before);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), not_after);
    // The public key is set before the extensions, because the subject key identifier "hash" is
    // computed from it.
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("GB"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tarnel Demo"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // When self-signed, the issuer name equals the subject name built above.
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension context names the issuer certificate, or this one when self-signed.
    X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        Check(ext != nullptr, "certificate extension");
        // X509_add_ext keeps its own copy, so each extension is freed after it is added.
        X509_add_ext(c.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    // CA certificates may sign certificates and revocation lists; end-entity certificates may sign
    // and encipher keys.
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    add(NID_key_usage,
        ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    add(NID_subject_key_identifier, "hash");
    // The signature covers everything set above, so it must be the last change to the certificate.
    Check(X509_sign(c.get(), issuer_key, EVP_sha256()) > 0, "certificate signature");
    return c;
}

Bytes Der(X509* c) {
    // i2d_X509 allocates the buffer itself; it is copied into Bytes and then freed.
    unsigned char* out = nullptr;
    int len = i2d_X509(c, &out);
    Check(len > 0, "certificate encoding");
    Bytes b(out, out + len);
    OPENSSL_free(out);
    return b;
}

// Public numbers are written big-endian at their minimal length, with no leading zero bytes.
Bytes BnParam(EVP_PKEY* k, const char* name) {
    BIGNUM* raw = nullptr;
    Check(EVP_PKEY_get_bn_param(k, name, &raw) == 1, name);
    BnPtr bn(raw, &BN_free);
    Bytes b(BN_num_bytes(bn.get()));
    BN_bn2bin(bn.get(), b.data());
    return b;
}

// The secret number goes into a SecureBuffer, and BN_clear_free wipes the BIGNUM's copy. pad_to
// keeps leading zero bytes, which a fixed-size EC private value needs.
SecureBuffer SecretBn(EVP_PKEY* k, const char* name, int pad_to = 0) {
    BIGNUM* raw = nullptr;
    Check(EVP_PKEY_get_bn_param(k, name, &raw) == 1, name);
    BnPtr bn(raw, &BN_clear_free);
    int n = pad_to ? pad_to : BN_num_bytes(bn.get());
    SecureBuffer b(n);
    // BN_bn2binpad returns -1 when the number needs more than n bytes, so this Check also catches
    // an oversized value.
    Check(BN_bn2binpad(bn.get(), b.data(), n) == n, name);
    return b;
}

Bytes EcPoint(EVP_PKEY* k) {
    // Larger than a P-256 point, which is 65 bytes uncompressed.
    unsigned char buf[133];
    size_t len = 0;
    Check(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) == 1,
          "EC point");
    // CKA_EC_POINT holds the point wrapped in a DER OCTET STRING.
    Bytes b(2 + len);
    // A one-byte DER length works only below 128; a 65-byte point gives tag 04, length 0x41, then
    // the point.
    b[0] = 0x04;
    b[1] = static_cast<std::uint8_t>(len);
    std::memcpy(b.data() + 2, buf, len);
    return b;
}

// The SHA-1 of the modulus or EC point, 20 bytes, gives the private key, public key and
// certificate of one pair the same CKA_ID.
Bytes KeyId(const Bytes& public_value) {
    Bytes id(SHA_DIGEST_LENGTH);
    SHA1(public_value.data(), public_value.size(), id.data());
    return id;
}

// Collects a creation template and adds the object to the token.
class ObjectBuilder {
public:
    // The CK_ULONG is stored in native width and byte order, the form a CK_ULONG attribute value
    // is read in.
    ObjectBuilder& Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        values_.emplace_back(t, std::move(b));
        return *this;
    }
    ObjectBuilder& Bool(CK_ATTRIBUTE_TYPE t, bool v) {
        // A CK_BBOOL value is one byte holding CK_TRUE or CK_FALSE.
        values_.emplace_back(t, Bytes{static_cast<std::uint8_t>(v ? CK_TRUE : CK_FALSE)});
        return *this;
    }
    ObjectBuilder& Text(CK_ATTRIBUTE_TYPE t, const std::string& s) {
        values_.emplace_back(t, Bytes(s.begin(), s.end()));
        return *this;
    }
    ObjectBuilder& Value(CK_ATTRIBUTE_TYPE t, const Bytes& b) {
        values_.emplace_back(t, b);
        return *this;
    }
    // Secret values are kept apart from the others and go after them in the template.
    ObjectBuilder& Secret(CK_ATTRIBUTE_TYPE t, SecureBuffer b) {
        secrets_.emplace_back(t, std::move(b));
        return *this;
    }
    // The CK_ATTRIBUTE template points into values_ and secrets_, so the builder must outlive
    // BuildObject and AddObject. The object is added under the token key, and any error throws
    // with its CK_RV.
    void AddTo(TokenRecord& token, const SecureBuffer& key) {
        std::vector<CK_ATTRIBUTE> attrs;
        for (auto& [t, v] : values_) attrs.push_back({t, v.data(), v.size()});
        for (auto& [t, v] : secrets_) attrs.push_back({t, v.data(), v.size()});
        StoredObject object;
        SecretAttributes secrets;
        CK_RV rv = BuildObject(attrs.data(), attrs.size(), object, secrets);
        if (rv == CKR_OK) rv = AddObject(token, object, secrets, &key);
        if (rv != CKR_OK)
            throw std::runtime_error("cannot add demo object (CK_RV " + std::to_string(rv) + ")");
    }

private:
    // Non-secret attribute values, in the order they were added.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values_;
    SecretAttributes secrets_;
};

// The container's label and container name are both the given name; the keys and certificate of
// one pair refer to it through TARNEL_CKA_CONTAINER_NAME.
void AddContainer(TokenRecord& t, const SecureBuffer& key, const std::string& name) {
    ObjectBuilder()
        .Ulong(CKA_CLASS, TARNEL_CKO_CONTAINER)
        .Text(CKA_LABEL, name)
        .Text(TARNEL_CKA_CONTAINER_NAME, name)
        .AddTo(t, key);
}

void AddCertificate(TokenRecord& t, const SecureBuffer& key, X509* cert, const std::string& label,
                    const Bytes& id, const std::string& container) {
    ObjectBuilder b;
    b.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Value(CKA_VALUE, Der(cert))
        .Text(CKA_LABEL, label)
        .Value(CKA_ID, id)
        .Text(TARNEL_CKA_FRIENDLY_NAME, label);
    // An empty container name leaves the certificate outside any container, as for the root CA and
    // the lone certificates.
    if (!container.empty()) b.Text(TARNEL_CKA_CONTAINER_NAME, container);
    b.AddTo(t, key);
}

// An RSA key pair for key exchange (decrypt/encrypt) with its certificate, in a container.
void AddRsaContainer(TokenRecord& t, const SecureBuffer& key, EVP_PKEY* ca_key, X509* ca,
                     const std::string& container, const std::string& cn) {
    // One key supplies the modulus and exponent for both key objects and the certificate; id is
    // derived from the modulus.
    PkeyPtr k = MakeRsa();
    Bytes n = BnParam(k.get(), OSSL_PKEY_PARAM_RSA_N);
    Bytes e = BnParam(k.get(), OSSL_PKEY_PARAM_RSA_E);
    Bytes id = KeyId(n);
    // Serial 1001, valid from now for 365 days, signed by the demo CA.
    X509Ptr cert = MakeCert(k.get(), ca_key, ca, cn, 0, 365 * kDay, 1001, false);
    // The container is added before the objects that name it.
    AddContainer(t, key, container);
    // Besides n and e, the private key carries the full CRT set as secret attributes.
    ObjectBuilder()
        .Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Text(CKA_LABEL, cn)
        .Value(CKA_ID, id)
        .Text(TARNEL_CKA_CONTAINER_NAME, container)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_DECRYPT, true)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_UNWRAP, true)
        .Value(CKA_MODULUS, n)
        .Value(CKA_PUBLIC_EXPONENT, e)
        .Secret(CKA_PRIVATE_EXPONENT, SecretBn(k.get(), OSSL_PKEY_PARAM_RSA_D))
        .Secret(CKA_PRIME_1, SecretBn(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR1))
        .Secret(CKA_PRIME_2, SecretBn(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR2))
        .Secret(CKA_EXPONENT_1, SecretBn(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1))
        .Secret(CKA_EXPONENT_2, SecretBn(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2))
        .Secret(CKA_COEFFICIENT, SecretBn(k.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1))
        .AddTo(t, key);
    // The public half repeats n and e with the matching encrypt, verify and wrap flags.
    ObjectBuilder()
        .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Text(CKA_LABEL, cn)
        .Value(CKA_ID, id)
        .Text(TARNEL_CKA_CONTAINER_NAME, container)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_VERIFY, true)
        .Bool(CKA_WRAP, true)
        .Value(CKA_MODULUS, n)
        .Value(CKA_PUBLIC_EXPONENT, e)
        .AddTo(t, key);
    AddCertificate(t, key, cert.get(), cn, id, container);
}

// An EC key pair for signatures only, with its certificate, in a container.
void AddEcContainer(TokenRecord& t, const SecureBuffer& key, EVP_PKEY* ca_key, X509* ca,
                    const std::string& container, const std::string& cn) {
    // id comes from the encoded point, so it matches the CKA_EC_POINT stored below.
    PkeyPtr k = MakeEc();
    Bytes point = EcPoint(k.get());
    Bytes id = KeyId(point);
    // Serial 1002, with the same validity as the RSA certificate.
    X509Ptr cert = MakeCert(k.get(), ca_key, ca, cn, 0, 365 * kDay, 1002, false);
    AddContainer(t, key, container);
    // The private value is padded to 32 bytes, the P-256 scalar size, so a value with leading zero
    // bytes keeps its length.
    ObjectBuilder()
        .Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_EC)
        .Text(CKA_LABEL, cn)
        .Value(CKA_ID, id)
        .Text(TARNEL_CKA_CONTAINER_NAME, container)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_DECRYPT, false)
        .Value(CKA_EC_PARAMS, kP256Params)
        .Value(CKA_EC_POINT, point)
        .Secret(CKA_VALUE, SecretBn(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32))
        .AddTo(t, key);
    ObjectBuilder()
        .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_EC)
        .Text(CKA_LABEL, cn)
        .Value(CKA_ID, id)
        .Text(TARNEL_CKA_CONTAINER_NAME, container)
        .Bool(CKA_VERIFY, true)
        .Bool(CKA_ENCRYPT, false)
        .Value(CKA_EC_PARAMS, kP256Params)
        .Value(CKA_EC_POINT, point)
        .AddTo(t, key);
    AddCertificate(t, key, cert.get(), cn, id, container);
}

}  // namespace

// Creates one demo CA and signs every other certificate with it. Each step may throw, which leaves
// the objects already added in place.
void AddDemoObjects(TokenRecord& token, const SecureBuffer& token_key) {
    // The CA's P-256 key signs its own certificate, valid from 30 days ago to 3650 days ahead.
    PkeyPtr ca_key = MakeEc();
    X509Ptr ca = MakeCert(ca_key.get(), ca_key.get(), nullptr, "Tarnel Demo Root CA", -30 * kDay,
                          3650 * kDay, 1, true);
    AddRsaContainer(token, token_key, ca_key.get(), ca.get(), "Alice Key Exchange",
                    "Alice Example");
    AddEcContainer(token, token_key, ca_key.get(), ca.get(), "Alice Signature",
                   "Alice Example (signing)");
    // The CA certificate is stored with an empty CKA_ID and outside any container.
    AddCertificate(token, token_key, ca.get(), "Tarnel Demo Root CA", {}, "");

    // Only this certificate is stored, not its key pair, yet its ID is still derived from the
    // point so it has the same form as the others.
    PkeyPtr soon_key = MakeEc();
    // Valid from 355 days ago to 10 days from now, so it is close to expiry.
    X509Ptr soon = MakeCert(soon_key.get(), ca_key.get(), ca.get(), "Bob Expiring Soon",
                            -355 * kDay, 10 * kDay, 1003, false);
    AddCertificate(token, token_key, soon.get(), "Bob Expiring Soon",
                   KeyId(EcPoint(soon_key.get())), "");
    PkeyPtr old_key = MakeEc();
    // Valid from 400 days ago to 35 days ago, so it has already expired.
    X509Ptr old = MakeCert(old_key.get(), ca_key.get(), ca.get(), "Carol Expired", -400 * kDay,
                           -35 * kDay, 1004, false);
    AddCertificate(token, token_key, old.get(), "Carol Expired", KeyId(EcPoint(old_key.get())), "");

    const std::string note = "Demo data object of the Tarnel software token.";
    // A plain data object holding the note as its value under an application name.
    ObjectBuilder()
        .Ulong(CKA_CLASS, CKO_DATA)
        .Text(CKA_LABEL, "Demo data")
        .Text(CKA_APPLICATION, "tarnel-demo")
        .Value(CKA_VALUE, Bytes(note.begin(), note.end()))
        .AddTo(token, token_key);
}

}  // namespace tarnel::softtoken
