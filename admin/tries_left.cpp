// Reading the PIN tries left.
#include "admin/tries_left.h"

#include <cstdint>

#include "token/pkcs11_module.h"
#include "token/vendor_calls.h"

namespace tarnel {

// Record byte 1 holds the SO counter and byte 3 the user counter.
TriesLeft ReadTriesLeft(const Pkcs11Module& module, CK_SLOT_ID slot, bool so, CK_RV login_result) {
    std::uint8_t record[TARNEL_PIN_RETRY_INFO_SIZE] = {};
    const bool vendor = module.extensions && module.extensions->E_GetPinRetryInfo;
    // Without the vendor call, a CKR_PIN_LOCKED answer alone proves that no tries are left, so
    // nothing is read.
    if (!vendor && login_result == CKR_PIN_LOCKED) return {TriesLeft::State::kKnown, 0};
    const CK_RV rv = GetPinRetryInfo(module, slot, record);
    if (rv != CKR_OK) {
        // A failed read means unreadable only where the vendor call exists; for other modules the
        // count is simply unknown.
        return {vendor ? TriesLeft::State::kUnreadable : TriesLeft::State::kUnknown, 0};
    }
    const std::uint8_t n = record[so ? 1 : 3];
    // The sentinel value marks a counter that the token does not report.
    if (n == kRetryCountUnknown) return {TriesLeft::State::kUnknown, 0};
    return {TriesLeft::State::kKnown, n};
}

}  // namespace tarnel
