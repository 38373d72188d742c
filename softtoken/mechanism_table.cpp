// The mechanism list of a token.
#include "softtoken/mechanism_table.h"

#include <algorithm>

#include "token/vendor_extensions.h"

namespace tarnel::softtoken {

// Builds the list in a fixed order: RSA entries, then EC entries, then digests, then the two
// vendor entries. Each group appears only when its setting is on, except the digests, which are
// always added. The list is rebuilt from the settings on every call.
std::vector<MechanismEntry> MechanismsOf(const MechanismConfig& m) {
    std::vector<MechanismEntry> out;
    // The token stands in for a USB key and says so (CKF_HW), as the device does.
    const CK_FLAGS ec_flags = CKF_HW | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
    const CK_FLAGS sign = CKF_HW | CKF_SIGN | CKF_VERIFY;
    const CK_FLAGS crypt = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
    if (m.rsa) {
        // The configured range is narrowed to what the operations can handle. For example, with
        // rsa_min_bits 1024 and rsa_max_bits 16384, lo is max(1024, 512) = 1024 and hi is
        // min(16384, 8192) = 8192.
        const CK_ULONG lo = std::max<CK_ULONG>(m.rsa_min_bits, kRsaMinBits);
        const CK_ULONG hi = std::min<CK_ULONG>(m.rsa_max_bits, kRsaMaxBits);
        auto rsa = [&](CK_MECHANISM_TYPE type, CK_FLAGS flags) {
            out.push_back({type, {lo, hi, flags}});
        };
        rsa(CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_HW | CKF_GENERATE_KEY_PAIR);
        rsa(CKM_RSA_PKCS, crypt | sign);
        rsa(CKM_RSA_X_509, crypt | sign);
        rsa(CKM_RSA_PKCS_OAEP, crypt);
        rsa(CKM_RSA_PKCS_PSS, sign);
        for (auto t :
             {CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
              CKM_SHA512_RSA_PKCS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS_PSS,
              CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS})
            rsa(t, sign);
    }
    if (m.ec) {
        // EC is narrowed the same way. With ec_min_bits 0 and ec_max_bits 384, the range becomes
        // 256 to 384.
        const CK_ULONG lo = std::max<CK_ULONG>(m.ec_min_bits, kEcMinBits);
        const CK_ULONG hi = std::min<CK_ULONG>(m.ec_max_bits, kEcMaxBits);
        out.push_back({CKM_EC_KEY_PAIR_GEN, {lo, hi, CKF_GENERATE_KEY_PAIR | ec_flags}});
        for (auto t : {CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA224, CKM_ECDSA_SHA256,
                       CKM_ECDSA_SHA384, CKM_ECDSA_SHA512})
            out.push_back({t, {lo, hi, sign | ec_flags}});
    }
    // Digests take no key, so their size range stays 0 to 0.
    for (auto t : {CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512})
        out.push_back({t, {0, 0, CKF_HW | CKF_DIGEST}});
    // Announced for the initialization dialog's sake; the token offers no function with them.
    if (m.vendor_2b) out.push_back({TARNEL_CKM_VENDOR_2B, {0, 0, 0}});
    if (m.vendor_24) out.push_back({TARNEL_CKM_VENDOR_24, {0, 0, 0}});
    return out;
}

// Returns the first entry of this type whose flags hold every bit of function. A function of 0
// matches any entry of the type. The vendor entries carry no flags, so they can only be found that
// way.
const MechanismEntry* FindMechanism(const std::vector<MechanismEntry>& list, CK_MECHANISM_TYPE type,
                                    CK_FLAGS function) {
    for (const auto& e : list)
        if (e.type == type && (e.info.flags & function) == function) return &e;
    return nullptr;
}

}  // namespace tarnel::softtoken
