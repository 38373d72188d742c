// Readable names of PKCS#11 result codes, for failure reasons shown under a message.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

namespace tarnel {

// "CKR_NAME (0x...)" for known codes, "0x..." otherwise.
std::string CkRvText(CK_RV rv);

}  // namespace tarnel
