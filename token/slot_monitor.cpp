// The slot monitor: enumeration into the slot table, the event thread and its three ways of
// learning of events (the vendor wait, the standard C_WaitForSlotEvent, polling), the limit on
// how fast a wait may return events, the mapping of library event codes to the codes handed to
// the main window, and the bounded shutdown.
#include "token/slot_monitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "token/pkcs11_module.h"
#include "token/slot_event_pacer.h"
#include "token/vendor_calls.h"

namespace tarnel {

void SlotEntry::Reset() {
    slot_id = 0;
    owner_tag = 0;
    present = 0;
    logged_in = 0;
    session = 0;
    session_flags = 0;
    cert_count = 0;
    idle_timeout = 0;
    card_version = 0;
}

namespace {

// What polling sees of a slot: whether it holds a token whose information can be read, and which
// token that is (serial number and whether it is initialized), so that a token swapped or
// initialized between two looks is noticed too.
struct SlotView {
    bool present = false;
    std::string identity;
};
using SlotSnapshot = std::map<CK_SLOT_ID, SlotView>;

enum class PollResult { kOk, kFailed, kFinalized };

PollResult TakeSnapshot(CK_FUNCTION_LIST* f, SlotSnapshot* out, CK_RV* last) {
    CK_ULONG n = 0;
    // The count query first: some modules look for new tokens only then.
    CK_RV rv = f->C_GetSlotList(CK_FALSE, nullptr, &n);
    *last = rv;
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return PollResult::kFinalized;
    if (rv != CKR_OK) return PollResult::kFailed;
    std::vector<CK_SLOT_ID> slot_ids(n);
    rv = f->C_GetSlotList(CK_FALSE, slot_ids.data(), &n);
    *last = rv;
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return PollResult::kFinalized;
    if (rv != CKR_OK) return PollResult::kFailed;
    slot_ids.resize(std::min<std::size_t>(n, slot_ids.size()));

    for (CK_SLOT_ID slot : slot_ids) {
        SlotView view;
        CK_SLOT_INFO slot_info{};
        rv = f->C_GetSlotInfo(slot, &slot_info);
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return PollResult::kFinalized;
        if (rv == CKR_OK && (slot_info.flags & CKF_TOKEN_PRESENT)) {
            CK_TOKEN_INFO token_info{};
            rv = f->C_GetTokenInfo(slot, &token_info);
            if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return PollResult::kFinalized;
            if (rv == CKR_OK) {
                view.present = true;
                view.identity.assign(reinterpret_cast<const char*>(token_info.serialNumber),
                                     sizeof token_info.serialNumber);
                view.identity += (token_info.flags & CKF_TOKEN_INITIALIZED) ? "+init" : "-init";
            }
        }
        (*out)[slot] = std::move(view);
    }
    return PollResult::kOk;
}

}  // namespace

struct SlotMonitor::State {
    explicit State(SlotEventSink* event_sink) : sink(event_sink) {
        for (auto& entry : entries) entry.Reset();
    }

    // Guards the sink and thread_done; wakes the thread's pauses and the shutdown's wait.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    SlotEventSink* sink = nullptr;
    bool thread_done = true;

    std::atomic<bool> running{false};
    std::atomic<WaitMode> wait_mode{WaitMode::kNone};
    CK_FUNCTION_LIST* functions = nullptr;
    AuxFunctionList* extensions = nullptr;
    std::array<SlotEntry, kCapacity> entries;
    std::atomic<std::uint32_t> count{0};
    std::atomic<CK_RV> last_result{0};

    void Run();
    void RunVendorWait();
    void RunStandardWait();
    void RunPolling();
    // Turns a plain "something happened in this slot" into removal and insertion events.
    void HandleSlotChange(CK_SLOT_ID slot);
    std::uint32_t HandleEvent(CK_SLOT_ID slot, CK_ULONG event);
    // Sleeps up to ms, returning early (false) once running is cleared.
    bool SleepWhileRunning(int ms);
    void Post(CK_SLOT_ID slot, std::uint32_t code);
    void FillEntry(SlotEntry& entry, CK_SLOT_ID slot);
    SlotEntry* FindEntry(CK_SLOT_ID slot);
    SlotEntry* FindOrAppend(CK_SLOT_ID slot);
    static void MarkLoggedOut(SlotEntry* entry, std::uint32_t owner_tag);
};

SlotMonitor::SlotMonitor(Pkcs11Module& module, SlotEventSink* sink)
    : state_(std::make_shared<State>(sink)), module_(module) {}

SlotMonitor::~SlotMonitor() {
    Stop();
    // The thread ends within one pause of Stop, or within moments of C_Finalize when it waits in
    // the module. Sessions are closed only after it has ended, so that an event it is handling
    // never meets a session being closed.
    bool left_behind = false;
    if (!JoinFor(std::chrono::milliseconds(kShutdownTimeoutMs))) {
        // A module whose wait ignores C_Finalize: leave the thread behind rather than hang the
        // exit. It keeps the state alive through its own reference and posts nothing more, and
        // the library stays mapped under it.
        {
            std::lock_guard lock(state_->mutex);
            state_->sink = nullptr;
        }
        thread_.detach();
        module_.KeepLoaded();
        left_behind = true;
    }
    // After C_Finalize these calls only tell the module again that the sessions are gone. A
    // module that kept a thread inside it may also hold its own lock: it is not called again.
    CK_FUNCTION_LIST* functions = left_behind ? nullptr : state_->functions;
    const std::uint32_t n = state_->count.load();
    for (std::uint32_t i = 0; i < n; ++i) {
        SlotEntry& entry = state_->entries[i];
        const CK_SESSION_HANDLE session = entry.session.exchange(0);
        entry.session_flags = 0;
        if (session == 0 || !functions) continue;
        if (functions->C_Logout) (void)functions->C_Logout(session);
        if (functions->C_CloseSession) (void)functions->C_CloseSession(session);
    }
}

void SlotMonitor::State::FillEntry(SlotEntry& entry, CK_SLOT_ID slot) {
    entry.Reset();
    entry.slot_id = slot;
    CK_SLOT_INFO slot_info{};
    CK_RV rv = functions->C_GetSlotInfo ? functions->C_GetSlotInfo(slot, &slot_info)
                                        : CKR_FUNCTION_NOT_SUPPORTED;
    last_result = rv;
    if (rv == CKR_OK && (slot_info.flags & CKF_TOKEN_PRESENT)) {
        CK_TOKEN_INFO token_info{};
        rv = functions->C_GetTokenInfo ? functions->C_GetTokenInfo(slot, &token_info)
                                       : CKR_FUNCTION_NOT_SUPPORTED;
        last_result = rv;
        entry.present = rv == CKR_OK ? 1 : 0;
        std::uint32_t version = 0;
        if (ReadCardSystemVersion(extensions, slot, &version)) entry.card_version = version;
    }
    std::uint32_t timeout = 0;
    if (GetTokenTimeout(extensions, slot, &timeout) == CKR_OK) entry.idle_timeout = timeout;
}

CK_RV SlotMonitor::Enumerate() {
    State& st = *state_;
    if (module_.loaded()) {
        CK_RV rv = module_.BindFunctionList(&st.functions);
        st.last_result = rv;
        if (rv != CKR_OK) return rv;
        rv = module_.BindExtensions(&st.extensions);
        st.last_result = rv;
        if (rv != CKR_OK) return CKR_OK;
    } else {
        st.functions = module_.functions;
        st.extensions = module_.extensions;
    }
    if (!st.functions || !st.functions->C_GetSlotList) return CKR_CRYPTOKI_NOT_INITIALIZED;

    st.count = 0;
    CK_SLOT_ID slot_ids[kCapacity] = {};
    CK_ULONG n = kCapacity;
    const CK_RV rv = st.functions->C_GetSlotList(CK_FALSE, slot_ids, &n);
    st.last_result = rv;
    if (rv != CKR_OK) return rv;
    if (n > kCapacity) n = kCapacity;
    for (CK_ULONG i = 0; i < n; ++i) {
        st.FillEntry(st.entries[i], slot_ids[i]);
        st.count = static_cast<std::uint32_t>(i + 1);
    }
    return CKR_OK;
}

bool SlotMonitor::Start() {
    if (!state_->functions) return false;
    if (thread_.joinable()) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->thread_done) return true;
        }
        thread_.join();
    }
    state_->running = true;
    {
        std::lock_guard lock(state_->mutex);
        state_->thread_done = false;
    }
    try {
        thread_ = std::thread([state = state_] { state->Run(); });
    } catch (const std::system_error&) {
        state_->running = false;
        std::lock_guard lock(state_->mutex);
        state_->thread_done = true;
        return false;
    }
    return true;
}

void SlotMonitor::Stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->running = false;
    }
    state_->wake.notify_all();
}

bool SlotMonitor::JoinFor(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->ended.wait_for(lock, timeout, [this] { return state_->thread_done; })) {
            return false;
        }
    }
    thread_.join();
    return true;
}

bool SlotMonitor::State::SleepWhileRunning(int ms) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running.load(); });
}

void SlotMonitor::State::Post(CK_SLOT_ID slot, std::uint32_t code) {
    std::lock_guard lock(mutex);
    if (sink) sink->PostSlotEvent(slot, code);
}

void SlotMonitor::State::Run() {
    try {
        if (extensions && extensions->E_WaitForSlotEvent) {
            wait_mode = WaitMode::kVendorWait;
            RunVendorWait();
        } else {
            RunStandardWait();
        }
    } catch (...) {
        // A sink that throws must not take the process down; the monitor just stops.
    }
    {
        std::lock_guard lock(mutex);
        thread_done = true;
    }
    ended.notify_all();
}

void SlotMonitor::State::RunVendorWait() {
    SlotEventPacer pacer(kVendorWaitBurst, kVendorWaitPerSecond);
    while (running) {
        CK_SLOT_ID slot = 0;
        CK_ULONG event = 0;
        std::uint32_t reserved = 0;
        const CK_RV rv = extensions->E_WaitForSlotEvent(0, &slot, &event, &reserved, nullptr);
        last_result = rv;
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED || !running) break;
        if (rv != CKR_OK) {
            SleepWhileRunning(kRetryDelayMs);
            continue;
        }
        if (!pacer.Allow(SlotEventPacer::Clock::now())) {
            // The wait does not block: watch the slots by polling instead.
            wait_mode = WaitMode::kPolling;
            RunPolling();
            return;
        }
        HandleEvent(slot, event);
    }
}

void SlotMonitor::State::RunStandardWait() {
    if (!functions->C_WaitForSlotEvent) {
        wait_mode = WaitMode::kPolling;
        RunPolling();
        return;
    }
    // A module without the wait answers the non-blocking form with "not supported".
    CK_SLOT_ID slot = 0;
    CK_RV rv = functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    last_result = rv;
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
        wait_mode = WaitMode::kPolling;
        RunPolling();
        return;
    }
    wait_mode = WaitMode::kStandardWait;
    if (rv == CKR_OK) HandleSlotChange(slot);
    SlotEventPacer pacer(kStandardWaitBurst, kStandardWaitPerSecond);
    while (running) {
        rv = functions->C_WaitForSlotEvent(0, &slot, nullptr);
        last_result = rv;
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED || !running) break;
        // Some modules answer the non-blocking form but cannot block (SoftHSM2), and a wait that
        // answers at once again and again does not block either.
        if (rv == CKR_FUNCTION_NOT_SUPPORTED ||
            (rv == CKR_OK && !pacer.Allow(SlotEventPacer::Clock::now()))) {
            wait_mode = WaitMode::kPolling;
            RunPolling();
            return;
        }
        if (rv != CKR_OK) {
            SleepWhileRunning(kRetryDelayMs);
            continue;
        }
        HandleSlotChange(slot);
    }
}

void SlotMonitor::State::HandleSlotChange(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    const CK_RV rv = functions->C_GetSlotInfo ? functions->C_GetSlotInfo(slot, &info)
                                              : CKR_FUNCTION_NOT_SUPPORTED;
    last_result = rv;
    const bool present_now = rv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
    const SlotEntry* entry = FindEntry(slot);
    const bool was_present = entry && entry->present;
    // A token that is present before and after the event was swapped: removal, then insertion.
    if (was_present) HandleEvent(slot, TARNEL_EVENT_TOKEN_REMOVED);
    if (present_now) HandleEvent(slot, TARNEL_EVENT_TOKEN_INSERTED);
}

void SlotMonitor::State::RunPolling() {
    if (!functions->C_GetSlotList || !functions->C_GetSlotInfo || !functions->C_GetTokenInfo) {
        return;
    }
    // Presence as last seen, starting from the table (identities not yet known).
    SlotSnapshot seen;
    for (std::uint32_t i = 0; i < count.load(); ++i) {
        seen[entries[i].slot_id].present = entries[i].present != 0;
    }
    do {
        SlotSnapshot now;
        CK_RV last = CKR_OK;
        const PollResult result = TakeSnapshot(functions, &now, &last);
        last_result = last;
        if (result == PollResult::kFinalized) break;
        if (result == PollResult::kFailed) continue;
        for (const auto& [slot, before] : seen) {
            if (!before.present) continue;
            auto it = now.find(slot);
            const bool gone = it == now.end() || !it->second.present;
            const bool swapped =
                !gone && !before.identity.empty() && before.identity != it->second.identity;
            if (gone || swapped) HandleEvent(slot, TARNEL_EVENT_TOKEN_REMOVED);
            if (swapped) HandleEvent(slot, TARNEL_EVENT_TOKEN_INSERTED);
        }
        for (const auto& [slot, view] : now) {
            auto it = seen.find(slot);
            if (view.present && (it == seen.end() || !it->second.present)) {
                HandleEvent(slot, TARNEL_EVENT_TOKEN_INSERTED);
            }
        }
        seen = std::move(now);
    } while (SleepWhileRunning(kPollIntervalMs));
}

SlotEntry* SlotMonitor::State::FindEntry(CK_SLOT_ID slot) {
    const std::uint32_t n = count.load();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (entries[i].slot_id == slot) return &entries[i];
    }
    return nullptr;
}

SlotEntry* SlotMonitor::State::FindOrAppend(CK_SLOT_ID slot) {
    if (SlotEntry* entry = FindEntry(slot)) return entry;
    // Slot 0 means "no slot"; a full table cannot take another slot.
    const std::uint32_t n = count.load();
    if (slot == 0 || n >= kCapacity) return nullptr;
    SlotEntry& entry = entries[n];
    entry.Reset();
    entry.slot_id = slot;
    count = n + 1;
    return &entry;
}

std::uint32_t SlotMonitor::State::HandleEvent(CK_SLOT_ID slot, CK_ULONG event) {
    SlotEntry* entry = FindOrAppend(slot);
    if (!entry) return 0;

    std::uint32_t code = 0;
    switch (event) {
        case TARNEL_EVENT_TOKEN_INSERTED: {
            MarkLoggedOut(entry, 0);
            entry->owner_tag = 0;
            entry->logged_in = 0;
            entry->session = 0;
            entry->session_flags = 0;
            entry->idle_timeout = 0;
            CK_SLOT_INFO info{};
            const CK_RV rv = functions && functions->C_GetSlotInfo
                                 ? functions->C_GetSlotInfo(slot, &info)
                                 : CKR_FUNCTION_NOT_SUPPORTED;
            last_result = rv;
            entry->present = rv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) ? 1 : 0;
            std::uint32_t timeout = 0;
            if (GetTokenTimeout(extensions, slot, &timeout) == CKR_OK) {
                entry->idle_timeout = timeout;
            }
            entry->card_version = 0;
            std::uint32_t version = 0;
            if (ReadCardSystemVersion(extensions, slot, &version)) entry->card_version = version;
            code = kEventTokenInserted;
            break;
        }
        case TARNEL_EVENT_TOKEN_REMOVED:
            entry->present = 0;
            entry->logged_in = 0;
            entry->owner_tag = 0;
            entry->session = 0;
            entry->session_flags = 0;
            entry->idle_timeout = 0;
            code = kEventTokenRemoved;
            break;
        case TARNEL_EVENT_OBJECTS_CHANGED:
        case TARNEL_EVENT_OBJECT_CREATED:
        case TARNEL_EVENT_OBJECT_DESTROYED:
        case TARNEL_EVENT_LABEL_CHANGED:
            code = kEventContentsChanged;
            break;
        case TARNEL_EVENT_USER_PIN_CHANGED:
        case TARNEL_EVENT_USER_PIN_UNBLOCKED:
            code = kEventUserPinChanged;
            break;
        case TARNEL_EVENT_USER_PIN_LOCKED:
            code = kEventUserPinLocked;
            break;
        case TARNEL_EVENT_IDLE_TIMEOUT:
            code = kEventIdleTimeout;
            break;
        case TARNEL_EVENT_SESSION_INVALIDATED:
        case TARNEL_EVENT_SESSION_INVALIDATED_2: {
            // The session handle stays: the main window logs it out and closes it.
            MarkLoggedOut(entry, 0);
            entry->present = 1;
            entry->owner_tag = 0;
            entry->logged_in = 0;
            entry->session_flags = 0;
            entry->idle_timeout = 0;
            std::uint32_t timeout = 0;
            if (GetTokenTimeout(extensions, slot, &timeout) == CKR_OK) {
                entry->idle_timeout = timeout;
            }
            code = kEventSessionInvalidated;
            break;
        }
        default:
            return 0;
    }
    Post(slot, code);
    return code;
}

void SlotMonitor::State::MarkLoggedOut(SlotEntry* entry, std::uint32_t owner_tag) {
    if (!entry) return;
    entry->logged_in = 0;
    std::uint32_t expected = owner_tag;
    entry->owner_tag.compare_exchange_strong(expected, 0);
}

std::uint32_t SlotMonitor::HandleEvent(CK_SLOT_ID slot, CK_ULONG event) {
    return state_->HandleEvent(slot, event);
}

int SlotMonitor::SelectSlot(CK_SLOT_ID slot) {
    SlotEntry* entry = FindEntry(slot);
    if (!entry) return -1;
    current_ = entry;
    return 0;
}

SlotEntry* SlotMonitor::current() const {
    return current_;
}

SlotEntry* SlotMonitor::EntryAt(std::uint32_t index) {
    return index < state_->count.load() ? &state_->entries[index] : nullptr;
}

SlotEntry* SlotMonitor::FindEntry(CK_SLOT_ID slot) {
    return state_->FindEntry(slot);
}

std::uint32_t SlotMonitor::count() const {
    return state_->count.load();
}

CK_RV SlotMonitor::last_result() const {
    return state_->last_result.load();
}

bool SlotMonitor::running() const {
    return state_->running.load();
}

SlotMonitor::WaitMode SlotMonitor::wait_mode() const {
    return state_->wait_mode.load();
}

void SlotMonitor::SetSession(SlotEntry* entry, CK_SESSION_HANDLE session, std::uint32_t flags) {
    if (!entry) return;
    CK_FUNCTION_LIST* functions = state_->functions;
    const CK_SESSION_HANDLE old = entry->session.load();
    if (old != 0 && old != session && functions && functions->C_CloseSession) {
        state_->last_result = functions->C_CloseSession(old);
    }
    entry->session = session;
    entry->session_flags = flags;
    entry->idle_timeout = 0;
    std::uint32_t timeout = 0;
    if (GetTokenTimeout(state_->extensions, entry->slot_id, &timeout) == CKR_OK) {
        entry->idle_timeout = timeout;
    }
}

void SlotMonitor::MarkLoggedIn(SlotEntry* entry, std::uint32_t owner_tag) {
    if (!entry) return;
    entry->logged_in = 1;
    entry->owner_tag = owner_tag;
}

void SlotMonitor::MarkLoggedOut(SlotEntry* entry, std::uint32_t owner_tag) {
    State::MarkLoggedOut(entry, owner_tag);
}

void SlotMonitor::ClearSession(SlotEntry* entry) {
    if (!entry) return;
    entry->session = 0;
    entry->session_flags = 0;
}

}  // namespace tarnel
