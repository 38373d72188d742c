// Examining a key container for a single-certificate import.
#include "cert/container_probe.h"

#include "cert/cert_inspection.h"
#include "cert/pem_decoder.h"
#include "token/pkcs11_guards.h"
#include "token/vendor_extensions.h"

namespace tarnel {

CK_RV ContainerProbe::Init(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_FUNCTION_LIST* functions,
                           const std::uint8_t* file, std::size_t length, const char* name,
                           std::size_t name_length) {
    *this = ContainerProbe();
    if (!file || length == 0) return CKR_ARGUMENTS_BAD;
    slot_ = slot;
    session_ = session;
    functions_ = functions;
    // A leading 0x30, the DER SEQUENCE tag, marks binary DER. Anything else is decoded as PEM or
    // bare base64.
    if (file[0] == 0x30) {
        certificate_.assign(file, file + length);
    } else {
        // Base64 yields at most three bytes per four characters, so 1000 input bytes get a
        // 751-byte buffer, which is then trimmed to the decoded size.
        std::vector<std::uint8_t> decoded(length * 3 / 4 + 1);
        const long n = DecodePemOrBase64(reinterpret_cast<const char*>(file), length,
                                         decoded.data(), decoded.size());
        if (n <= 0) return CKR_DATA_INVALID;
        decoded.resize(static_cast<std::size_t>(n));
        certificate_ = std::move(decoded);
    }
    std::size_t n = 0;
    // GetRsaModulus is called first with a null buffer to learn the modulus size, then again to
    // fill it. Any failure of either call is reported as CKR_DATA_INVALID.
    if (GetRsaModulus(certificate_.data(), certificate_.size(), nullptr, &n) != CKR_OK)
        return CKR_DATA_INVALID;
    modulus_.resize(n);
    if (GetRsaModulus(certificate_.data(), certificate_.size(), modulus_.data(), &n) != CKR_OK)
        return CKR_DATA_INVALID;
    // A name of length 0 or 1 leaves name_ empty, which Examine treats as an absent container.
    if (name && name_length > 1) name_.assign(name, name + name_length);
    initialized_ = true;
    return CKR_OK;
}

CK_RV ContainerProbe::ExamineClass(CK_OBJECT_CLASS cls, Group* group) {
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {TARNEL_CKA_CONTAINER_NAME, name_.data(), name_.size()}};
    {
        ObjectSearch search(functions_, session_, templ);
        if (search.result() != CKR_OK) return search.result();
        // At most kMaxObjects handles are taken. Reaching that cap sets too_many_ and skips
        // matching, since the container may hold more objects than were seen.
        group->handles = search.Take(kMaxObjects);
        if (search.result() != CKR_OK) return search.result();
    }
    if (group->handles.size() >= kMaxObjects) {
        too_many_ = true;
        return CKR_OK;
    }
    // The scan stops at the first object whose modulus equals the imported certificate's. A
    // modulus of another length is skipped without being copied.
    for (std::size_t i = 0; i < group->handles.size() && group->match < 0; ++i) {
        std::vector<std::uint8_t> value;
        if (cls == CKO_CERTIFICATE) {
            const CK_RV rv =
                ReadAttribute(functions_, session_, group->handles[i], CKA_VALUE, &value);
            if (rv != CKR_OK) return rv;
            std::size_t n = 0;
            if (GetRsaModulus(value.data(), value.size(), nullptr, &n) != CKR_OK ||
                n != modulus_.size()) {
                continue;
            }
            std::vector<std::uint8_t> modulus(n);
            if (GetRsaModulus(value.data(), value.size(), modulus.data(), &n) == CKR_OK &&
                modulus == modulus_) {
                group->match = static_cast<int>(i);
            }
        } else {
            // Values of another length are not read.
            CK_ATTRIBUTE a{CKA_MODULUS, nullptr, 0};
            // A null value pointer asks only for the length. A key without the attribute, or with
            // it sensitive, is skipped; any other error ends the examination.
            CK_RV rv = functions_->C_GetAttributeValue(session_, group->handles[i], &a, 1);
            if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) continue;
            if (rv != CKR_OK) return rv;
            if (a.ulValueLen != modulus_.size()) continue;
            rv = ReadAttribute(functions_, session_, group->handles[i], CKA_MODULUS, &value);
            if (rv != CKR_OK) return rv;
            if (value == modulus_) group->match = static_cast<int>(i);
        }
    }
    return CKR_OK;
}

CK_RV ContainerProbe::Examine() {
    if (!initialized_ || !slot_ || !session_ || !functions_ || certificate_.empty() ||
        modulus_.empty()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Every run resets the results, so a second Examine reflects the token's current state.
    absent_ = true;
    too_many_ = false;
    certificates_ = public_keys_ = private_keys_ = Group();
    examined_ = true;
    if (name_.empty()) return CKR_OK;
    {
        CK_ATTRIBUTE templ[] = {{TARNEL_CKA_CONTAINER_NAME, name_.data(), name_.size()}};
        ObjectSearch search(functions_, session_, templ);
        if (search.result() != CKR_OK) return search.result();
        CK_OBJECT_HANDLE h = 0;
        // If no object carries the container name, absent_ stays true. A search error is returned
        // to the caller.
        if (!search.Next(&h)) return search.result() == CKR_OK ? CKR_OK : search.result();
    }
    absent_ = false;
    for (auto [cls, group] :
         {std::pair{CKO_CERTIFICATE, &certificates_}, std::pair{CKO_PUBLIC_KEY, &public_keys_},
          std::pair{CKO_PRIVATE_KEY, &private_keys_}}) {
        const CK_RV rv = ExamineClass(cls, group);
        if (rv != CKR_OK) return rv;
        // A class that reaches the cap stops the examination, and CanPlace and FindFullMatch then
        // both refuse.
        if (too_many_) return CKR_OK;
    }
    return CKR_OK;
}

bool ContainerProbe::CanPlace(CK_OBJECT_HANDLE* public_key) const {
    if (public_key) *public_key = 0;
    if (!examined_) return false;
    // Placement is allowed into an absent or empty container. It is also allowed beside a matching
    // key pair that has no certificate yet, and then that public key's handle is handed back. Any
    // other content refuses, including a matching certificate.
    if (absent_) return true;
    if (too_many_) return false;
    if (certificates_.handles.empty() && public_keys_.handles.empty() &&
        private_keys_.handles.empty()) {
        return true;
    }
    if (public_keys_.match >= 0 && private_keys_.match >= 0 && certificates_.match < 0) {
        if (public_key) *public_key = public_keys_.handles[public_keys_.match];
        return true;
    }
    return false;
}

bool ContainerProbe::FindFullMatch(CK_OBJECT_HANDLE* certificate) const {
    if (!examined_ || absent_ || too_many_) return false;
    // The certificate handle is returned only when all three classes hold an object with the same
    // modulus.
    if (certificates_.match < 0 || public_keys_.match < 0 || private_keys_.match < 0) return false;
    if (certificate) *certificate = certificates_.handles[certificates_.match];
    return true;
}

}  // namespace tarnel
