// Writing a key pair as standard PKCS#11 objects with C_CreateObject, for modules without the
// key-container provider entry points and for keys that are not RSA (EC P-256/P-384/P-521): a
// private key (sensitive, not extractable, every component), and the public key, both with the
// given identifier, label, subject and container name.
#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel {

struct KeyObjectNames {
    std::vector<std::uint8_t> id;         // CKA_ID
    std::string label;                    // CKA_LABEL, UTF-8
    std::vector<std::uint8_t> subject;    // CKA_SUBJECT (DER), may be empty
    std::vector<std::uint8_t> container;  // CKA_CONTAINER_NAME with its zero byte; empty = none
    std::uint32_t key_spec = 1;           // 1 key exchange (decrypt and sign), 2 signature only
};

// Creates the private key and then the public key object. On success the two handles are
// appended to created. *container_accepted starts true; when the module refuses the vendor
// container attribute (CKR_ATTRIBUTE_TYPE_INVALID) the objects are written without it and the
// flag is cleared, so that later objects leave it out as well. A failure destroys what this call
// created and returns the module's CK_RV (CKR_KEY_TYPE_INCONSISTENT for a key type or curve
// that cannot be written).
CK_RV CreateKeyPairObjects(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                           const EVP_PKEY* key, const KeyObjectNames& names,
                           bool* container_accepted, std::vector<CK_OBJECT_HANDLE>* created);

// C_CreateObject with the template; when the module refuses an attribute of the given type with
// CKR_ATTRIBUTE_TYPE_INVALID, once more without it (and *accepted is cleared).
CK_RV CreateObjectDroppingAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                    std::vector<CK_ATTRIBUTE> templ, CK_ATTRIBUTE_TYPE optional,
                                    bool* accepted, CK_OBJECT_HANDLE* object);

}  // namespace tarnel
