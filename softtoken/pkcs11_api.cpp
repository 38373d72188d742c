// The standard PKCS#11 v2.40 entry points of libTarnelMeridianPKCS11.so and its function list.
// Functions the token does not offer answer CKR_FUNCTION_NOT_SUPPORTED. Every function called
// before C_Initialize answers CKR_CRYPTOKI_NOT_INITIALIZED, whatever its arguments.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "softtoken/entry_guard.h"
#include "softtoken/token_model.h"

using tarnel::SecureBuffer;
using tarnel::softtoken::Guarded;
using tarnel::softtoken::Module;
using tarnel::softtoken::WithModule;

namespace {

// A PIN argument: a null pointer is allowed only with length 0.
bool ReadPin(CK_UTF8CHAR_PTR pin, CK_ULONG len, SecureBuffer& out) {
    // A null pointer with length 0 gives an empty PIN. PINs longer than 1024 bytes are refused as
    // bad arguments before any buffer is built.
    if (!pin && len > 0) return false;
    if (len > 1024) return false;
    out = SecureBuffer(pin, len);
    return true;
}

}  // namespace

extern "C" {

TARNEL_EXPORT CK_RV C_Initialize(CK_VOID_PTR args) {
    // The reserved-field check runs before the module lock is taken. The lock is then held through
    // m.Initialize, so concurrent C_Initialize calls run one at a time.
    if (args && static_cast<CK_C_INITIALIZE_ARGS*>(args)->pReserved) return CKR_ARGUMENTS_BAD;
    return Guarded([&]() -> CK_RV {
        Module& m = Module::Instance();
        std::lock_guard<std::mutex> lock(m.mu);
        return m.Initialize(args);
    });
}

TARNEL_EXPORT CK_RV C_Finalize(CK_VOID_PTR reserved) {
    return Guarded([&]() -> CK_RV {
        Module& m = Module::Instance();
        std::lock_guard<std::mutex> lock(m.mu);
        // A non-null reserved argument is refused only while the module is initialized; otherwise
        // m.Finalize decides the answer.
        if (m.initialized() && reserved) return CKR_ARGUMENTS_BAD;
        return m.Finalize();
    });
}

TARNEL_EXPORT CK_RV C_GetInfo(CK_INFO_PTR info) {
    return WithModule([&](Module&) -> CK_RV {
        if (!info) return CKR_ARGUMENTS_BAD;
        // The structure is zeroed first, so flags and reserved bytes are 0. The two text fields
        // are then filled by PadField to their fixed widths.
        std::memset(info, 0, sizeof *info);
        info->cryptokiVersion = {2, 40};
        tarnel::softtoken::PadField(info->manufacturerID, sizeof info->manufacturerID,
                                    "Halvorn Datasystems Ltd");
        tarnel::softtoken::PadField(info->libraryDescription, sizeof info->libraryDescription,
                                    "Tarnel Meridian PKCS#11");
        info->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

// This declaration is needed because kFunctionList names C_GetFunctionList before its definition
// further down.
TARNEL_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

TARNEL_EXPORT CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    // Any non-zero CK_BBOOL counts as true.
    return WithModule([&](Module& m) { return m.SlotList(present != CK_FALSE, list, count); });
}

TARNEL_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return WithModule([&](Module& m) { return m.SlotInfo(slot, info); });
}

TARNEL_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return WithModule([&](Module& m) { return m.TokenInfo(slot, info); });
}

TARNEL_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                                       CK_ULONG_PTR count) {
    return WithModule([&](Module& m) { return m.MechanismList(slot, list, count); });
}

TARNEL_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                       CK_MECHANISM_INFO_PTR info) {
    return WithModule([&](Module& m) { return m.MechanismInfo(slot, type, info); });
}

TARNEL_EXPORT CK_RV C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len,
                                CK_UTF8CHAR_PTR label) {
    return WithModule([&](Module& m) -> CK_RV {
        // The label is required and is read as a fixed 32-byte field through TrimLabel, so the
        // caller must supply at least 32 bytes there.
        if (!label || (!pin && pin_len > 0)) return CKR_ARGUMENTS_BAD;
        const SecureBuffer so_pin(pin, pin_len);
        std::string text = tarnel::softtoken::TrimLabel(reinterpret_cast<const char*>(label), 32);
        return m.InitToken(slot, so_pin, text);
    });
}

TARNEL_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return WithModule([&](Module& m) -> CK_RV {
        SecureBuffer p;
        if (!ReadPin(pin, len, p)) return CKR_ARGUMENTS_BAD;
        return m.InitPin(h, p);
    });
}

TARNEL_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len,
                             CK_UTF8CHAR_PTR new_pin, CK_ULONG new_len) {
    return WithModule([&](Module& m) -> CK_RV {
        // Both PINs are read before either is used, so if either is malformed, neither reaches
        // SetPin.
        SecureBuffer o, n;
        if (!ReadPin(old_pin, old_len, o) || !ReadPin(new_pin, new_len, n))
            return CKR_ARGUMENTS_BAD;
        return m.SetPin(h, o, n);
    });
}

TARNEL_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                                  CK_SESSION_HANDLE_PTR session) {
    // The application pointer and the notify callback are not passed on.
    return WithModule([&](Module& m) { return m.OpenSession(slot, flags, session); });
}

TARNEL_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
    return WithModule([&](Module& m) { return m.CloseSession(h); });
}

TARNEL_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
    return WithModule([&](Module& m) { return m.CloseAllSessions(slot); });
}

TARNEL_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    return WithModule([&](Module& m) { return m.SessionInfo(h, info); });
}

TARNEL_EXPORT CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                            CK_ULONG len) {
    return WithModule([&](Module& m) -> CK_RV {
        SecureBuffer p;
        if (!ReadPin(pin, len, p)) return CKR_ARGUMENTS_BAD;
        return m.Login(h, user, p);
    });
}

TARNEL_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE h) {
    return WithModule([&](Module& m) { return m.Logout(h); });
}

TARNEL_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                                   CK_OBJECT_HANDLE_PTR object) {
    return WithModule([&](Module& m) { return m.CreateObject(h, templ, count, object); });
}

TARNEL_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
    return WithModule([&](Module& m) { return m.DestroyObject(h, object); });
}

TARNEL_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object,
                                    CK_ULONG_PTR size) {
    return WithModule([&](Module& m) { return m.ObjectSize(h, object, size); });
}

TARNEL_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return WithModule([&](Module& m) { return m.GetAttributes(h, object, templ, count); });
}

TARNEL_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return WithModule([&](Module& m) { return m.SetAttributes(h, object, templ, count); });
}

TARNEL_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return WithModule([&](Module& m) { return m.FindInit(h, templ, count); });
}

TARNEL_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                                  CK_ULONG_PTR count) {
    return WithModule([&](Module& m) { return m.Find(h, objects, max, count); });
}

TARNEL_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
    return WithModule([&](Module& m) { return m.FindFinal(h); });
}

TARNEL_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len) {
    return WithModule([&](Module& m) -> CK_RV {
        CK_SESSION_INFO info;
        // The lookup only validates the session handle; the info it fills is not used.
        CK_RV rv = m.SessionInfo(h, &info);
        if (rv != CKR_OK) return rv;
        if (!seed && len > 0) return CKR_ARGUMENTS_BAD;
        // Mixed into OpenSSL's generator as extra input; it never replaces the system's entropy.
        if (len > 0) RAND_add(seed, static_cast<int>(std::min<CK_ULONG>(len, 1 << 20)), 0.0);
        return CKR_OK;
    });
}

TARNEL_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    if (!out && len > 0) return CKR_ARGUMENTS_BAD;
    return WithModule([&](Module& m) -> CK_RV {
        CK_SESSION_INFO info;
        CK_RV rv = m.SessionInfo(h, &info);
        if (rv != CKR_OK) return rv;
        // RAND_bytes takes an int: long requests are filled in pieces, never cut short.
        for (CK_ULONG done = 0; done < len;) {
            // Each piece is at most 1 << 30 bytes, so its cast to int stays positive; a 3 GiB
            // request with a 64-bit CK_ULONG takes three RAND_bytes calls. If one call fails,
            // CKR_GENERAL_ERROR is returned with the buffer partly filled.
            CK_ULONG piece = std::min<CK_ULONG>(len - done, 1UL << 30);
            if (RAND_bytes(out + done, static_cast<int>(piece)) != 1) return CKR_GENERAL_ERROR;
            done += piece;
        }
        return CKR_OK;
    });
}

TARNEL_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
    // These legacy parallel-function calls answer CKR_FUNCTION_NOT_PARALLEL, as PKCS#11
    // prescribes, but only after the initialization check that WithModule makes.
    return WithModule([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}
TARNEL_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
    return WithModule([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}

TARNEL_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
    return Guarded([&]() -> CK_RV {
        Module& m = Module::Instance();
        // A unique_lock is used rather than a lock_guard because the lock itself is handed to
        // WaitForEvent. The initialized check is done by hand because this path does not go
        // through WithModule.
        std::unique_lock<std::mutex> lock(m.mu);
        if (!m.initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!slot) return CKR_ARGUMENTS_BAD;
        return m.WaitForEvent(lock, false, flags, slot, nullptr);
    });
}

// Functions the token does not offer (recovery, dual-function updates, secret keys). The
// cryptographic operations it offers are in crypto_api.cpp.
#define TARNEL_NOT_SUPPORTED(name, params)                                           \
    TARNEL_EXPORT CK_RV name params {                                                \
        return WithModule([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; }); \
    }

using S = CK_SESSION_HANDLE;
using M = CK_MECHANISM_PTR;
using O = CK_OBJECT_HANDLE;
using OP = CK_OBJECT_HANDLE_PTR;
using B = CK_BYTE_PTR;
using L = CK_ULONG;
using LP = CK_ULONG_PTR;
using A = CK_ATTRIBUTE_PTR;

// Each line expands to an exported function with the listed parameter types, all unnamed and
// ignored. The function still goes through WithModule, so an uninitialized library answers
// CKR_CRYPTOKI_NOT_INITIALIZED before CKR_FUNCTION_NOT_SUPPORTED.
TARNEL_NOT_SUPPORTED(C_SignRecoverInit, (S, M, O))
TARNEL_NOT_SUPPORTED(C_SignRecover, (S, B, L, B, LP))
TARNEL_NOT_SUPPORTED(C_VerifyRecoverInit, (S, M, O))
TARNEL_NOT_SUPPORTED(C_VerifyRecover, (S, B, L, B, LP))
TARNEL_NOT_SUPPORTED(C_DigestEncryptUpdate, (S, B, L, B, LP))
TARNEL_NOT_SUPPORTED(C_DecryptDigestUpdate, (S, B, L, B, LP))
TARNEL_NOT_SUPPORTED(C_SignEncryptUpdate, (S, B, L, B, LP))
TARNEL_NOT_SUPPORTED(C_DecryptVerifyUpdate, (S, B, L, B, LP))
TARNEL_NOT_SUPPORTED(C_GenerateKey, (S, M, A, L, OP))
TARNEL_NOT_SUPPORTED(C_WrapKey, (S, M, O, O, B, LP))
TARNEL_NOT_SUPPORTED(C_UnwrapKey, (S, M, O, B, L, A, L, OP))
TARNEL_NOT_SUPPORTED(C_DeriveKey, (S, M, O, A, L, OP))

#undef TARNEL_NOT_SUPPORTED

}  // extern "C"

namespace {

// The table is initialized by position, so its entries must follow the member order of
// CK_FUNCTION_LIST exactly; an entry shifted onto a slot of the same pointer type would still
// compile and send calls to the wrong function. Its version {2, 40} matches what C_GetInfo
// reports. The table has static storage, so the pointer handed out stays valid while the library
// is loaded.
CK_FUNCTION_LIST kFunctionList = {
    {2, 40},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

}  // namespace

// This function does not go through WithModule, so it answers before C_Initialize, which is how an
// application reaches C_Initialize at all. It hands out the address of the one shared table.
extern "C" TARNEL_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &kFunctionList;
    return CKR_OK;
}
