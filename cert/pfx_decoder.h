// Decoding a PKCS#12 (PFX) bundle with OpenSSL: its certificates in bag order, each with the
// private key the bundle holds for it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cert/openssl_ptr.h"

namespace tarnel {

struct PfxEntry {
    X509Ptr certificate;
    EvpPkeyPtr key;  // null when the bundle holds no private key for this certificate
};

// Loads OpenSSL's "default" provider and, when installed, its "legacy" provider, so that bundles
// encrypted with RC2, RC4 or DES open. Safe to call many times and from several threads.
void LoadPfxProviders();

// Decodes a bundle. An empty password tries no password at all and then the empty string.
// Returns CKR_OK; CKR_ARGUMENTS_BAD for null data or password; CKR_FUNCTION_FAILED when the data
// is not a PFX; CKR_PIN_INCORRECT when no password candidate opens it; CKR_DATA_INVALID when it
// opens but its contents do not decode.
CK_RV DecodePfx(const std::uint8_t* data, std::size_t length, const char* password,
                std::size_t password_length, std::vector<PfxEntry>* entries);

}  // namespace tarnel
