// Vendor extension calls with their fallbacks for modules without the table, and the PIN
// wrappers.
#include "token/vendor_calls.h"

#include <cstring>

#include "token/pin_encoding.h"
#include "token/pkcs11_module.h"

namespace tarnel {

namespace {

// A PIN as the module receives it: a null pointer for an empty PIN.
CK_UTF8CHAR* PinPointer(SecureBuffer& utf8) {
    // An empty buffer is passed as a null pointer, so the module never sees a pointer to zero
    // bytes; the length passed beside it is then 0.
    return utf8.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(utf8.data());
}

}  // namespace

CK_RV GetPinRetryInfo(CK_FUNCTION_LIST* f, const AuxFunctionList* x, CK_SLOT_ID slot,
                      std::uint8_t record[TARNEL_PIN_RETRY_INFO_SIZE]) {
    // A null record is rejected before any table is consulted, so neither path below writes
    // through it.
    if (!record) return CKR_ARGUMENTS_BAD;
    // With the vendor function present, its result is returned as is; the flag fallback below is
    // not tried even when the vendor call fails.
    if (x && x->E_GetPinRetryInfo) return x->E_GetPinRetryInfo(slot, record);
    if (!f || !f->C_GetTokenInfo) return CKR_FUNCTION_NOT_SUPPORTED;

    // Zero-initialised, so a field the module leaves unset reads as clear flags rather than
    // garbage.
    CK_TOKEN_INFO info{};
    const CK_RV rv = f->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) return rv;
    // Locked is tested before final try, so a token flagging both reads 0. Returns whether the
    // flags told this counter.
    auto from_flags = [&](CK_FLAGS locked, CK_FLAGS final_try, std::uint8_t* out) {
        if (info.flags & locked) {
            *out = 0;
        } else if (info.flags & final_try) {
            *out = 1;
        } else {
            *out = kRetryCountUnknown;
            return false;
        }
        return true;
    };
    // Both counters are filled in separate statements, so the user byte is written even when the
    // SO flags tell nothing. Example: only CKF_USER_PIN_FINAL_TRY set gives record[1] = 0xFF,
    // record[3] = 1 and CKR_OK. Bytes 0, 2 and 4-7 are left as the caller had them.
    const bool so_known = from_flags(CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY, &record[1]);
    const bool user_known = from_flags(CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY, &record[3]);
    return so_known || user_known ? CKR_OK : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV GetTokenTimeout(const AuxFunctionList* x, CK_SLOT_ID slot, std::uint32_t* timeout_ms) {
    if (!timeout_ms) return CKR_ARGUMENTS_BAD;
    // Without the vendor function the time-out reads as 0 (none) and the call still succeeds, so
    // callers need no separate check for a missing table.
    if (x && x->E_GetTokenTimeout) return x->E_GetTokenTimeout(slot, timeout_ms);
    *timeout_ms = 0;
    return CKR_OK;
}

CK_RV GetTokenState(const AuxFunctionList* x, CK_SLOT_ID slot, std::uint32_t* value) {
    if (!value) return CKR_ARGUMENTS_BAD;
    if (x && x->E_GetTokenState) {
        // In/out length: the module is told the output holds 4 bytes.
        std::uint32_t length = sizeof(std::uint32_t);
        return x->E_GetTokenState(slot, TARNEL_TOKEN_STATE_TIMED_OUT, value, &length);
    }
    *value = 0;
    return CKR_OK;
}

CK_RV GetTokenInfoEx(const AuxFunctionList* x, CK_SLOT_ID slot,
                     std::uint8_t record[TARNEL_TOKEN_INFO_EX_SIZE]) {
    if (!record) return CKR_ARGUMENTS_BAD;
    // No fallback exists here: a missing table or function is a failure, unlike the time-out and
    // state readers.
    if (!x || !x->E_GetTokenInfoEx) return CKR_FUNCTION_NOT_SUPPORTED;
    return x->E_GetTokenInfoEx(slot, record);
}

bool ReadCardSystemVersion(const AuxFunctionList* x, CK_SLOT_ID slot, std::uint32_t* version) {
    std::uint8_t record[TARNEL_TOKEN_INFO_EX_SIZE] = {};
    // The two version bytes are set before the call; the rest of the record stays zero.
    record[0] = 1;
    record[1] = 1;
    if (GetTokenInfoEx(x, slot, record) != CKR_OK) return false;
    // Copied in the host's byte order; on failure `version` is left untouched.
    std::memcpy(version, record + TARNEL_TOKEN_INFO_EX_CARD_VERSION_OFFSET, sizeof *version);
    return true;
}

CK_RV GetPinRetryInfo(const Pkcs11Module& m, CK_SLOT_ID slot,
                      std::uint8_t record[TARNEL_PIN_RETRY_INFO_SIZE]) {
    return GetPinRetryInfo(m.functions, m.extensions, slot, record);
}

CK_RV GetTokenTimeout(const Pkcs11Module& m, CK_SLOT_ID slot, std::uint32_t* timeout_ms) {
    return GetTokenTimeout(m.extensions, slot, timeout_ms);
}

CK_RV GetTokenState(const Pkcs11Module& m, CK_SLOT_ID slot, std::uint32_t* value) {
    return GetTokenState(m.extensions, slot, value);
}

CK_RV GetTokenInfoEx(const Pkcs11Module& m, CK_SLOT_ID slot,
                     std::uint8_t record[TARNEL_TOKEN_INFO_EX_SIZE]) {
    return GetTokenInfoEx(m.extensions, slot, record);
}

CK_RV InitTokenEx(const Pkcs11Module& m, CK_SLOT_ID slot, const TarnelInitTokenRecord* record) {
    // The table is checked before the record, so a missing table reports
    // CKR_FUNCTION_NOT_SUPPORTED even for a null record.
    if (!m.extensions || !m.extensions->E_InitToken) return CKR_FUNCTION_NOT_SUPPORTED;
    if (!record) return CKR_ARGUMENTS_BAD;
    return m.extensions->E_InitToken(slot, record);
}

CK_RV SetTokenLabel(const AuxFunctionList* extensions, CK_SLOT_ID slot, const char* utf8_label) {
    if (!extensions || !extensions->E_SetTokenLabel) return CKR_FUNCTION_NOT_SUPPORTED;
    if (!utf8_label) return CKR_ARGUMENTS_BAD;
    return extensions->E_SetTokenLabel(slot, 1, 0, 0, utf8_label);
}

CK_RV LoginWithPin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_USER_TYPE user,
                   std::string_view ansi_pin) {
    if (!f || !f->C_Login) return CKR_FUNCTION_NOT_SUPPORTED;
    auto pin = AnsiPinToUtf8(ansi_pin);
    if (!pin) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = f->C_Login(session, user, PinPointer(*pin), pin->size());
    // A session already logged in counts as success, so a repeated login does not surface as an
    // error.
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_RV SetPin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::string_view ansi_old,
             std::string_view ansi_new) {
    if (!f || !f->C_SetPIN) return CKR_FUNCTION_NOT_SUPPORTED;
    auto old_pin = AnsiPinToUtf8(ansi_old);
    auto new_pin = AnsiPinToUtf8(ansi_new);
    // Both PINs are converted before the module is called, so a failure in either sends neither.
    if (!old_pin || !new_pin) return CKR_ARGUMENTS_BAD;
    return f->C_SetPIN(session, PinPointer(*old_pin), old_pin->size(), PinPointer(*new_pin),
                       new_pin->size());
}

CK_RV InitPin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::string_view ansi_pin) {
    if (!f || !f->C_InitPIN) return CKR_FUNCTION_NOT_SUPPORTED;
    auto pin = AnsiPinToUtf8(ansi_pin);
    if (!pin) return CKR_ARGUMENTS_BAD;
    return f->C_InitPIN(session, PinPointer(*pin), pin->size());
}

}  // namespace tarnel
