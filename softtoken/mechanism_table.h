// The mechanisms a token offers, with their key size ranges and the functions each serves. The
// list follows what the token's operations implement, narrowed by the token's own settings.
#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

#include "softtoken/token_model.h"

namespace tarnel::softtoken {

struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
};

// Smallest and largest RSA modulus and EC field the operations handle at all.
constexpr CK_ULONG kRsaMinBits = 512;
constexpr CK_ULONG kRsaMaxBits = 8192;
constexpr CK_ULONG kEcMinBits = 256;
constexpr CK_ULONG kEcMaxBits = 521;

std::vector<MechanismEntry> MechanismsOf(const MechanismConfig& m);
// The entry of a mechanism the token offers for this function (a CKF_* flag), or null.
const MechanismEntry* FindMechanism(const std::vector<MechanismEntry>& list, CK_MECHANISM_TYPE type,
                                    CK_FLAGS function);

}  // namespace tarnel::softtoken
