// The slot monitor: enumeration into the slot table, the event thread and its three ways of
// learning of events (the vendor wait, the standard C_WaitForSlotEvent, polling), the mapping of
// library event codes to the codes handed to the main window, and the shutdown clean-up.
#include "token/slot_monitor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "token/pkcs11_module.h"
#include "token/vendor_calls.h"

namespace tarnel {

struct SlotMonitor::Impl {
    // Wakes the thread's sleeps when running is cleared.
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> thread_done{true};
};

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

SlotMonitor::SlotMonitor(Pkcs11Module& module, SlotEventSink* sink)
    : impl_(std::make_unique<Impl>()), module_(module), sink_(sink) {
    for (auto& entry : entries_) entry.Reset();
}

SlotMonitor::~SlotMonitor() {
    Stop();
    // Gives a thread that is handling an event time to finish before its sessions go.
    std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownDelayMs));
    const std::uint32_t n = count_.load();
    for (std::uint32_t i = 0; i < n; ++i) {
        const CK_SESSION_HANDLE session = entries_[i].session.exchange(0);
        entries_[i].session_flags = 0;
        if (session == 0 || !functions_) continue;
        if (functions_->C_Logout) (void)functions_->C_Logout(session);
        if (functions_->C_CloseSession) (void)functions_->C_CloseSession(session);
    }
    // The thread uses this object, so it is joined rather than detached. It returns promptly once
    // the library is finalized (the waits answer CKR_CRYPTOKI_NOT_INITIALIZED) or, when polling,
    // within one sleep slice of running being cleared.
    Join();
}

void SlotMonitor::FillEntry(SlotEntry& entry, CK_SLOT_ID slot) {
    entry.Reset();
    entry.slot_id = slot;
    CK_SLOT_INFO slot_info{};
    CK_RV rv = functions_->C_GetSlotInfo ? functions_->C_GetSlotInfo(slot, &slot_info)
                                         : CKR_FUNCTION_NOT_SUPPORTED;
    last_result_ = rv;
    if (rv == CKR_OK && (slot_info.flags & CKF_TOKEN_PRESENT)) {
        CK_TOKEN_INFO token_info{};
        rv = functions_->C_GetTokenInfo ? functions_->C_GetTokenInfo(slot, &token_info)
                                        : CKR_FUNCTION_NOT_SUPPORTED;
        last_result_ = rv;
        entry.present = rv == CKR_OK ? 1 : 0;
        std::uint32_t version = 0;
        if (ReadCardSystemVersion(extensions_, slot, &version)) entry.card_version = version;
    }
    std::uint32_t timeout = 0;
    if (GetTokenTimeout(extensions_, slot, &timeout) == CKR_OK) entry.idle_timeout = timeout;
}

CK_RV SlotMonitor::Enumerate() {
    if (module_.loaded()) {
        CK_RV rv = module_.BindFunctionList(&functions_);
        last_result_ = rv;
        if (rv != CKR_OK) return rv;
        rv = module_.BindExtensions(&extensions_);
        last_result_ = rv;
        if (rv != CKR_OK) return CKR_OK;
    } else {
        functions_ = module_.functions;
        extensions_ = module_.extensions;
    }
    if (!functions_ || !functions_->C_GetSlotList) return CKR_CRYPTOKI_NOT_INITIALIZED;

    count_ = 0;
    CK_SLOT_ID slot_ids[kCapacity] = {};
    CK_ULONG n = kCapacity;
    const CK_RV rv = functions_->C_GetSlotList(CK_FALSE, slot_ids, &n);
    last_result_ = rv;
    if (rv != CKR_OK) return rv;
    if (n > kCapacity) n = kCapacity;
    for (CK_ULONG i = 0; i < n; ++i) {
        FillEntry(entries_[i], slot_ids[i]);
        count_ = static_cast<std::uint32_t>(i + 1);
    }
    return CKR_OK;
}

bool SlotMonitor::Start() {
    if (!functions_) return false;
    if (thread_.joinable()) {
        if (!impl_->thread_done) return true;
        thread_.join();
    }
    running_ = true;
    impl_->thread_done = false;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        running_ = false;
        impl_->thread_done = true;
        return false;
    }
    return true;
}

void SlotMonitor::Stop() {
    {
        std::lock_guard lock(impl_->mutex);
        running_ = false;
    }
    impl_->wake.notify_all();
}

void SlotMonitor::Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool SlotMonitor::SleepWhileRunning(int ms) {
    std::unique_lock lock(impl_->mutex);
    return !impl_->wake.wait_for(lock, std::chrono::milliseconds(ms),
                                 [this] { return !running_.load(); });
}

void SlotMonitor::Run() {
    try {
        if (extensions_ && extensions_->E_WaitForSlotEvent) {
            wait_mode_ = WaitMode::kVendorWait;
            RunVendorWait();
        } else {
            RunStandardWait();
        }
    } catch (...) {
        // A sink that throws must not take the process down; the monitor just stops.
    }
    impl_->thread_done = true;
}

void SlotMonitor::RunVendorWait() {
    while (running_) {
        CK_SLOT_ID slot = 0;
        CK_ULONG event = 0;
        std::uint32_t reserved = 0;
        const CK_RV rv = extensions_->E_WaitForSlotEvent(0, &slot, &event, &reserved, nullptr);
        last_result_ = rv;
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) break;
        if (rv != CKR_OK) {
            SleepWhileRunning(kRetryDelayMs);
            continue;
        }
        HandleEvent(slot, event);
    }
}

void SlotMonitor::RunStandardWait() {
    if (!functions_->C_WaitForSlotEvent) {
        wait_mode_ = WaitMode::kPolling;
        RunPolling();
        return;
    }
    // A module without the wait answers the non-blocking form with "not supported".
    CK_SLOT_ID slot = 0;
    CK_RV rv = functions_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    last_result_ = rv;
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
        wait_mode_ = WaitMode::kPolling;
        RunPolling();
        return;
    }
    wait_mode_ = WaitMode::kStandardWait;
    if (rv == CKR_OK) HandleSlotChange(slot);
    while (running_) {
        rv = functions_->C_WaitForSlotEvent(0, &slot, nullptr);
        last_result_ = rv;
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) break;
        // Some modules answer the non-blocking form but cannot block (SoftHSM2).
        if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
            wait_mode_ = WaitMode::kPolling;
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

void SlotMonitor::HandleSlotChange(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    const CK_RV rv = functions_->C_GetSlotInfo ? functions_->C_GetSlotInfo(slot, &info)
                                               : CKR_FUNCTION_NOT_SUPPORTED;
    last_result_ = rv;
    const bool present_now = rv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
    const SlotEntry* entry = FindEntry(slot);
    const bool was_present = entry && entry->present;
    // A token that is present before and after the event was swapped: removal, then insertion.
    if (was_present) HandleEvent(slot, TARNEL_EVENT_TOKEN_REMOVED);
    if (present_now) HandleEvent(slot, TARNEL_EVENT_TOKEN_INSERTED);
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

void SlotMonitor::RunPolling() {
    if (!functions_->C_GetSlotList || !functions_->C_GetSlotInfo || !functions_->C_GetTokenInfo) {
        return;
    }
    // Presence as last seen, starting from the enumerated table (identities not yet known).
    SlotSnapshot seen;
    for (std::uint32_t i = 0; i < count_.load(); ++i) {
        seen[entries_[i].slot_id].present = entries_[i].present != 0;
    }
    do {
        SlotSnapshot now;
        CK_RV last = CKR_OK;
        const PollResult result = TakeSnapshot(functions_, &now, &last);
        last_result_ = last;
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

SlotEntry* SlotMonitor::FindOrAppend(CK_SLOT_ID slot) {
    if (SlotEntry* entry = FindEntry(slot)) return entry;
    // Slot 0 means "no slot"; a full table cannot take another slot.
    const std::uint32_t n = count_.load();
    if (slot == 0 || n >= kCapacity) return nullptr;
    SlotEntry& entry = entries_[n];
    entry.Reset();
    entry.slot_id = slot;
    count_ = n + 1;
    return &entry;
}

std::uint32_t SlotMonitor::HandleEvent(CK_SLOT_ID slot, CK_ULONG event) {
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
            const CK_RV rv = functions_ && functions_->C_GetSlotInfo
                                 ? functions_->C_GetSlotInfo(slot, &info)
                                 : CKR_FUNCTION_NOT_SUPPORTED;
            last_result_ = rv;
            entry->present = rv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) ? 1 : 0;
            std::uint32_t timeout = 0;
            if (GetTokenTimeout(extensions_, slot, &timeout) == CKR_OK) {
                entry->idle_timeout = timeout;
            }
            entry->card_version = 0;
            std::uint32_t version = 0;
            if (ReadCardSystemVersion(extensions_, slot, &version)) entry->card_version = version;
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
            if (GetTokenTimeout(extensions_, slot, &timeout) == CKR_OK) {
                entry->idle_timeout = timeout;
            }
            code = kEventSessionInvalidated;
            break;
        }
        default:
            return 0;
    }
    if (sink_) sink_->PostSlotEvent(slot, code);
    return code;
}

int SlotMonitor::SelectSlot(CK_SLOT_ID slot) {
    SlotEntry* entry = FindEntry(slot);
    if (!entry) return -1;
    current_ = entry;
    return 0;
}

SlotEntry* SlotMonitor::EntryAt(std::uint32_t index) {
    return index < count_.load() ? &entries_[index] : nullptr;
}

SlotEntry* SlotMonitor::FindEntry(CK_SLOT_ID slot) {
    const std::uint32_t n = count_.load();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (entries_[i].slot_id == slot) return &entries_[i];
    }
    return nullptr;
}

void SlotMonitor::SetSession(SlotEntry* entry, CK_SESSION_HANDLE session, std::uint32_t flags) {
    if (!entry) return;
    const CK_SESSION_HANDLE old = entry->session.load();
    if (old != 0 && old != session && functions_ && functions_->C_CloseSession) {
        last_result_ = functions_->C_CloseSession(old);
    }
    entry->session = session;
    entry->session_flags = flags;
    entry->idle_timeout = 0;
    std::uint32_t timeout = 0;
    if (GetTokenTimeout(extensions_, entry->slot_id, &timeout) == CKR_OK) {
        entry->idle_timeout = timeout;
    }
}

void SlotMonitor::MarkLoggedIn(SlotEntry* entry, std::uint32_t owner_tag) {
    if (!entry) return;
    entry->logged_in = 1;
    entry->owner_tag = owner_tag;
}

void SlotMonitor::MarkLoggedOut(SlotEntry* entry, std::uint32_t owner_tag) {
    if (!entry) return;
    entry->logged_in = 0;
    std::uint32_t expected = owner_tag;
    entry->owner_tag.compare_exchange_strong(expected, 0);
}

void SlotMonitor::ClearSession(SlotEntry* entry) {
    if (!entry) return;
    entry->session = 0;
    entry->session_flags = 0;
}

}  // namespace tarnel
