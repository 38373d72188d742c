// Names of the PKCS#11 result codes a module is likely to return while it is bound.
#include "token/ck_rv_text.h"

#include <cstdio>

namespace tarnel {

namespace {

// Maps a result code to the spelling of its constant. Codes not listed here fall to the default,
// and CkRvText then shows only the number. Naming another code only needs one more case.
const char* KnownName(CK_RV rv) {
    switch (rv) {
        case CKR_OK:
            return "CKR_OK";
        case CKR_CANCEL:
            return "CKR_CANCEL";
        case CKR_HOST_MEMORY:
            return "CKR_HOST_MEMORY";
        case CKR_SLOT_ID_INVALID:
            return "CKR_SLOT_ID_INVALID";
        case CKR_GENERAL_ERROR:
            return "CKR_GENERAL_ERROR";
        case CKR_FUNCTION_FAILED:
            return "CKR_FUNCTION_FAILED";
        case CKR_ARGUMENTS_BAD:
            return "CKR_ARGUMENTS_BAD";
        case CKR_NO_EVENT:
            return "CKR_NO_EVENT";
        case CKR_CANT_LOCK:
            return "CKR_CANT_LOCK";
        case CKR_DEVICE_ERROR:
            return "CKR_DEVICE_ERROR";
        case CKR_DEVICE_MEMORY:
            return "CKR_DEVICE_MEMORY";
        case CKR_DEVICE_REMOVED:
            return "CKR_DEVICE_REMOVED";
        case CKR_FUNCTION_NOT_SUPPORTED:
            return "CKR_FUNCTION_NOT_SUPPORTED";
        case CKR_PIN_INCORRECT:
            return "CKR_PIN_INCORRECT";
        case CKR_PIN_LOCKED:
            return "CKR_PIN_LOCKED";
        case CKR_SESSION_HANDLE_INVALID:
            return "CKR_SESSION_HANDLE_INVALID";
        case CKR_TOKEN_NOT_PRESENT:
            return "CKR_TOKEN_NOT_PRESENT";
        case CKR_TOKEN_NOT_RECOGNIZED:
            return "CKR_TOKEN_NOT_RECOGNIZED";
        case CKR_USER_ALREADY_LOGGED_IN:
            return "CKR_USER_ALREADY_LOGGED_IN";
        case CKR_USER_NOT_LOGGED_IN:
            return "CKR_USER_NOT_LOGGED_IN";
        case CKR_BUFFER_TOO_SMALL:
            return "CKR_BUFFER_TOO_SMALL";
        case CKR_CRYPTOKI_NOT_INITIALIZED:
            return "CKR_CRYPTOKI_NOT_INITIALIZED";
        case CKR_CRYPTOKI_ALREADY_INITIALIZED:
            return "CKR_CRYPTOKI_ALREADY_INITIALIZED";
        // A null return, not an empty string, is what tells CkRvText to leave out the name part.
        default:
            return nullptr;
    }
}

}  // namespace

std::string CkRvText(CK_RV rv) {
    char hex[32];
    // %lX expects an unsigned long, so the value is cast first. 32 bytes hold "0x", sixteen hex
    // digits and the terminator.
    std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(rv));
    const char* name = KnownName(rv);
    // For example, CKR_PIN_INCORRECT (0xA0) gives "CKR_PIN_INCORRECT (0xA0)", while an unlisted
    // 0x80000001 gives just "0x80000001".
    return name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

}  // namespace tarnel
