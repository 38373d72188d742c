// Key pairs as PKCS#11 objects.
#include "cert/key_object_writer.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>

#include "cert/openssl_ptr.h"
#include "token/secure_buffer.h"
#include "token/vendor_extensions.h"

namespace tarnel {

namespace {

// These have static storage so that the pointers BoolAttr puts in templates stay valid. They are
// not const because CK_ATTRIBUTE holds a plain void pointer.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// Attribute values that must outlive the template: numbers of the key, held in wiped memory.
struct Values {
    // The templates point into these buffers, so each Values object must outlive C_CreateObject.
    // The builders size the vectors before they take any pointer into them.
    std::vector<SecureBuffer> secrets;
    // Used only for EC: index 0 holds the curve identifier DER and index 1 the wrapped point.
    std::vector<std::vector<std::uint8_t>> plain;
    // The class and key type sit in fields because CKA_CLASS and CKA_KEY_TYPE need addresses that
    // stay valid as long as the template does.
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    CK_KEY_TYPE key_type = CKK_RSA;
};

// The const_cast is needed only because CK_ATTRIBUTE has a non-const pValue; length is narrowed to
// CK_ULONG.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
    return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

CK_ATTRIBUTE BoolAttr(CK_ATTRIBUTE_TYPE type, bool value) {
    return {type, value ? &kTrue : &kFalse, sizeof(CK_BBOOL)};
}

// A big-endian number parameter of the key, into wiped memory; false when absent.
bool Number(const EVP_PKEY* key, const char* name, std::size_t pad, SecureBuffer* out) {
    // An absent parameter clears the error queue and gives false. For RSA this happens for a
    // public-only key, which has no d.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        ERR_clear_error();
        return false;
    }
    BignumPtr bn(raw);
    // Zeros are added on the left up to pad bytes, and longer numbers keep their full length: a
    // P-521 scalar with pad 66 is always 66 bytes, and pad 0 gives the shortest form.
    const std::size_t n =
        std::max<std::size_t>(pad, static_cast<std::size_t>(BN_num_bytes(bn.get())));
    out->resize(n);
    return BN_bn2binpad(bn.get(), out->data(), static_cast<int>(n)) == static_cast<int>(n);
}

// Both objects are stored on the token. The label and id are always present, even with length
// zero, while the subject and the container name are added only when they are non-empty.
void AddCommon(std::vector<CK_ATTRIBUTE>* t, const KeyObjectNames& names) {
    t->push_back(BoolAttr(CKA_TOKEN, true));
    t->push_back(Attr(CKA_LABEL, names.label.data(), names.label.size()));
    t->push_back(Attr(CKA_ID, names.id.data(), names.id.size()));
    if (!names.subject.empty())
        t->push_back(Attr(CKA_SUBJECT, names.subject.data(), names.subject.size()));
    if (!names.container.empty())
        t->push_back(
            Attr(TARNEL_CKA_CONTAINER_NAME, names.container.data(), names.container.size()));
}

// Any missing number gives false, which the caller turns into CKR_KEY_TYPE_INCONSISTENT.
bool BuildRsa(const EVP_PKEY* key, const KeyObjectNames& names, Values* v,
              std::vector<CK_ATTRIBUTE>* priv, std::vector<CK_ATTRIBUTE>* pub) {
    v->key_type = CKK_RSA;
    const struct {
        CK_ATTRIBUTE_TYPE type;
        const char* name;
        bool is_public;
    } numbers[] = {
        {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N, true},
        {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E, true},
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D, false},
        {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1, false},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2, false},
        {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1, false},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2, false},
        {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, false},
    };
    // Sized before the loop, so the data pointers taken further down stay valid.
    v->secrets.resize(std::size(numbers));
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        if (!Number(key, numbers[i].name, 0, &v->secrets[i])) return false;
    }
    // Only key_spec 2 means signature only; any other value, 0 included, enables decrypt, unwrap,
    // encrypt and wrap.
    const bool exchange = names.key_spec != 2;
    *priv = {Attr(CKA_CLASS, &v->private_class, sizeof v->private_class),
             Attr(CKA_KEY_TYPE, &v->key_type, sizeof v->key_type),
             BoolAttr(CKA_PRIVATE, true),
             BoolAttr(CKA_SENSITIVE, true),
             BoolAttr(CKA_EXTRACTABLE, false),
             BoolAttr(CKA_SIGN, true),
             BoolAttr(CKA_DECRYPT, exchange),
             BoolAttr(CKA_UNWRAP, exchange)};
    *pub = {Attr(CKA_CLASS, &v->public_class, sizeof v->public_class),
            Attr(CKA_KEY_TYPE, &v->key_type, sizeof v->key_type),
            BoolAttr(CKA_PRIVATE, false),
            BoolAttr(CKA_VERIFY, true),
            BoolAttr(CKA_ENCRYPT, exchange),
            BoolAttr(CKA_WRAP, exchange)};
    // One attribute goes to both templates: the public key gets only the modulus and the public
    // exponent, and it points at the same buffer as the private key.
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        const CK_ATTRIBUTE a = Attr(numbers[i].type, v->secrets[i].data(), v->secrets[i].size());
        priv->push_back(a);
        if (numbers[i].is_public) pub->push_back(a);
    }
    return true;
}

bool BuildEc(const EVP_PKEY* key, const KeyObjectNames& names, Values* v,
             std::vector<CK_ATTRIBUTE>* priv, std::vector<CK_ATTRIBUTE>* pub) {
    v->key_type = CKK_EC;
    // Only the three curves named below are accepted. The name is looked up first as an OpenSSL
    // short name and then as a NIST name such as "P-256".
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    int nid = OBJ_sn2nid(group);
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    if (nid != NID_X9_62_prime256v1 && nid != NID_secp384r1 && nid != NID_secp521r1) return false;
    // CKA_EC_PARAMS: the DER of the curve's object identifier.
    unsigned char* oid = nullptr;
    // With *pp null, i2d allocates the output. It is copied into plain and then freed.
    const int oid_length = i2d_ASN1_OBJECT(OBJ_nid2obj(nid), &oid);
    if (oid_length <= 0) return false;
    v->plain.emplace_back(oid, oid + oid_length);
    OPENSSL_free(oid);

    // CKA_EC_POINT: the uncompressed point wrapped in an OCTET STRING.
    std::size_t point_length = 0;
    // The first call asks only for the length; the second fills a buffer of that size.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &point_length) != 1) {
        ERR_clear_error();
        return false;
    }
    std::vector<std::uint8_t> point(point_length);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &point_length) != 1) {
        ERR_clear_error();
        return false;
    }
    // CKA_EC_POINT holds the point as a DER OCTET STRING, so a 65-byte P-256 point becomes 67
    // bytes with its two header bytes.
    OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> octets(ASN1_OCTET_STRING_new());
    unsigned char* wrapped = nullptr;
    int wrapped_length = 0;
    if (!octets ||
        ASN1_OCTET_STRING_set(octets.get(), point.data(), static_cast<int>(point_length)) != 1 ||
        (wrapped_length = i2d_ASN1_OCTET_STRING(octets.get(), &wrapped)) <= 0) {
        return false;
    }
    v->plain.emplace_back(wrapped, wrapped + wrapped_length);
    OPENSSL_free(wrapped);

    // The scalar is padded to the full field size: 256 bits gives 32 bytes and 521 bits gives 66.
    const int bits = EVP_PKEY_get_bits(key);
    v->secrets.resize(1);
    if (!Number(key, OSSL_PKEY_PARAM_PRIV_KEY, static_cast<std::size_t>((bits + 7) / 8),
                &v->secrets[0])) {
        return false;
    }
    // These references are taken after both emplace_back calls, so no later growth of plain can
    // invalidate them.
    const auto& params = v->plain[0];
    const auto& ec_point = v->plain[1];
    *priv = {Attr(CKA_CLASS, &v->private_class, sizeof v->private_class),
             Attr(CKA_KEY_TYPE, &v->key_type, sizeof v->key_type),
             BoolAttr(CKA_PRIVATE, true),
             BoolAttr(CKA_SENSITIVE, true),
             BoolAttr(CKA_EXTRACTABLE, false),
             BoolAttr(CKA_SIGN, true),
             BoolAttr(CKA_DERIVE, names.key_spec != 2),
             Attr(CKA_EC_PARAMS, params.data(), params.size()),
             Attr(CKA_VALUE, v->secrets[0].data(), v->secrets[0].size())};
    *pub = {Attr(CKA_CLASS, &v->public_class, sizeof v->public_class),
            Attr(CKA_KEY_TYPE, &v->key_type, sizeof v->key_type),
            BoolAttr(CKA_PRIVATE, false),
            BoolAttr(CKA_VERIFY, true),
            Attr(CKA_EC_PARAMS, params.data(), params.size()),
            Attr(CKA_EC_POINT, ec_point.data(), ec_point.size())};
    return true;
}

}  // namespace

CK_RV CreateObjectDroppingAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                    std::vector<CK_ATTRIBUTE> templ, CK_ATTRIBUTE_TYPE optional,
                                    bool* accepted, CK_OBJECT_HANDLE* object) {
    // templ is a copy, so erasing the attribute never changes the caller's template.
    auto drop = [&] {
        std::erase_if(templ, [&](const CK_ATTRIBUTE& a) { return a.type == optional; });
    };
    // Once the module has refused the attribute, later calls leave it out up front and do not try
    // again.
    if (!*accepted) drop();
    CK_RV rv = functions->C_CreateObject(session, templ.data(), static_cast<CK_ULONG>(templ.size()),
                                         object);
    // had is measured after any drop up front, so there is at most one retry, and only when the
    // attribute was really sent. Errors other than CKR_ATTRIBUTE_TYPE_INVALID are returned
    // unchanged.
    const bool had = std::any_of(templ.begin(), templ.end(),
                                 [&](const CK_ATTRIBUTE& a) { return a.type == optional; });
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID && had) {
        *accepted = false;
        drop();
        rv = functions->C_CreateObject(session, templ.data(), static_cast<CK_ULONG>(templ.size()),
                                       object);
    }
    return rv;
}

CK_RV CreateKeyPairObjects(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                           const EVP_PKEY* key, const KeyObjectNames& names,
                           bool* container_accepted, std::vector<CK_OBJECT_HANDLE>* created) {
    if (!functions || !key || !container_accepted || !created) return CKR_ARGUMENTS_BAD;
    Values values;
    std::vector<CK_ATTRIBUTE> priv;
    std::vector<CK_ATTRIBUTE> pub;
    const int type = EVP_PKEY_get_base_id(key);
    // Any base type other than RSA or EC, RSA-PSS included, fails the build.
    const bool built = type == EVP_PKEY_RSA  ? BuildRsa(key, names, &values, &priv, &pub)
                       : type == EVP_PKEY_EC ? BuildEc(key, names, &values, &priv, &pub)
                                             : false;
    if (!built) return CKR_KEY_TYPE_INCONSISTENT;
    // The names are added after the key's own attributes so that both templates carry the same id,
    // label, subject and container.
    AddCommon(&priv, names);
    AddCommon(&pub, names);

    CK_OBJECT_HANDLE private_key = 0;
    // The private key comes first. If it is refused the container attribute, the shared flag means
    // the public key is written without it from the start.
    CK_RV rv = CreateObjectDroppingAttribute(functions, session, priv, TARNEL_CKA_CONTAINER_NAME,
                                             container_accepted, &private_key);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE public_key = 0;
    rv = CreateObjectDroppingAttribute(functions, session, pub, TARNEL_CKA_CONTAINER_NAME,
                                       container_accepted, &public_key);
    if (rv != CKR_OK) {
        (void)functions->C_DestroyObject(session, private_key);
        return rv;
    }
    // Handles are appended only after both objects exist, so on failure created stays unchanged.
    created->push_back(private_key);
    created->push_back(public_key);
    return CKR_OK;
}

}  // namespace tarnel
