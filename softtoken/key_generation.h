// Key pair generation: RSA and EC key pairs made by OpenSSL, turned into a public and a private
// key object from the caller's two templates with the defaults and computed attributes PKCS#11
// gives generated keys.
#pragma once

#include <p11-kit/pkcs11.h>

#include "softtoken/object_rules.h"
#include "softtoken/token_model.h"

namespace tarnel::softtoken {

struct GeneratedKeyPair {
    StoredObject public_key;
    StoredObject private_key;
    SecretAttributes secrets;  // of the private key
};

// CKR_MECHANISM_INVALID for a mechanism the token does not offer, CKR_TEMPLATE_INCOMPLETE,
// CKR_TEMPLATE_INCONSISTENT, CKR_ATTRIBUTE_VALUE_INVALID, CKR_KEY_SIZE_RANGE or
// CKR_CURVE_NOT_SUPPORTED for templates the standard refuses. An RSA key pair comes from the
// first of `searches` generations run at once (the others on threads of their own, stopped and
// joined before the return); 1 keeps generation on the calling thread.
CK_RV GenerateKeyPairObjects(const CK_MECHANISM& mechanism, const CK_ATTRIBUTE* public_template,
                             CK_ULONG public_count, const CK_ATTRIBUTE* private_template,
                             CK_ULONG private_count, const MechanismConfig& config,
                             unsigned searches, GeneratedKeyPair& out);

}  // namespace tarnel::softtoken
