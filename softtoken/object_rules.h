// Which attributes each object class has, which are required, computed, secret or changeable,
// and their defaults: one table that object creation, attribute reads and attribute changes share.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "softtoken/token_model.h"
#include "token/secure_buffer.h"

namespace tarnel::softtoken {

// Secret key components separated from the public attributes at creation, to be sealed.
using SecretAttributes = std::vector<std::pair<CK_ATTRIBUTE_TYPE, SecureBuffer>>;

// Builds a token object from a creation template: checks types, lengths and required
// attributes, fills defaults, derives the certificate's subject, issuer and serial number and
// an RSA key's modulus size, and moves secret key components into `secrets`.
CK_RV BuildObject(const CK_ATTRIBUTE* attrs, CK_ULONG count, StoredObject& out,
                  SecretAttributes& secrets);

// May this attribute be changed on an existing object (label, ID, vendor names)?
// CKR_OK, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID or CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV CheckAttributeChange(const StoredObject& object, const CK_ATTRIBUTE& attr);

// Seals the secret components under the token key, bound to the token and object id.
void SealSecrets(StoredObject& object, const SecretAttributes& secrets,
                 const SecureBuffer& token_key, const std::string& serial);
// Associated data that binds sealed values to their token and object.
std::string SealContext(const std::string& serial, std::uint64_t object_id);

// Reads the plain text SealSecrets writes, one component after the other: per component its
// 8-byte type, 4-byte length and bytes. A component points into the plain text, so its value is
// not copied out of the locked buffer (which must outlive the reader).
class SealedComponents {
public:
    explicit SealedComponents(const SecureBuffer& plain) : plain_(plain) {}
    // Moves to the next component. False at the end of the plain text, at a header cut short or
    // at a length that runs past the end; Complete() tells these apart.
    bool Next();
    CK_ATTRIBUTE_TYPE type() const { return type_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Every byte was read as whole components: no header cut short, no length past the end.
    bool Complete() const { return !broken_ && pos_ == plain_.size(); }

private:
    const SecureBuffer& plain_;
    std::size_t pos_ = 0;
    bool broken_ = false;
    CK_ATTRIBUTE_TYPE type_ = 0;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Object classes the token stores.
bool IsSupportedClass(CK_OBJECT_CLASS cls);

}  // namespace tarnel::softtoken
