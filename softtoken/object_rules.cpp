// The attribute table of the token's object classes and object creation from templates.
#include "softtoken/object_rules.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "softtoken/pin_crypto.h"
#include "softtoken/provider_attributes.h"
#include "token/vendor_extensions.h"

namespace tarnel::softtoken {
namespace {

// Turns a PKCS#11 creation template into a StoredObject using one rule table that gives each
// attribute its value kind, the classes and key types that carry it, its role, its default and
// whether it may change. BuildObject reads the class and key type first, checks every template
// attribute against the rule FindRule picks, sends secret-role values to a separate list, then
// enforces required attributes, fills defaults and applies fixups for certificates, private keys
// and RSA public keys. CheckAttributeChange reuses the same lookup for later changes. SealSecrets
// packs the secret list as type-length-value records and seals them, and SealedComponents::Next
// reads those records back.
enum ClassBits : unsigned {
    kData = 1,
    kCert = 2,
    kPub = 4,
    kPriv = 8,
    kCont = 16,
    kKeys = kPub | kPriv,
    kAll = 31,
};
// A rule's key_types of kAnyKey (0) means every key type has the attribute; KeyBit returns 0 for
// unsupported key types, which BuildObject rejects for key classes.
enum KeyBits : unsigned { kAnyKey = 0, kRsa = 1, kEc = 2 };
enum class Kind { kBool, kUlong, kBytes };
// BuildObject acts on the role: a missing kRequired attribute gives CKR_TEMPLATE_INCOMPLETE, a
// given kComputed one gives CKR_ATTRIBUTE_READ_ONLY, kOptional and kComputed get default_value
// when absent, and kSecret and kAbsent stay absent.
enum class Role {
    kOptional,  // default applies when absent
    kRequired,  // the template must give it
    kComputed,  // set by the token; a template may not give it
    kSecret,    // sealed under the token key, never readable while sensitive
    kAbsent,    // optional without a default: absent unless given
};

// One table row; classes is a ClassBits mask, key_types a KeyBits mask, and changeable is read
// only by CheckAttributeChange.
struct Rule {
    CK_ATTRIBUTE_TYPE type;
    Kind kind;
    unsigned classes;
    unsigned key_types;  // for key attributes: which key types have it (0 = all)
    Role role;
    bool changeable;
    CK_ULONG default_value;  // bool or ulong default; byte attributes default to empty
};

constexpr CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;

// One row per attribute. Order does not matter.
const Rule kRules[] = {
    {CKA_CLASS, Kind::kUlong, kAll, kAnyKey, Role::kRequired, false, 0},
    {CKA_TOKEN, Kind::kBool, kAll, kAnyKey, Role::kOptional, false, CK_TRUE},
    {CKA_PRIVATE, Kind::kBool, kAll, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_MODIFIABLE, Kind::kBool, kAll, kAnyKey, Role::kOptional, false, CK_TRUE},
    {CKA_COPYABLE, Kind::kBool, kAll, kAnyKey, Role::kOptional, false, CK_TRUE},
    {CKA_DESTROYABLE, Kind::kBool, kAll, kAnyKey, Role::kOptional, false, CK_TRUE},
    {CKA_LABEL, Kind::kBytes, kAll, kAnyKey, Role::kOptional, true, 0},
    {TARNEL_CKA_CONTAINER_NAME, Kind::kBytes, kAll, kAnyKey, Role::kOptional, true, 0},
    {TARNEL_CKA_FRIENDLY_NAME, Kind::kBytes, kAll, kAnyKey, Role::kOptional, true, 0},
    {TARNEL_CKA_KEY_SPEC, Kind::kUlong, kCert | kKeys, kAnyKey, Role::kAbsent, false, 0},
    // Data objects.
    {CKA_APPLICATION, Kind::kBytes, kData, kAnyKey, Role::kOptional, false, 0},
    {CKA_OBJECT_ID, Kind::kBytes, kData, kAnyKey, Role::kOptional, false, 0},
    {CKA_VALUE, Kind::kBytes, kData, kAnyKey, Role::kOptional, false, 0},
    // Certificates (X.509).
    {CKA_CERTIFICATE_TYPE, Kind::kUlong, kCert, kAnyKey, Role::kRequired, false, 0},
    {CKA_TRUSTED, Kind::kBool, kCert | kPub, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_CERTIFICATE_CATEGORY, Kind::kUlong, kCert, kAnyKey, Role::kOptional, false, 0},
    {CKA_CHECK_VALUE, Kind::kBytes, kCert, kAnyKey, Role::kAbsent, false, 0},
    {CKA_SUBJECT, Kind::kBytes, kCert | kKeys, kAnyKey, Role::kOptional, false, 0},
    {CKA_ISSUER, Kind::kBytes, kCert, kAnyKey, Role::kOptional, false, 0},
    {CKA_SERIAL_NUMBER, Kind::kBytes, kCert, kAnyKey, Role::kOptional, false, 0},
    {CKA_URL, Kind::kBytes, kCert, kAnyKey, Role::kOptional, false, 0},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Kind::kBytes, kCert, kAnyKey, Role::kOptional, false, 0},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, Kind::kBytes, kCert, kAnyKey, Role::kOptional, false, 0},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, Kind::kUlong, kCert, kAnyKey, Role::kOptional, false, 0},
    {CKA_START_DATE, Kind::kBytes, kCert | kKeys, kAnyKey, Role::kOptional, false, 0},
    {CKA_END_DATE, Kind::kBytes, kCert | kKeys, kAnyKey, Role::kOptional, false, 0},
    {CKA_ID, Kind::kBytes, kCert | kKeys, kAnyKey, Role::kOptional, true, 0},
    // Keys.
    {CKA_KEY_TYPE, Kind::kUlong, kKeys, kAnyKey, Role::kRequired, false, 0},
    {CKA_DERIVE, Kind::kBool, kKeys, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_LOCAL, Kind::kBool, kKeys, kAnyKey, Role::kComputed, false, CK_FALSE},
    {CKA_KEY_GEN_MECHANISM, Kind::kUlong, kKeys, kAnyKey, Role::kComputed, false, kUnavailable},
    {CKA_ALLOWED_MECHANISMS, Kind::kBytes, kKeys, kAnyKey, Role::kAbsent, false, 0},
    {CKA_ENCRYPT, Kind::kBool, kPub, kAnyKey, Role::kOptional, false, CK_TRUE},
    {CKA_VERIFY, Kind::kBool, kPub, kAnyKey, Role::kOptional, false, CK_TRUE},
    {CKA_VERIFY_RECOVER, Kind::kBool, kPub, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_WRAP, Kind::kBool, kPub, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_SENSITIVE, Kind::kBool, kPriv, kAnyKey, Role::kOptional, false, CK_TRUE},
    {CKA_DECRYPT, Kind::kBool, kPriv, kAnyKey, Role::kOptional, false, CK_TRUE},
    {CKA_SIGN, Kind::kBool, kPriv, kAnyKey, Role::kOptional, false, CK_TRUE},
    {CKA_SIGN_RECOVER, Kind::kBool, kPriv, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_UNWRAP, Kind::kBool, kPriv, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_EXTRACTABLE, Kind::kBool, kPriv, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_ALWAYS_SENSITIVE, Kind::kBool, kPriv, kAnyKey, Role::kComputed, false, CK_FALSE},
    {CKA_NEVER_EXTRACTABLE, Kind::kBool, kPriv, kAnyKey, Role::kComputed, false, CK_FALSE},
    {CKA_WRAP_WITH_TRUSTED, Kind::kBool, kPriv, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_ALWAYS_AUTHENTICATE, Kind::kBool, kPriv, kAnyKey, Role::kOptional, false, CK_FALSE},
    {CKA_PUBLIC_KEY_INFO, Kind::kBytes, kKeys, kAnyKey, Role::kAbsent, false, 0},
    // RSA.
    {CKA_MODULUS, Kind::kBytes, kKeys, kRsa, Role::kRequired, false, 0},
    {CKA_PUBLIC_EXPONENT, Kind::kBytes, kKeys, kRsa, Role::kRequired, false, 0},
    {CKA_MODULUS_BITS, Kind::kUlong, kPub, kRsa, Role::kComputed, false, 0},
    {CKA_PRIVATE_EXPONENT, Kind::kBytes, kPriv, kRsa, Role::kSecret, false, 0},
    {CKA_PRIME_1, Kind::kBytes, kPriv, kRsa, Role::kSecret, false, 0},
    {CKA_PRIME_2, Kind::kBytes, kPriv, kRsa, Role::kSecret, false, 0},
    {CKA_EXPONENT_1, Kind::kBytes, kPriv, kRsa, Role::kSecret, false, 0},
    {CKA_EXPONENT_2, Kind::kBytes, kPriv, kRsa, Role::kSecret, false, 0},
    {CKA_COEFFICIENT, Kind::kBytes, kPriv, kRsa, Role::kSecret, false, 0},
    // EC.
    {CKA_EC_PARAMS, Kind::kBytes, kKeys, kEc, Role::kRequired, false, 0},
    {CKA_EC_POINT, Kind::kBytes, kPub, kEc, Role::kRequired, false, 0},
    // Readers that match key pairs by their public value find it on the private key too.
    {CKA_EC_POINT, Kind::kBytes, kPriv, kEc, Role::kOptional, false, 0},
};

// Maps a class to its single ClassBits bit, or 0 for any other class; with 0 no table row's mask
// and neither CKA_VALUE override matches, so FindRule returns null for every attribute.
unsigned ClassBit(CK_OBJECT_CLASS cls) {
    switch (cls) {
        case CKO_DATA:
            return kData;
        case CKO_CERTIFICATE:
            return kCert;
        case CKO_PUBLIC_KEY:
            return kPub;
        case CKO_PRIVATE_KEY:
            return kPriv;
        case TARNEL_CKO_CONTAINER:
            return kCont;
        default:
            return 0;
    }
}

// Non-key objects get 0 here, so key-type-specific rows never match them.
unsigned KeyBit(CK_KEY_TYPE kt) {
    switch (kt) {
        case CKK_RSA:
            return kRsa;
        case CKK_EC:
            return kEc;
        default:
            return 0;
    }
}

// A rule for this attribute of this kind of object, or null. CKA_VALUE of an EC private key is
// its secret scalar, unlike the data object's value.
const Rule* FindRule(CK_ATTRIBUTE_TYPE type, unsigned cls, unsigned key) {
    // The two CKA_VALUE overrides sit outside kRules, whose CKA_VALUE row covers data objects
    // only; because BuildObject's defaults pass walks kRules alone, these overrides are never
    // defaulted or checked as required there, which is why the certificate value is checked
    // separately after that pass.
    static const Rule kEcPrivateValue = {CKA_VALUE,     Kind::kBytes, kPriv, kEc,
                                         Role::kSecret, false,        0};
    static const Rule kCertValue = {CKA_VALUE,       Kind::kBytes, kCert, kAnyKey,
                                    Role::kRequired, false,        0};
    if (type == CKA_VALUE && cls == kPriv && key == kEc) return &kEcPrivateValue;
    if (type == CKA_VALUE && cls == kCert) return &kCertValue;
    // The first matching row wins. CKA_EC_POINT has two rows split by class: for an EC private key
    // the kPub row fails the mask test and the kPriv row is returned as optional.
    for (const auto& r : kRules) {
        if (r.type != type || !(r.classes & cls)) continue;
        if (r.key_types != kAnyKey && !(r.key_types & key)) continue;
        return &r;
    }
    return nullptr;
}

// Booleans must be exactly one CK_BBOOL byte and ulongs exactly sizeof(CK_ULONG); byte strings of
// any length, zero included, pass.
bool ValueFits(const Rule& r, CK_ULONG len) {
    switch (r.kind) {
        case Kind::kBool:
            return len == sizeof(CK_BBOOL);
        case Kind::kUlong:
            return len == sizeof(CK_ULONG);
        case Kind::kBytes:
            return true;
    }
    return false;
}

// Native byte order, the same layout BuildObject reads CKA_CLASS and CKA_KEY_TYPE with memcpy.
Bytes UlongBytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// With a null output pointer i2d allocates the encoding, which is copied and then released with
// OPENSSL_free; a failed encoding yields an empty value.
Bytes NameDer(const X509_NAME* name) {
    unsigned char* out = nullptr;
    int len = i2d_X509_NAME(name, &out);
    if (len <= 0) return {};
    Bytes b(out, out + len);
    OPENSSL_free(out);
    return b;
}

// Fills subject, issuer and serial number of an X.509 certificate from its DER value when the
// template left them out.
void DeriveCertificateFields(StoredObject& o) {
    // A value that is empty or does not parse as X.509 leaves the object as it is, without an
    // error.
    const Bytes* value = o.Find(CKA_VALUE);
    if (!value || value->empty()) return;
    const unsigned char* p = value->data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(value->size())), &X509_free);
    if (!cert) return;
    // The defaults pass has already given absent subject, issuer and serial an empty value, so
    // "left out" means empty here: an empty value given by the template is replaced as well.
    auto fill = [&](CK_ATTRIBUTE_TYPE t, Bytes b) {
        auto& slot = o.attributes[t];
        if (slot.empty()) slot = std::move(b);
    };
    fill(CKA_SUBJECT, NameDer(X509_get_subject_name(cert.get())));
    fill(CKA_ISSUER, NameDer(X509_get_issuer_name(cert.get())));
    unsigned char* out = nullptr;
    // The serial is stored as its whole DER INTEGER encoding, tag and length included, like the
    // DER-encoded names.
    int len = i2d_ASN1_INTEGER(X509_get_serialNumber(cert.get()), &out);
    if (len > 0) {
        fill(CKA_SERIAL_NUMBER, Bytes(out, out + len));
        OPENSSL_free(out);
    }
}

// Skips leading zero bytes, counts 8 bits per remaining byte, then drops one bit per leading zero
// bit of the top byte. Example: {0x00, 0x01, 0xFF} gives i=1, bits=16, then seven shifts of 0x01
// until 0x80, so 9 bits (0x1FF). An empty or all-zero modulus gives 0.
CK_ULONG ModulusBits(const Bytes& modulus) {
    std::size_t i = 0;
    while (i < modulus.size() && modulus[i] == 0) ++i;
    if (i == modulus.size()) return 0;
    CK_ULONG bits = (modulus.size() - i) * 8;
    for (std::uint8_t top = modulus[i]; !(top & 0x80); top <<= 1) --bits;
    return bits;
}

}  // namespace

bool IsSupportedClass(CK_OBJECT_CLASS cls) {
    return ClassBit(cls) != 0;
}

CK_RV BuildObject(const CK_ATTRIBUTE* attrs, CK_ULONG count, StoredObject& out,
                  SecretAttributes& secrets) {
    // A non-empty template needs an array; a count of 0 gets as far as the missing class check.
    if (count > 0 && !attrs) return CKR_ARGUMENTS_BAD;
    // Class and key type decide which rules apply, so find them first.
    CK_OBJECT_CLASS cls = ~0UL;
    CK_KEY_TYPE key_type = ~0UL;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto& a = attrs[i];
        // Class and key type are read before any rule applies, so their length and pointer are
        // checked here; if one is given twice, the last copy wins.
        if ((a.type == CKA_CLASS || a.type == CKA_KEY_TYPE) &&
            (a.ulValueLen != sizeof(CK_ULONG) || !a.pValue))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (a.type == CKA_CLASS) std::memcpy(&cls, a.pValue, sizeof cls);
        if (a.type == CKA_KEY_TYPE) std::memcpy(&key_type, a.pValue, sizeof key_type);
    }
    if (cls == ~0UL) return CKR_TEMPLATE_INCOMPLETE;
    unsigned cbit = ClassBit(cls);
    if (!cbit) return CKR_ATTRIBUTE_VALUE_INVALID;
    unsigned kbit = 0;
    // Only key classes need a key type; a CKA_KEY_TYPE on another class finds no rule in the next
    // loop and fails with CKR_ATTRIBUTE_TYPE_INVALID.
    if (cbit & kKeys) {
        if (key_type == ~0UL) return CKR_TEMPLATE_INCOMPLETE;
        kbit = KeyBit(key_type);
        if (!kbit) return CKR_ATTRIBUTE_VALUE_INVALID;
    }

    // On an error return, out and secrets may hold part of the template.
    out.attributes.clear();
    secrets.clear();
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto& a = attrs[i];
        const Rule* r = FindRule(a.type, cbit, kbit);
        // An attribute foreign to this class or key type fails the whole template, e.g.
        // CKA_MODULUS on an EC key.
        if (!r) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (r->role == Role::kComputed) return CKR_ATTRIBUTE_READ_ONLY;
        // The length CK_UNAVAILABLE_INFORMATION is rejected; a zero length with a null pointer
        // passes and stores an empty value.
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || (a.ulValueLen > 0 && !a.pValue) ||
            !ValueFits(*r, a.ulValueLen))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        auto* p = static_cast<const std::uint8_t*>(a.pValue);
        // Secret values go only to secrets, never to out.attributes, so the later passes do not
        // see them; a repeated secret type is appended twice.
        if (r->role == Role::kSecret) {
            secrets.emplace_back(a.type, SecureBuffer(p, a.ulValueLen));
            continue;
        }
        // A repeated plain attribute keeps its last value.
        out.attributes[a.type] = Bytes(p, p + a.ulValueLen);
    }

    // Required attributes, then defaults.
    for (const auto& r : kRules) {
        if (!(r.classes & cbit)) continue;
        if (r.key_types != kAnyKey && !(r.key_types & kbit)) continue;
        // Keeps this pass on the rule FindRule would choose, so a row shadowed by an override or
        // by an earlier matching row is not applied a second time.
        const Rule* effective = FindRule(r.type, cbit, kbit);
        if (effective != &r) continue;  // overridden for this class (CKA_VALUE)
        // Attributes given by the template are kept; secret components are never in out.attributes
        // and are neither required nor defaulted here.
        if (out.attributes.count(r.type)) continue;
        switch (r.role) {
            case Role::kRequired:
                return CKR_TEMPLATE_INCOMPLETE;
            case Role::kSecret:
            case Role::kAbsent:
                break;
            case Role::kOptional:
            case Role::kComputed:
                // Computed rows get defaults too: CKA_LOCAL becomes false, CKA_KEY_GEN_MECHANISM
                // CK_UNAVAILABLE_INFORMATION and CKA_MODULUS_BITS 0 until the RSA step below
                // replaces it.
                if (r.kind == Kind::kBool)
                    out.attributes[r.type] = Bytes{static_cast<std::uint8_t>(r.default_value)};
                else if (r.kind == Kind::kUlong)
                    out.attributes[r.type] = UlongBytes(r.default_value);
                else
                    out.attributes[r.type] = Bytes{};
                break;
        }
    }
    if (cbit == kCert) {
        // The certificate's CKA_VALUE is required by the override rule, which the defaults pass
        // never visits.
        if (!out.attributes.count(CKA_VALUE)) return CKR_TEMPLATE_INCOMPLETE;
        if (out.Ulong(CKA_CERTIFICATE_TYPE) != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
        DeriveCertificateFields(out);
    }
    if (cbit == kPriv) {
        // A private key is private unless the template says otherwise explicitly.
        bool given = false;
        // Any CKA_PRIVATE in the template counts, whatever its value; otherwise the shared row's
        // CK_FALSE default set above is replaced.
        for (CK_ULONG i = 0; i < count; ++i) given |= attrs[i].type == CKA_PRIVATE;
        if (!given) out.attributes[CKA_PRIVATE] = Bytes{CK_TRUE};
        // Imported keys were outside the token once: never "always sensitive".
        out.attributes[CKA_ALWAYS_SENSITIVE] = Bytes{CK_FALSE};
        out.attributes[CKA_NEVER_EXTRACTABLE] = Bytes{CK_FALSE};
    }
    // CKA_MODULUS is required for RSA keys, so it is present here. Example: a 256-byte modulus
    // whose top byte is 0xC3 gives 2048.
    if (cbit == kPub && kbit == kRsa)
        out.attributes[CKA_MODULUS_BITS] = UlongBytes(ModulusBits(out.attributes[CKA_MODULUS]));
    return CKR_OK;
}

// The object's stored class and key type choose the rule, so an object without a known class gets
// CKR_ATTRIBUTE_TYPE_INVALID for every attribute. Only CKA_LABEL, the two vendor name attributes
// and CKA_ID are changeable in the table, CKA_ID only on certificates and keys; the type check
// comes before the read-only check, and values pass the same tests as in BuildObject.
CK_RV CheckAttributeChange(const StoredObject& object, const CK_ATTRIBUTE& attr) {
    unsigned cbit = ClassBit(object.Ulong(CKA_CLASS, ~0UL));
    unsigned kbit = KeyBit(object.Ulong(CKA_KEY_TYPE, ~0UL));
    const Rule* r = FindRule(attr.type, cbit, kbit);
    if (!r) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!r->changeable) return CKR_ATTRIBUTE_READ_ONLY;
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || (attr.ulValueLen > 0 && !attr.pValue) ||
        !ValueFits(*r, attr.ulValueLen))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

std::string SealContext(const std::string& serial, std::uint64_t object_id) {
    return "tarnel object " + serial + " " + std::to_string(object_id);
}

void SealSecrets(StoredObject& object, const SecretAttributes& secrets,
                 const SecureBuffer& token_key, const std::string& serial) {
    // Cleared first, so an object without secrets ends with no sealed data.
    object.sealed_types.clear();
    object.sealed.clear();
    if (secrets.empty()) return;
    // Plain text: for each component its type, its length and its bytes.
    SecureBuffer plain;
    for (const auto& [type, value] : secrets) {
        // Type and length are copied in native byte order, the layout SealedComponents::Next
        // reads; e.g. a 256-byte CKA_PRIME_1 adds 12 + 256 = 268 bytes, and sealed_types keeps the
        // order of secrets.
        std::uint8_t head[12];
        std::uint64_t t = type;
        std::uint32_t n = static_cast<std::uint32_t>(value.size());
        std::memcpy(head, &t, 8);
        std::memcpy(head + 8, &n, 4);
        plain.append(head, sizeof head);
        plain.append(value.data(), value.size());
        object.sealed_types.push_back(type);
    }
    object.sealed = Seal(token_key, plain.data(), plain.size(), SealContext(serial, object.id));
}

bool SealedComponents::Next() {
    constexpr std::size_t kHead = 12;  // 8-byte type, 4-byte length
    // pos_ never passes the end, so the subtractions cannot wrap. A tail shorter than a header
    // returns false without setting broken_, and Complete then fails because pos_ is short of the
    // end.
    if (broken_ || plain_.size() - pos_ < kHead) return false;
    std::uint64_t t;
    std::uint32_t n;
    std::memcpy(&t, plain_.data() + pos_, 8);
    std::memcpy(&n, plain_.data() + pos_ + 8, 4);
    // Example: 20 bytes of plain text whose header says 8 fit exactly (8 <= 20 - 0 - 12) and move
    // pos_ to 20; a length of 9 sets broken_ and stops all further reads.
    if (n > plain_.size() - pos_ - kHead) {
        broken_ = true;
        return false;
    }
    type_ = static_cast<CK_ATTRIBUTE_TYPE>(t);
    data_ = plain_.data() + pos_ + kHead;
    size_ = n;
    pos_ += kHead + n;
    return true;
}

}  // namespace tarnel::softtoken
