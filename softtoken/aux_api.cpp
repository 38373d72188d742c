// The vendor extension table of libTarnelMeridianPKCS11.so (E_GetAuxFunctionList) and its
// entry points.
#include <cstring>
#include <string>

#include "softtoken/entry_guard.h"
#include "token/vendor_extensions.h"

using tarnel::softtoken::Guarded;
using tarnel::softtoken::Module;
using tarnel::softtoken::WithModule;

namespace {

CK_RV InitTokenEx(CK_SLOT_ID slot, const TarnelInitTokenRecord* record) {
    return WithModule([&](Module& m) { return m.VendorInitToken(slot, record); });
}

// The three CK_ULONG arguments are ignored.
CK_RV SetTokenLabel(CK_SLOT_ID slot, CK_ULONG, CK_ULONG, CK_ULONG, const char* label) {
    return WithModule([&](Module& m) -> CK_RV {
        if (!label) return CKR_ARGUMENTS_BAD;
        // The label needs its terminating NUL within the first 64 bytes, so it can hold at most 63
        // characters; strnlen reads no further than 64.
        std::size_t n = strnlen(label, 64);
        if (n == 64) return CKR_ARGUMENTS_BAD;
        return m.SetLabel(slot, std::string(label, n));
    });
}

CK_RV GetPinRetryInfo(CK_SLOT_ID slot, uint8_t* record) {
    return WithModule([&](Module& m) { return m.PinRetryInfo(slot, record); });
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, uint32_t* reserved,
                       void*) {
    return Guarded([&]() -> CK_RV {
        Module& m = Module::Instance();
        // A unique_lock is used because the lock itself is handed to WaitForEvent; initialization
        // is checked while it is held.
        std::unique_lock<std::mutex> lock(m.mu);
        if (!m.initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!slot || !event) return CKR_ARGUMENTS_BAD;
        // reserved is optional and is zeroed when given.
        if (reserved) *reserved = 0;
        return m.WaitForEvent(lock, true, flags, slot, event);
    });
}

// Fills the table positions that have no entry point.
CK_RV Reserved() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV GetTokenTimeout(CK_SLOT_ID slot, uint32_t* timeout_ms) {
    return WithModule([&](Module& m) { return m.TokenTimeout(slot, timeout_ms); });
}

CK_RV GetTokenState(CK_SLOT_ID slot, CK_ULONG selector, uint32_t* value, uint32_t* length) {
    return WithModule([&](Module& m) { return m.TokenState(slot, selector, value, length); });
}

CK_RV GetTokenInfoEx(CK_SLOT_ID slot, uint8_t* record) {
    return WithModule([&](Module& m) { return m.TokenInfoEx(slot, record); });
}

// Positional initializer: the version pair, then entry points in the field order of
// AuxFunctionList, so moving one here changes what a caller finds at that position.
AuxFunctionList kAuxList = {
    {1, 0},   InitTokenEx,     SetTokenLabel, GetPinRetryInfo, WaitForSlotEvent, Reserved,
    Reserved, GetTokenTimeout, GetTokenState, Reserved,        GetTokenInfoEx,
};

}  // namespace

// Returns the address of the one static table, the same pointer on every call.
extern "C" TARNEL_EXPORT CK_RV E_GetAuxFunctionList(AuxFunctionList** list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &kAuxList;
    return CKR_OK;
}
