/* The vendor extension table of the Tarnel Meridian PKCS#11 library, its records and the vendor
 * constants. Shared by the manager and by the software token, so both sides agree on every slot,
 * argument and byte offset. Plain C, so that any application can include it. */
#ifndef TARNEL_VENDOR_EXTENSIONS_H
#define TARNEL_VENDOR_EXTENSIONS_H

#include <p11-kit/pkcs11.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Vendor object class of a key container, and vendor attributes. */
#define TARNEL_CKO_CONTAINER ((CK_OBJECT_CLASS)0x8043544EUL)
/* 8-bit text naming the key container an object belongs to. */
#define TARNEL_CKA_CONTAINER_NAME ((CK_ATTRIBUTE_TYPE)0x804E4353UL)
/* Friendly name of a certificate, UTF-8 text. */
#define TARNEL_CKA_FRIENDLY_NAME ((CK_ATTRIBUTE_TYPE)0x804E4355UL)

/* Event codes reported by E_WaitForSlotEvent. */
enum {
    TARNEL_EVENT_TOKEN_INSERTED = 1,
    TARNEL_EVENT_TOKEN_REMOVED = 2,
    TARNEL_EVENT_OBJECTS_CHANGED = 3, /* 3, 4, 5 and 8: contents or label changed elsewhere */
    TARNEL_EVENT_OBJECT_CREATED = 4,
    TARNEL_EVENT_OBJECT_DESTROYED = 5,
    TARNEL_EVENT_USER_PIN_CHANGED = 6, /* 6 and 9: user PIN changed by another application */
    TARNEL_EVENT_USER_PIN_LOCKED = 7,
    TARNEL_EVENT_LABEL_CHANGED = 8,
    TARNEL_EVENT_USER_PIN_UNBLOCKED = 9,
    TARNEL_EVENT_IDLE_TIMEOUT = 10,
    TARNEL_EVENT_SESSION_INVALIDATED = 0x10A,
    TARNEL_EVENT_SESSION_INVALIDATED_2 = 0x10D
};

/* Selector of E_GetTokenState: non-zero once the idle time-out elapsed for the caller's login. */
#define TARNEL_TOKEN_STATE_TIMED_OUT 1UL

/* Size of the retry-counter record: byte 1 SO PIN tries left, byte 3 user PIN tries left. */
#define TARNEL_PIN_RETRY_INFO_SIZE 8
/* Size of the extended token information record; the first two bytes are its version (1, 1),
 * the 32-bit card-system version lies at byte offset 72. */
#define TARNEL_TOKEN_INFO_EX_SIZE 76
#define TARNEL_TOKEN_INFO_EX_CARD_VERSION_OFFSET 72

/* The two vendor mechanisms the initialization dialog looks for: a token that lists 0x80000024
 * but not 0x8000002B takes the third attempts value 6, every other token 10. */
#define TARNEL_CKM_VENDOR_2B ((CK_MECHANISM_TYPE)0x8000002BUL)
#define TARNEL_CKM_VENDOR_24 ((CK_MECHANISM_TYPE)0x80000024UL)

/* Initialization record passed to E_InitToken. Packed; address fields have the platform's pointer
 * size, every other field keeps its size and order. */
#pragma pack(push, 1)
typedef struct TarnelInitTokenRecord {
    uint8_t version;      /* 1 */
    uint8_t reserved0;    /* 0 */
    const char* label;    /* 32 bytes UTF-8 blank-padded, then a NUL */
    uint32_t reserved1;   /* 0 */
    const char* so_pin;   /* NUL-terminated, ANSI code page */
    const char* user_pin; /* NUL-terminated, ANSI code page */
    uint8_t so_pin_attempts;
    uint8_t user_pin_attempts;
    uint8_t third_attempts;     /* 10 or 6 */
    uint8_t reserved2;          /* 0 */
    uint32_t reserved3;         /* 0 */
    uint32_t reserved4;         /* 0 */
    uint8_t reserved5[5];       /* 0 */
    uint32_t timeout_ms;        /* idle time-out in milliseconds, 0 = none */
    uint32_t reserved6;         /* 0 */
    uint32_t global_key_length; /* bytes, 0 when none */
    const char* global_key;     /* ANSI code page, null when none */
} TarnelInitTokenRecord;
#pragma pack(pop)

typedef CK_RV (*TarnelFnInitToken)(CK_SLOT_ID slot, const TarnelInitTokenRecord* record);
/* The middle arguments are always 1, 0, 0. */
typedef CK_RV (*TarnelFnSetTokenLabel)(CK_SLOT_ID slot, CK_ULONG one, CK_ULONG zero1,
                                       CK_ULONG zero2, const char* utf8_label);
typedef CK_RV (*TarnelFnGetPinRetryInfo)(CK_SLOT_ID slot, uint8_t* record /* 8 bytes */);
/* Blocks until an event. flags is 0; reserved is written but never read; last is null.
 * Returns CKR_CRYPTOKI_NOT_INITIALIZED once the library was finalized. */
typedef CK_RV (*TarnelFnWaitForSlotEvent)(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event,
                                          uint32_t* reserved, void* last);
typedef CK_RV (*TarnelFnGetTokenTimeout)(CK_SLOT_ID slot, uint32_t* timeout_ms);
typedef CK_RV (*TarnelFnGetTokenState)(CK_SLOT_ID slot, CK_ULONG selector, uint32_t* value,
                                       uint32_t* length /* holds 4 */);
typedef CK_RV (*TarnelFnGetTokenInfoEx)(CK_SLOT_ID slot, uint8_t* record /* 76 bytes */);
typedef CK_RV (*TarnelFnReserved)(void);

/* The extension table: a version followed by one function pointer per slot, in slot order. */
typedef struct AuxFunctionList {
    CK_VERSION version;
    TarnelFnInitToken E_InitToken;               /* slot 0 */
    TarnelFnSetTokenLabel E_SetTokenLabel;       /* slot 1 */
    TarnelFnGetPinRetryInfo E_GetPinRetryInfo;   /* slot 2 */
    TarnelFnWaitForSlotEvent E_WaitForSlotEvent; /* slot 3 */
    TarnelFnReserved E_Reserved4;                /* slot 4 */
    TarnelFnReserved E_Reserved5;                /* slot 5 */
    TarnelFnGetTokenTimeout E_GetTokenTimeout;   /* slot 6 */
    TarnelFnGetTokenState E_GetTokenState;       /* slot 7 */
    TarnelFnReserved E_Reserved8;                /* slot 8 */
    TarnelFnGetTokenInfoEx E_GetTokenInfoEx;     /* slot 9 */
} AuxFunctionList;

typedef CK_RV (*TarnelFnGetAuxFunctionList)(AuxFunctionList** list);

/* Cryptographic service provider entry points, exported by the same library beside its PKCS#11
 * functions (looked up by name with dlsym). They follow the Windows provider interface with Linux
 * types: handles are pointer-sized integers, BOOL is int (non-zero = success), DWORD is uint32_t.
 * On failure the reason is read with TarnelCP_GetLastError, a thread-local Windows error code. */
typedef uintptr_t TarnelHCryptProv;
typedef uintptr_t TarnelHCryptKey;

#define TARNEL_CRYPT_NEWKEYSET 0x8u
#define TARNEL_CRYPT_DELETEKEYSET 0x10u
#define TARNEL_AT_KEYEXCHANGE 1u
#define TARNEL_AT_SIGNATURE 2u
#define TARNEL_KP_CERTIFICATE 26u
#define TARNEL_CALG_RSA_KEYX 0xA400u
#define TARNEL_CALG_RSA_SIGN 0x2400u
#define TARNEL_PROV_RSA_FULL 1u

/* Windows error codes the provider entry points report. */
#define TARNEL_ERROR_WRITE_PROTECT 19u
#define TARNEL_NTE_BAD_KEY 0x80090003u
#define TARNEL_NTE_BAD_DATA 0x80090005u
#define TARNEL_NTE_BAD_FLAGS 0x80090009u
#define TARNEL_NTE_BAD_TYPE 0x8009000Au
#define TARNEL_NTE_NO_KEY 0x8009000Du
#define TARNEL_NTE_NO_MEMORY 0x8009000Eu
#define TARNEL_NTE_EXISTS 0x8009000Fu
#define TARNEL_NTE_BAD_KEYSET 0x80090016u
#define TARNEL_NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define TARNEL_NTE_FAIL 0x80090020u
#define TARNEL_NTE_BAD_UID 0x80090001u
#define TARNEL_SCARD_E_WRITE_TOO_MANY 0x80100028u
#define TARNEL_SCARD_W_WRONG_CHV 0x8010006Bu
#define TARNEL_SCARD_E_NO_SMARTCARD 0x8010000Cu

/* Container path: "\\.\<slot description>\<container name>" as 8-bit text. vtable is unused
 * and may be null. */
typedef int (*TarnelFnCPAcquireContext)(TarnelHCryptProv* prov, const char* container_path,
                                        uint32_t flags, void* vtable);
/* Imports a PRIVATEKEYBLOB; bytes 4-7 (the key algorithm) choose the container's key:
 * CALG_RSA_KEYX the key-exchange key, CALG_RSA_SIGN the signature key. */
typedef int (*TarnelFnCPImportKey)(TarnelHCryptProv prov, const uint8_t* blob, uint32_t blob_length,
                                   TarnelHCryptKey public_key, uint32_t flags, TarnelHCryptKey* key);
/* KP_CERTIFICATE: data is one DER certificate (its length is read from its own header). */
typedef int (*TarnelFnCPSetKeyParam)(TarnelHCryptProv prov, TarnelHCryptKey key, uint32_t param,
                                     const uint8_t* data, uint32_t flags);
typedef int (*TarnelFnCPGetUserKey)(TarnelHCryptProv prov, uint32_t key_spec, TarnelHCryptKey* key);
typedef int (*TarnelFnCPReleaseContext)(TarnelHCryptProv prov, uint32_t flags);
typedef int (*TarnelFnCPDestroyKey)(TarnelHCryptProv prov, TarnelHCryptKey key);
/* The Windows error code of the calling thread's last failed provider call (0 after success). */
typedef uint32_t (*TarnelFnCPGetLastError)(void);

/* Exported names. */
#define TARNEL_CP_GET_LAST_ERROR_NAME "TarnelCP_GetLastError"

#ifdef __cplusplus
}
#endif

#endif
