// Calls into the vendor extension table, with the behaviour chosen for modules that have no such
// table: no extension slot is ever called through a null table. Also the PIN wrappers, which
// convert PINs from the ANSI code page to UTF-8 before they reach the module.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string_view>

#include "token/vendor_extensions.h"

namespace tarnel {

class Pkcs11Module;

// Byte of the retry-counter record for a counter the token's standard flags cannot tell.
inline constexpr std::uint8_t kRetryCountUnknown = 0xFF;

// Retry counters: record[1] = SO PIN tries left, record[3] = user PIN tries left. Without the
// table the token's standard flags are used (final try -> 1, locked -> 0): the call succeeds when
// the flags tell at least one of the two counters, the other then reads kRetryCountUnknown; when
// they tell neither it fails with CKR_FUNCTION_NOT_SUPPORTED.
CK_RV GetPinRetryInfo(const Pkcs11Module& m, CK_SLOT_ID slot,
                      std::uint8_t record[TARNEL_PIN_RETRY_INFO_SIZE]);
// Idle time-out in milliseconds; reads as 0 without the table.
CK_RV GetTokenTimeout(const Pkcs11Module& m, CK_SLOT_ID slot, std::uint32_t* timeout_ms);
// Selector 1: non-zero once the idle time-out elapsed. Reads as 0 without the table.
CK_RV GetTokenState(const Pkcs11Module& m, CK_SLOT_ID slot, std::uint32_t* value);
// Card-system version (offset 72 of the extended record); failure without the table.
CK_RV GetTokenInfoEx(const Pkcs11Module& m, CK_SLOT_ID slot,
                     std::uint8_t record[TARNEL_TOKEN_INFO_EX_SIZE]);
// E_InitToken; CKR_FUNCTION_NOT_SUPPORTED without the table.
CK_RV InitTokenEx(const Pkcs11Module& m, CK_SLOT_ID slot, const TarnelInitTokenRecord* record);
// E_SetTokenLabel with the fixed middle arguments 1, 0, 0; CKR_FUNCTION_NOT_SUPPORTED without
// the table.
CK_RV SetTokenLabel(const AuxFunctionList* extensions, CK_SLOT_ID slot, const char* utf8_label);

// The same calls over explicit table pointers (the slot monitor keeps its own copies). Any of the
// pointers may be null; a call that needs a missing table or function takes the fallback above.
CK_RV GetPinRetryInfo(CK_FUNCTION_LIST* f, const AuxFunctionList* x, CK_SLOT_ID slot,
                      std::uint8_t record[TARNEL_PIN_RETRY_INFO_SIZE]);
CK_RV GetTokenTimeout(const AuxFunctionList* x, CK_SLOT_ID slot, std::uint32_t* timeout_ms);
CK_RV GetTokenState(const AuxFunctionList* x, CK_SLOT_ID slot, std::uint32_t* value);
CK_RV GetTokenInfoEx(const AuxFunctionList* x, CK_SLOT_ID slot,
                     std::uint8_t record[TARNEL_TOKEN_INFO_EX_SIZE]);
// Card-system version from the extended record (version bytes 1, 1); false when unreadable.
bool ReadCardSystemVersion(const AuxFunctionList* x, CK_SLOT_ID slot, std::uint32_t* version);

// PIN wrappers. PINs are byte strings in the ANSI code page; they go ANSI -> UTF-16 -> UTF-8 and
// the UTF-8 length is passed. An empty PIN is a null pointer with length 0. A conversion failure
// sends nothing and returns CKR_ARGUMENTS_BAD.
CK_RV LoginWithPin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_USER_TYPE user,
                   std::string_view ansi_pin);  // CKR_USER_ALREADY_LOGGED_IN counts as 0
CK_RV SetPin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::string_view ansi_old,
             std::string_view ansi_new);
CK_RV InitPin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::string_view ansi_pin);

}  // namespace tarnel
