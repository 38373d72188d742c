// Control interface of the recording test PKCS#11 module. Tests resolve these functions with
// dlsym from the same loaded instance the binding uses, to shape the module's slots and failures
// and to read back what the binding passed in.
#pragma once

#include <p11-kit/pkcs11.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Back to the default: slots {1: token, 2: empty}, every call succeeds, no events queued,
// counters cleared. Not initialized.
typedef void (*FakeResetFn)(void);
// Replaces the slots. present[i] says whether slot ids[i] holds a token.
typedef void (*FakeSetSlotsFn)(const CK_SLOT_ID* ids, const int* present, size_t n);
// Inserts or removes a token (an unknown slot is added). Queues no event.
typedef void (*FakeSetPresentFn)(CK_SLOT_ID slot, int present);
// Puts another token into the slot (a new serial number), presence unchanged.
typedef void (*FakeSwapTokenFn)(CK_SLOT_ID slot);
// Per-slot values read through the extension table.
typedef void (*FakeSetSlotValuesFn)(CK_SLOT_ID slot, uint32_t timeout_ms, uint32_t card_version);
// Token flags reported by C_GetTokenInfo for every slot.
typedef void (*FakeSetTokenFlagsFn)(CK_FLAGS flags);
// Result of E_GetAuxFunctionList.
typedef void (*FakeSetAuxResultFn)(CK_RV rv);
// C_WaitForSlotEvent: 1 blocks until an event, 0 answers CKR_FUNCTION_NOT_SUPPORTED, 2 answers
// the non-blocking form with CKR_NO_EVENT but the blocking form with CKR_FUNCTION_NOT_SUPPORTED.
typedef void (*FakeSetStandardWaitFn)(int supported);
// Queues an event for the waits (vendor code for E_WaitForSlotEvent; the slot for the standard
// wait).
typedef void (*FakePushEventFn)(CK_SLOT_ID slot, CK_ULONG event);
// A broken module's waits. storm: every wait answers CKR_OK at once (slot 1, removal and
// insertion in turn). ignore_finalize: a blocked wait goes on blocking through C_Finalize until
// an event is queued or fake_release_waiters is called. FAKE_PKCS11_WAIT=storm or
// =ignore-finalize in the environment sets them at C_Initialize.
typedef void (*FakeSetWaitBehaviourFn)(int storm, int ignore_finalize);
// Ends every blocked wait (CKR_CRYPTOKI_NOT_INITIALIZED unless an event is queued).
typedef void (*FakeReleaseWaitersFn)(void);
// Waits up to timeout_ms until exactly n threads are blocked in a wait; 1 when they are.
typedef int (*FakeWaitForWaitersFn)(int n, int timeout_ms);
// Queues results that the next waits return instead of an event.
typedef void (*FakePushWaitFailureFn)(CK_RV rv);
// Result of C_Login.
typedef void (*FakeSetLoginResultFn)(CK_RV rv);
// Number of calls of a function by name ("C_Logout", "E_GetTokenTimeout", ...).
typedef size_t (*FakeCallCountFn)(const char* name);
// The PIN bytes of the last C_Login / C_InitPIN (index 0) or C_SetPIN (0 old, 1 new); returns
// the length, or -1 when the pointer was null. Copies at most cap bytes.
typedef long (*FakeLastPinFn)(int index, unsigned char* out, size_t cap);
// The flags of the last C_Initialize argument; -1 when the argument was null.
typedef long (*FakeInitializeFlagsFn)(void);
// The slot ID the module last received in a call that takes one.
typedef CK_SLOT_ID (*FakeLastSlotFn)(void);
// Sessions passed to a function ("C_Logout", "C_CloseSession"), in order; returns how many and
// copies at most cap.
typedef size_t (*FakeSessionsPassedFn)(const char* function, CK_SESSION_HANDLE* out, size_t cap);
// The label and middle arguments of the last E_SetTokenLabel.
typedef void (*FakeLastLabelFn)(char* out, size_t cap, CK_ULONG* args3);
}
