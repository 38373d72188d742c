// Noticing what other processes changed in the store, and the slot events that result: token
// insertion and removal, contents, label and PIN changes, locks, idle time-outs and sessions
// invalidated by a re-initialization elsewhere.
#include <algorithm>
#include <unordered_map>

#include "softtoken/module_state.h"

namespace tarnel::softtoken {
namespace {

// Events waiting for a reader that never comes are dropped beyond this many.
constexpr std::size_t kMaxQueuedEvents = 1024;
// How often a blocked wait looks at the store; insertions by the control command must show
// within a second.
constexpr auto kPollInterval = std::chrono::milliseconds(150);

}  // namespace

void Module::PushEvent(std::size_t slot, CK_ULONG code) {
    CK_SLOT_ID id = SlotId(slot);
    if (aux_events_.size() >= kMaxQueuedEvents) aux_events_.pop_front();
    aux_events_.emplace_back(id, code);
    if (code == TARNEL_EVENT_TOKEN_INSERTED || code == TARNEL_EVENT_TOKEN_REMOVED) {
        if (std::find(std_events_.begin(), std_events_.end(), id) == std_events_.end())
            std_events_.push_back(id);
    }
    changed.notify_all();
}

void Module::Refresh(bool deep) {
    if (!store_) return;
    std::uint64_t counter = store_->ChangeCounter();
    if (!deep && counter == seen_changes_) return;
    seen_changes_ = counter;
    try {
        auto generation = store_->PeekReadersGeneration().value_or(0);
        if (generation != readers_.generation) ApplyReaders(store_->LoadReaders());
    } catch (const StoreError&) {
        // A damaged reader table leaves the readers as they were.
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        auto& slot = slots_[i];
        if (!slot.present()) continue;
        std::optional<std::uint64_t> generation;
        try {
            generation = store_->PeekTokenGeneration(slot.serial);
        } catch (const StoreError&) {
        }
        if (!generation) {
            // The token's file is gone: the token left the reader.
            RemoveToken(i, true);
            continue;
        }
        if (*generation != slot.token.generation) ReloadToken(i, true);
    }
}

void Module::ApplyReaders(ReaderTable table) {
    std::size_t old_count = slots_.size();
    std::size_t new_count = table.inserted.size();
    std::vector<std::string> before(std::max(old_count, new_count));
    for (std::size_t i = 0; i < old_count; ++i) before[i] = slots_[i].serial;
    // Removals first, while the old slot numbering still holds.
    for (std::size_t i = 0; i < old_count; ++i) {
        const std::string& now = i < new_count ? table.inserted[i] : std::string();
        if (!before[i].empty() && before[i] != now) RemoveToken(i, true);
    }
    if (new_count < old_count) {
        auto gone = [&](const auto& kv) { return kv.second.slot >= new_count; };
        std::erase_if(sessions_, gone);
        std::erase_if(objects_, gone);
    }
    slots_.resize(new_count);
    readers_ = std::move(table);
    for (std::size_t i = 0; i < new_count; ++i) {
        const std::string& now = readers_.inserted[i];
        if (!now.empty() && slots_[i].serial != now) InsertToken(i, now, true);
    }
}

void Module::InsertToken(std::size_t index, const std::string& serial, bool emit_events) {
    auto& slot = slots_[index];
    slot = SlotState{};
    slot.serial = serial;
    try {
        auto record = store_->LoadToken(serial);
        if (!record) {
            // The reader names a token that does not exist: the reader is empty.
            slot.serial.clear();
            return;
        }
        slot.token = std::move(*record);
        slot.Reindex();
    } catch (const StoreError&) {
        slot.damaged = true;
    }
    if (emit_events) PushEvent(index, TARNEL_EVENT_TOKEN_INSERTED);
}

void Module::RemoveToken(std::size_t index, bool emit_events) {
    auto& slot = slots_[index];
    if (!slot.present()) return;
    DropSessions(index);
    for (const auto& [id, handle] : slot.handles) objects_.erase(handle);
    slot = SlotState{};
    if (emit_events) PushEvent(index, TARNEL_EVENT_TOKEN_REMOVED);
}

void Module::ReloadToken(std::size_t index, bool emit_events) {
    auto& slot = slots_[index];
    std::optional<TokenRecord> record;
    try {
        record = store_->LoadToken(slot.serial);
    } catch (const StoreError&) {
        if (!slot.damaged) {
            slot.damaged = true;
            DropSessions(index);
            if (emit_events) PushEvent(index, TARNEL_EVENT_OBJECTS_CHANGED);
        }
        return;
    }
    if (!record) {
        RemoveToken(index, emit_events);
        return;
    }
    if (slot.damaged) {
        // Repaired behind our back: start afresh, as for a new insertion.
        std::string serial = slot.serial;
        InsertToken(index, serial, emit_events);
        return;
    }
    TokenRecord before = std::move(slot.token);
    slot.token = std::move(*record);
    slot.Reindex();
    if (emit_events) DiffTokens(index, before, slot.token);
    // Handles of objects that no longer exist are released.
    for (auto it = slot.handles.begin(); it != slot.handles.end();) {
        if (!IsSessionObject(it->first) && !slot.index.count(it->first)) {
            objects_.erase(it->second);
            it = slot.handles.erase(it);
        } else {
            ++it;
        }
    }
}

void Module::DiffTokens(std::size_t index, const TokenRecord& before, const TokenRecord& after) {
    auto& slot = slots_[index];
    if (after.init_epoch != before.init_epoch) {
        bool had_sessions = slot.login != LoginState::kNone || HasSessions(index);
        DropSessions(index);
        PushEvent(index,
                  had_sessions ? TARNEL_EVENT_SESSION_INVALIDATED : TARNEL_EVENT_OBJECTS_CHANGED);
        return;
    }
    if (after.label != before.label) PushEvent(index, TARNEL_EVENT_LABEL_CHANGED);
    const auto& u0 = before.user_pin;
    const auto& u1 = after.user_pin;
    // A lock is reported once the check that made it has written its outcome: a pending check
    // on the last try may be a right PIN that lifts it again.
    if (u1.set && u1.max_tries > 0 && u1.tries_left == 0 && !after.pin_check_pending &&
        (u0.tries_left > 0 || !u0.set || before.pin_check_pending)) {
        PushEvent(index, TARNEL_EVENT_USER_PIN_LOCKED);
    } else if (after.user_pin_epoch != before.user_pin_epoch) {
        PushEvent(index, after.last_user_pin_change == PinChange::kBySecurityOfficer
                             ? TARNEL_EVENT_USER_PIN_UNBLOCKED
                             : TARNEL_EVENT_USER_PIN_CHANGED);
    }
    std::unordered_map<std::uint64_t, std::uint64_t> old_revisions;
    old_revisions.reserve(before.objects.size());
    for (const auto& o : before.objects) old_revisions.emplace(o.id, o.revision);
    bool created = false, modified = false;
    for (const auto& o : after.objects) {
        auto it = old_revisions.find(o.id);
        if (it == old_revisions.end()) {
            created = true;
        } else {
            if (it->second != o.revision) modified = true;
            old_revisions.erase(it);
        }
    }
    bool destroyed = !old_revisions.empty();
    if (created) PushEvent(index, TARNEL_EVENT_OBJECT_CREATED);
    if (destroyed) PushEvent(index, TARNEL_EVENT_OBJECT_DESTROYED);
    bool settings = after.write_protected != before.write_protected ||
                    after.timeout_ms != before.timeout_ms || after.capacity != before.capacity ||
                    after.card_version != before.card_version;
    if (modified || settings) PushEvent(index, TARNEL_EVENT_OBJECTS_CHANGED);
}

void Module::CheckIdle(std::size_t index) {
    auto& slot = slots_[index];
    if (slot.login == LoginState::kNone || !slot.present() || slot.token.timeout_ms == 0) return;
    auto idle = Clock::now() - slot.last_activity;
    if (idle < std::chrono::milliseconds(slot.token.timeout_ms)) return;
    LogoutSlot(index);
    slot.timed_out = true;
    PushEvent(index, TARNEL_EVENT_IDLE_TIMEOUT);
}

void Module::CheckIdleAll() {
    for (std::size_t i = 0; i < slots_.size(); ++i) CheckIdle(i);
}

CK_RV Module::WaitForEvent(std::unique_lock<std::mutex>& lock, bool aux, CK_FLAGS flags,
                           CK_SLOT_ID* slot, CK_ULONG* code) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const std::uint64_t life = life_;
    for (;;) {
        if (!initialized_ || life_ != life) return CKR_CRYPTOKI_NOT_INITIALIZED;
        Refresh(true);
        CheckIdleAll();
        if (aux && !aux_events_.empty()) {
            *slot = aux_events_.front().first;
            if (code) *code = aux_events_.front().second;
            aux_events_.pop_front();
            return CKR_OK;
        }
        if (!aux && !std_events_.empty()) {
            *slot = std_events_.front();
            std_events_.pop_front();
            return CKR_OK;
        }
        if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
        changed.wait_for(lock, kPollInterval);
    }
}

}  // namespace tarnel::softtoken
