// A small recording PKCS#11 module for the binding and slot monitor tests. It keeps a few slot_ids
// in memory, answers the calls the manager makes, records what it receives (PIN bytes, slot IDs,
// closed sessions, call counts) and lets tests inject events and failures. Compile definitions
// build variants without C_GetFunctionList (FAKE_NO_FUNCTION_LIST) or without the vendor table
// (FAKE_NO_AUX).
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "token/vendor_extensions.h"

// C linkage and default visibility keep these names findable by dlsym even when the module is
// built with hidden visibility.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Slot {
    CK_SLOT_ID id;
    bool present;
    uint32_t timeout_ms = 0;
    uint32_t card_version = 0;
    // Starts at 1 and goes up by one with each fake_swap_token. C_GetTokenInfo reports it as the
    // serial number.
    unsigned serial = 1;
};

struct State {
    // Guards every field. Each module entry and control function holds it while touching the
    // state.
    std::mutex mutex;
    // Signals new events, failures, finalize, release and changes in waiters. Blocked waits and
    // fake_wait_for_waiters both sleep on it.
    std::condition_variable events_changed;
    bool initialized = false;
    // C_GetSlotList reports the slots in this order.
    std::vector<Slot> slot_ids;
    CK_FLAGS token_flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    CK_RV aux_result = CKR_OK;
    CK_RV login_result = CKR_OK;
    int standard_wait = 1;
    std::deque<std::pair<CK_SLOT_ID, CK_ULONG>> events;
    std::deque<CK_RV> wait_failures;
    std::map<std::string, size_t> calls;
    std::vector<unsigned char> pins[2];
    // Tells a null PIN pointer apart from an empty PIN. Both leave the stored bytes empty.
    bool pin_null[2] = {false, false};
    CK_SLOT_ID last_slot = 0;
    // -2 means C_Initialize has not been called since the last reset. -1 means it was called with
    // a null argument.
    long init_flags = -2;
    std::map<std::string, std::vector<CK_SESSION_HANDLE>> sessions_passed;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
    // Handles count up from 100 and are not reused until Reset.
    CK_SESSION_HANDLE next_session = 100;
    std::string label;
    CK_ULONG label_args[3] = {};
    // A broken module's waits: answering CKR_OK at once every time (storm), or blocking on
    // through C_Finalize until released (ignore_finalize).
    bool storm = false;
    // Even counts report removal and odd counts insertion, so the storm alternates, starting with
    // removal.
    CK_ULONG storm_count = 0;
    bool ignore_finalize = false;
    // Stays set until Reset, so in ignore_finalize mode every later wait returns at once.
    bool released = false;
    // The number of threads now blocked in WaitForEvent. Reset leaves it alone because those
    // threads still count themselves out.
    int waiters = 0;

    void Reset() {
        initialized = false;
        slot_ids = {{1, true}, {2, false}};
        token_flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
        aux_result = CKR_OK;
        login_result = CKR_OK;
        standard_wait = 1;
        events.clear();
        wait_failures.clear();
        calls.clear();
        for (auto& p : pins) p.clear();
        pin_null[0] = pin_null[1] = false;
        last_slot = 0;
        init_flags = -2;
        sessions_passed.clear();
        sessions.clear();
        next_session = 100;
        label.clear();
        storm = false;
        storm_count = 0;
        ignore_finalize = false;
        released = false;
    }
    State() { Reset(); }

    // Returns the first slot with the id. fake_set_slots can add duplicate ids, which then stay
    // out of reach.
    Slot* Find(CK_SLOT_ID id) {
        for (auto& s : slot_ids) {
            if (s.id == id) return &s;
        }
        return nullptr;
    }
};

// Never destroyed: a wait left blocked at process exit must not meet a destroyed mutex.
State& S() {
    // The static pointer is set once, even with several threads.
    static State* state = new State;
    return *state;
}

using Lock = std::unique_lock<std::mutex>;

void RecordPin(int index, const CK_UTF8CHAR* pin, CK_ULONG len) {
    auto& s = S();
    // A null pointer gives the empty range [pin, pin), so nothing is read from it.
    s.pin_null[index] = pin == nullptr;
    s.pins[index].assign(pin, pin ? pin + len : pin);
}

// Waits for a queued event or failure; CKR_CRYPTOKI_NOT_INITIALIZED once finalized.
CK_RV WaitForEvent(Lock& lock, CK_SLOT_ID* slot, CK_ULONG* event) {
    // The caller holds the mutex through lock. The condition wait releases it while blocked, so
    // control functions can queue events.
    auto& s = S();
    // Storm mode answers at once. It neither blocks nor changes the waiter count.
    if (s.storm) {
        // Slot 1 "changed" again: removed and inserted in turn.
        *slot = 1;
        // The event pointer is null for the standard wait, which reports only the slot.
        if (event)
            *event =
                (s.storm_count++ % 2) ? TARNEL_EVENT_TOKEN_INSERTED : TARNEL_EVENT_TOKEN_REMOVED;
        return CKR_OK;
    }
    // The count changes before sleeping, and the notify tells fake_wait_for_waiters, so a test can
    // tell when a thread is parked.
    ++s.waiters;
    s.events_changed.notify_all();
    s.events_changed.wait(lock, [&] {
        // In ignore_finalize mode, finalize and queued failures do not wake the wait. Only a
        // release or an event does.
        if (s.ignore_finalize) return s.released || !s.events.empty();
        return !s.initialized || !s.events.empty() || !s.wait_failures.empty();
    });
    --s.waiters;
    s.events_changed.notify_all();
    // In ignore_finalize mode a queued event is returned even after release or finalize.
    if (s.ignore_finalize && !s.events.empty()) {
        *slot = s.events.front().first;
        if (event) *event = s.events.front().second;
        s.events.pop_front();
        return CKR_OK;
    }
    // Finalize or release takes priority over queued failures and events. Those stay queued for
    // later waits.
    if (!s.initialized || s.released) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Failures are taken before events. With one failure and one event queued, the first wait
    // returns the failure and the next one returns the event.
    if (!s.wait_failures.empty()) {
        const CK_RV rv = s.wait_failures.front();
        s.wait_failures.pop_front();
        return rv;
    }
    *slot = s.events.front().first;
    if (event) *event = s.events.front().second;
    s.events.pop_front();
    return CKR_OK;
}

// Holds the mutex for the rest of the function through a local named lock, which the wait
// functions pass on. The call is counted even when the module answers
// CKR_CRYPTOKI_NOT_INITIALIZED.
#define ENTER(name)       \
    Lock lock(S().mutex); \
    ++S().calls[name];    \
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED

// For functions that took the mutex themselves before recording something.
#define ENTER_LOCKED(name) \
    ++S().calls[name];     \
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED

// The id is recorded before it is checked, so an unknown id still shows in fake_last_slot. It
// declares slot_ for the rest of the function.
#define SLOT_ARG(id)            \
    S().last_slot = (id);       \
    Slot* slot_ = S().Find(id); \
    if (!slot_) return CKR_SLOT_ID_INVALID

}  // namespace

extern "C" {

static CK_RV F_Initialize(void* args) {
    Lock lock(S().mutex);
    ++S().calls["C_Initialize"];
    // Flags are recorded even on a second call, which then fails with
    // CKR_CRYPTOKI_ALREADY_INITIALIZED.
    S().init_flags = args ? static_cast<long>(static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags) : -1;
    if (S().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    S().initialized = true;
    // The manager loads this module by path with no way to reach the control functions.
    if (const char* wait = std::getenv("FAKE_PKCS11_WAIT")) {
        S().ignore_finalize = std::strcmp(wait, "ignore-finalize") == 0;
        S().storm = std::strcmp(wait, "storm") == 0;
    }
    return CKR_OK;
}

static CK_RV F_Finalize(void*) {
    {
        ENTER("C_Finalize");
        S().initialized = false;
    }
    S().events_changed.notify_all();
    return CKR_OK;
}

static CK_RV F_GetInfo(CK_INFO* info) {
    ENTER("C_GetInfo");
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    return CKR_OK;
}

static CK_RV F_GetFunctionList(CK_FUNCTION_LIST** list);

static CK_RV F_GetSlotList(CK_BBOOL present_only, CK_SLOT_ID* list, CK_ULONG* count) {
    ENTER("C_GetSlotList");
    if (!count) return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    for (const auto& s : S().slot_ids) {
        if (!present_only || s.present) ids.push_back(s.id);
    }
    // Follows the PKCS#11 two-call form. With the default slots, present_only gives {1} and
    // otherwise {1, 2}. A buffer that is too short gets the needed count with
    // CKR_BUFFER_TOO_SMALL.
    if (!list) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

static CK_RV F_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
    ENTER("C_GetSlotInfo");
    SLOT_ARG(id);
    // One memset pads both text fields with spaces because manufacturerID directly follows
    // slotDescription in CK_SLOT_INFO.
    std::memset(info, ' ', sizeof info->slotDescription + sizeof info->manufacturerID);
    info->flags = CKF_REMOVABLE_DEVICE | (slot_->present ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

static CK_RV F_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
    ENTER("C_GetTokenInfo");
    SLOT_ARG(id);
    if (!slot_->present) return CKR_TOKEN_NOT_PRESENT;
    std::memset(info, 0, sizeof *info);
    std::memset(info->label, ' ', sizeof info->label);
    std::memcpy(info->label, "FAKE", 4);
    // The serial is written as decimal text, so "2" after one swap. snprintf stops within the
    // 16-byte field, and the rest stays zero.
    std::snprintf(reinterpret_cast<char*>(info->serialNumber), sizeof info->serialNumber, "%u",
                  slot_->serial);
    // Every slot reports the same flags.
    info->flags = S().token_flags;
    return CKR_OK;
}

static CK_RV F_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    ENTER("C_GetMechanismList");
    SLOT_ARG(id);
    // The slot always reports exactly one mechanism, CKM_RSA_PKCS.
    if (list && *count >= 1) list[0] = CKM_RSA_PKCS;
    *count = 1;
    return CKR_OK;
}

static CK_RV F_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE, CK_MECHANISM_INFO* info) {
    ENTER("C_GetMechanismInfo");
    SLOT_ARG(id);
    std::memset(info, 0, sizeof *info);
    return CKR_OK;
}

static CK_RV F_InitToken(CK_SLOT_ID id, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*) {
    ENTER("C_InitToken");
    SLOT_ARG(id);
    return CKR_OK;
}

static CK_RV F_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR* pin, CK_ULONG len) {
    ENTER("C_InitPIN");
    RecordPin(0, pin, len);
    return CKR_OK;
}

static CK_RV F_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR* old_pin, CK_ULONG old_len,
                      CK_UTF8CHAR* new_pin, CK_ULONG new_len) {
    ENTER("C_SetPIN");
    RecordPin(0, old_pin, old_len);
    RecordPin(1, new_pin, new_len);
    return CKR_OK;
}

static CK_RV F_OpenSession(CK_SLOT_ID id, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    ENTER("C_OpenSession");
    SLOT_ARG(id);
    if (!slot_->present) return CKR_TOKEN_NOT_PRESENT;
    *session = S().next_session++;
    S().sessions[*session] = id;
    return CKR_OK;
}

// Logout and close record the session even after C_Finalize: the shutdown clean-up runs then.
static CK_RV F_CloseSession(CK_SESSION_HANDLE session) {
    Lock lock(S().mutex);
    // Recorded before the initialize check, so closes after C_Finalize still show. A handle that
    // is unknown or already closed gives CKR_SESSION_HANDLE_INVALID.
    S().sessions_passed["C_CloseSession"].push_back(session);
    ENTER_LOCKED("C_CloseSession");
    return S().sessions.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

static CK_RV F_CloseAllSessions(CK_SLOT_ID id) {
    ENTER("C_CloseAllSessions");
    SLOT_ARG(id);
    return CKR_OK;
}

static CK_RV F_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    ENTER("C_GetSessionInfo");
    auto it = S().sessions.find(session);
    if (it == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    std::memset(info, 0, sizeof *info);
    info->slotID = it->second;
    // The state and flags are fixed, whatever flags the session was opened with.
    info->state = CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    return CKR_OK;
}

static CK_RV F_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR* pin, CK_ULONG len) {
    ENTER("C_Login");
    RecordPin(0, pin, len);
    // No login state is kept. Each call returns the configured result.
    return S().login_result;
}

static CK_RV F_Logout(CK_SESSION_HANDLE session) {
    Lock lock(S().mutex);
    S().sessions_passed["C_Logout"].push_back(session);
    ENTER_LOCKED("C_Logout");
    return CKR_OK;
}

static CK_RV F_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void*) {
    ENTER("C_WaitForSlotEvent");
    if (S().standard_wait == 0) return CKR_FUNCTION_NOT_SUPPORTED;
    // A non-blocking call with nothing queued answers CKR_NO_EVENT. When events are queued, it
    // goes through WaitForEvent, which returns at once.
    if (flags & CKF_DONT_BLOCK) {
        if (S().events.empty()) return CKR_NO_EVENT;
    } else if (S().standard_wait == 2) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return WaitForEvent(lock, slot, nullptr);
}

static CK_FUNCTION_LIST g_functions = [] {
    // Entries not set below stay null from value-initialization.
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = F_Initialize;
    f.C_Finalize = F_Finalize;
    f.C_GetInfo = F_GetInfo;
    f.C_GetFunctionList = F_GetFunctionList;
    f.C_GetSlotList = F_GetSlotList;
    f.C_GetSlotInfo = F_GetSlotInfo;
    f.C_GetTokenInfo = F_GetTokenInfo;
    f.C_GetMechanismList = F_GetMechanismList;
    f.C_GetMechanismInfo = F_GetMechanismInfo;
    f.C_InitToken = F_InitToken;
    f.C_InitPIN = F_InitPIN;
    f.C_SetPIN = F_SetPIN;
    f.C_OpenSession = F_OpenSession;
    f.C_CloseSession = F_CloseSession;
    f.C_CloseAllSessions = F_CloseAllSessions;
    f.C_GetSessionInfo = F_GetSessionInfo;
    f.C_Login = F_Login;
    f.C_Logout = F_Logout;
    f.C_WaitForSlotEvent = F_WaitForSlotEvent;
    return f;
}();

static CK_RV F_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &g_functions;
    return CKR_OK;
}

#ifndef FAKE_NO_FUNCTION_LIST
FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    return F_GetFunctionList(list);
}
#endif

#ifndef FAKE_NO_AUX
static CK_RV E_InitToken(CK_SLOT_ID id, const TarnelInitTokenRecord*) {
    ENTER("E_InitToken");
    SLOT_ARG(id);
    return CKR_OK;
}

// A null label is stored as an empty string.
static CK_RV E_SetTokenLabel(CK_SLOT_ID id, CK_ULONG a, CK_ULONG b, CK_ULONG c, const char* label) {
    ENTER("E_SetTokenLabel");
    SLOT_ARG(id);
    S().label = label ? label : "";
    S().label_args[0] = a;
    S().label_args[1] = b;
    S().label_args[2] = c;
    return CKR_OK;
}

static CK_RV E_GetPinRetryInfo(CK_SLOT_ID id, uint8_t* record) {
    ENTER("E_GetPinRetryInfo");
    SLOT_ARG(id);
    // Only bytes 1 and 3 of the record are written. The other bytes keep what the caller put
    // there.
    record[1] = 5;
    record[3] = 3;
    return CKR_OK;
}

static CK_RV E_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID* slot, CK_ULONG* event, uint32_t* reserved,
                                void*) {
    // The flags and standard_wait are ignored, so this wait always blocks until an event, failure,
    // finalize or release.
    ENTER("E_WaitForSlotEvent");
    if (reserved) *reserved = 0;
    return WaitForEvent(lock, slot, event);
}

static CK_RV E_GetTokenTimeout(CK_SLOT_ID id, uint32_t* timeout) {
    ENTER("E_GetTokenTimeout");
    SLOT_ARG(id);
    *timeout = slot_->timeout_ms;
    return CKR_OK;
}

static CK_RV E_GetTokenState(CK_SLOT_ID id, CK_ULONG, uint32_t* value, uint32_t* length) {
    ENTER("E_GetTokenState");
    SLOT_ARG(id);
    // The length must point to 4. Otherwise the call fails without writing the value.
    if (!length || *length != 4) return CKR_ARGUMENTS_BAD;
    *value = 0;
    return CKR_OK;
}

static CK_RV E_GetTokenInfoEx(CK_SLOT_ID id, uint8_t* record) {
    ENTER("E_GetTokenInfoEx");
    SLOT_ARG(id);
    if (!slot_->present) return CKR_TOKEN_NOT_PRESENT;
    // The first two bytes must each be 1. card_version is copied as 4 raw bytes in host byte
    // order.
    if (record[0] != 1 || record[1] != 1) return CKR_ARGUMENTS_BAD;
    std::memcpy(record + TARNEL_TOKEN_INFO_EX_CARD_VERSION_OFFSET, &slot_->card_version, 4);
    return CKR_OK;
}

static AuxFunctionList g_aux = [] {
    AuxFunctionList a{};
    a.version = {1, 0};
    a.E_InitToken = E_InitToken;
    a.E_SetTokenLabel = E_SetTokenLabel;
    a.E_GetPinRetryInfo = E_GetPinRetryInfo;
    a.E_WaitForSlotEvent = E_WaitForSlotEvent;
    a.E_GetTokenTimeout = E_GetTokenTimeout;
    a.E_GetTokenState = E_GetTokenState;
    a.E_GetTokenInfoEx = E_GetTokenInfoEx;
    return a;
}();

FAKE_EXPORT CK_RV E_GetAuxFunctionList(AuxFunctionList** list) {
    // This answers whether or not the module is initialized. A configured failure is returned
    // without writing *list.
    Lock lock(S().mutex);
    ++S().calls["E_GetAuxFunctionList"];
    if (S().aux_result != CKR_OK) return S().aux_result;
    *list = &g_aux;
    return CKR_OK;
}
#endif

// ---- control interface ----

FAKE_EXPORT void fake_reset(void) {
    Lock lock(S().mutex);
    S().Reset();
}

FAKE_EXPORT void fake_set_slots(const CK_SLOT_ID* ids, const int* present, size_t n) {
    Lock lock(S().mutex);
    S().slot_ids.clear();
    // Replaces every slot, so per-slot values go back to timeout 0, version 0 and serial 1.
    for (size_t i = 0; i < n; ++i) S().slot_ids.push_back({ids[i], present[i] != 0});
}

FAKE_EXPORT void fake_set_present(CK_SLOT_ID id, int present) {
    Lock lock(S().mutex);
    if (Slot* s = S().Find(id)) {
        s->present = present != 0;
    } else {
        // An unknown slot is appended with default values.
        S().slot_ids.push_back({id, present != 0});
    }
}

FAKE_EXPORT void fake_swap_token(CK_SLOT_ID id) {
    Lock lock(S().mutex);
    // An unknown slot is ignored.
    if (Slot* s = S().Find(id)) ++s->serial;
}

FAKE_EXPORT void fake_set_slot_values(CK_SLOT_ID id, uint32_t timeout_ms, uint32_t version) {
    Lock lock(S().mutex);
    if (Slot* s = S().Find(id)) {
        s->timeout_ms = timeout_ms;
        s->card_version = version;
    }
}

FAKE_EXPORT void fake_set_token_flags(CK_FLAGS flags) {
    Lock lock(S().mutex);
    S().token_flags = flags;
}

FAKE_EXPORT void fake_set_aux_result(CK_RV rv) {
    Lock lock(S().mutex);
    S().aux_result = rv;
}

FAKE_EXPORT void fake_set_standard_wait(int supported) {
    Lock lock(S().mutex);
    S().standard_wait = supported;
}

FAKE_EXPORT void fake_set_login_result(CK_RV rv) {
    Lock lock(S().mutex);
    S().login_result = rv;
}

FAKE_EXPORT void fake_push_event(CK_SLOT_ID slot, CK_ULONG event) {
    {
        Lock lock(S().mutex);
        S().events.emplace_back(slot, event);
    }
    // Notified outside the lock, so woken waits can take the mutex at once.
    S().events_changed.notify_all();
}

FAKE_EXPORT void fake_push_wait_failure(CK_RV rv) {
    {
        Lock lock(S().mutex);
        S().wait_failures.push_back(rv);
    }
    S().events_changed.notify_all();
}

// This does not notify. A thread already blocked evaluates the new mode only the next time it
// wakes.
FAKE_EXPORT void fake_set_wait_behaviour(int storm, int ignore_finalize) {
    Lock lock(S().mutex);
    S().storm = storm != 0;
    S().ignore_finalize = ignore_finalize != 0;
}

FAKE_EXPORT void fake_release_waiters(void) {
    {
        Lock lock(S().mutex);
        S().released = true;
    }
    S().events_changed.notify_all();
}

FAKE_EXPORT int fake_wait_for_waiters(int n, int timeout_ms) {
    Lock lock(S().mutex);
    // The predicate is checked first, so n = 0 with nothing blocked returns 1 at once. It is
    // checked again on each notify from WaitForEvent, and a timeout returns 0.
    return S().events_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                       [&] { return S().waiters == n; })
               ? 1
               : 0;
}

FAKE_EXPORT size_t fake_call_count(const char* name) {
    Lock lock(S().mutex);
    auto it = S().calls.find(name);
    // A name never called gives 0.
    return it == S().calls.end() ? 0 : it->second;
}

FAKE_EXPORT long fake_last_pin(int index, unsigned char* out, size_t cap) {
    Lock lock(S().mutex);
    if (index < 0 || index > 1 || S().pin_null[index]) return -1;
    const auto& pin = S().pins[index];
    // Copies at most cap bytes but returns the full length. A 6-byte PIN with cap 4 copies 4 bytes
    // and returns 6.
    std::memcpy(out, pin.data(), std::min(cap, pin.size()));
    return static_cast<long>(pin.size());
}

FAKE_EXPORT long fake_initialize_flags(void) {
    Lock lock(S().mutex);
    return S().init_flags;
}

FAKE_EXPORT CK_SLOT_ID fake_last_slot(void) {
    Lock lock(S().mutex);
    return S().last_slot;
}

FAKE_EXPORT size_t fake_sessions_passed(const char* function, CK_SESSION_HANDLE* out, size_t cap) {
    Lock lock(S().mutex);
    // operator[] adds an empty list for a name never recorded, so it returns 0.
    const auto& list = S().sessions_passed[function];
    std::copy_n(list.begin(), std::min(cap, list.size()), out);
    return list.size();
}

FAKE_EXPORT void fake_last_label(char* out, size_t cap, CK_ULONG* args3) {
    Lock lock(S().mutex);
    // snprintf truncates to cap - 1 characters and terminates the string when cap is above 0.
    std::snprintf(out, cap, "%s", S().label.c_str());
    std::copy_n(S().label_args, 3, args3);
}

}  // extern "C"
