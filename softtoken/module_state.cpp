// Slots, tokens, sessions, login and objects of the software token inside one application.
#include "softtoken/module_state.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "softtoken/crypto_operation.h"
#include "softtoken/mechanism_table.h"
#include "softtoken/object_rules.h"
#include "softtoken/pin_attempt.h"
#include "softtoken/pin_crypto.h"
#include "softtoken/token_admin.h"

namespace tarnel::softtoken {
namespace {

// Reported as manufacturerID in both SlotInfo and TokenInfo.
constexpr char kManufacturer[] = "Halvorn Datasystems Ltd";

void Pad(CK_UTF8CHAR* out, std::size_t size, const std::string& text) {
    PadField(out, size, text);
}

bool PinMatchesRange(const SecureBuffer& pin) {
    return PinLengthOk(pin.size());
}

// The CKF_*_PIN_* counter flags of one PIN; none for a PIN that is not set or has no limit.
CK_FLAGS PinCounterFlags(const PinRecord& p, CK_FLAGS locked, CK_FLAGS final_try,
                         CK_FLAGS count_low) {
    // Example with max_tries 5: 5 tries left gives no flag, 3 gives count_low, 1 gives final_try
    // and count_low, and 0 gives locked and count_low.
    if (!p.set || p.max_tries == 0) return 0;
    CK_FLAGS f = 0;
    if (p.tries_left == 0)
        f |= locked;
    else if (p.tries_left == 1)
        f |= final_try;
    if (p.tries_left < p.max_tries) f |= count_low;
    return f;
}

// Answers a list query the usual way: the size alone when list is null, CKR_BUFFER_TOO_SMALL
// (with the size needed) when the caller's buffer is short.
template <typename T>
CK_RV FillList(const std::vector<T>& items, T* list, CK_ULONG_PTR count) {
    // count must not be null; callers check it. Example: three items with *count 2 set *count to
    // 3, copy nothing and return CKR_BUFFER_TOO_SMALL.
    if (!list) {
        *count = items.size();
        return CKR_OK;
    }
    if (*count < items.size()) {
        *count = items.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(items.begin(), items.end(), list);
    *count = items.size();
    return CKR_OK;
}

// A linear search by id, used for session objects and for token objects inside a commit.
std::vector<StoredObject>::iterator FindById(std::vector<StoredObject>& objects, std::uint64_t id) {
    return std::find_if(objects.begin(), objects.end(),
                        [&](const StoredObject& x) { return x.id == id; });
}

// Copies the template's values into the object, replacing those it had.
void WriteAttributes(StoredObject& o, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    // Each attribute present is replaced or added, and nothing is removed. Callers check the
    // changes first with CheckAttributeChange.
    for (CK_ULONG i = 0; i < count; ++i) {
        auto* p = static_cast<const std::uint8_t*>(attrs[i].pValue);
        o.attributes[attrs[i].type] = Bytes(p, p + attrs[i].ulValueLen);
    }
}

}  // namespace

void SlotState::Reindex() {
    index.clear();
    index.reserve(token.objects.size());
    // Maps each id to its position in token.objects. It must run again whenever that vector is
    // replaced, since Object looks positions up here.
    for (std::size_t i = 0; i < token.objects.size(); ++i) index[token.objects[i].id] = i;
}

StoredObject* SlotState::SessionObject(std::uint64_t id) {
    auto it = FindById(session_objects, id);
    return it == session_objects.end() ? nullptr : &*it;
}

const StoredObject* SlotState::Object(std::uint64_t id) const {
    // Session ids are searched in the session list and all others through the index. A returned
    // pointer is good only until token.objects next changes, which each successful commit does.
    if (IsSessionObject(id)) return const_cast<SlotState*>(this)->SessionObject(id);
    auto it = index.find(id);
    return it == index.end() ? nullptr : &token.objects[it->second];
}

namespace {

// Runs among the process's exit handlers, before OpenSSL's own clean-up (registered after it):
// takes the module's lock for good, so that a thread still waiting for a slot event, or one
// that enters the library now, stops at the lock instead of using OpenSSL's freed state while
// the process ends without C_Finalize.
void StopAtExit() {
    // The lock is never released; the process is ending.
    Module::Instance().mu.lock();
}

}  // namespace

Module& Module::Instance() {
    // The Module is built in raw static storage and never destroyed, so no destructor runs at exit
    // while another thread may still be inside it.
    alignas(Module) static unsigned char storage[sizeof(Module)];
    static Module* const module = [] {
        // OpenSSL first registers its exit clean-up; ours, registered after it, runs before it.
        // (A call with no option is a no-op once anything was initialized; this one is not.)
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        // The Module is constructed after OpenSSL is initialized, and StopAtExit is registered
        // after OpenSSL's clean-up.
        Module* m = ::new (storage) Module();
        std::atexit(StopAtExit);
        return m;
    }();
    return *module;
}

// ---------------------------------------------------------------- life cycle

CK_RV Module::Initialize(CK_VOID_PTR args) {
    // A second Initialize without Finalize is refused and leaves the current state alone.
    if (initialized_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (args) {
        auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
        // The mutex callbacks must be given all together or not at all; a partial set is a bad
        // argument.
        int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) +
                    (a->LockMutex != nullptr) + (a->UnlockMutex != nullptr);
        if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
        // Only the operating system's locks are used; callbacks alone cannot be honoured.
        if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
    }
    // Without arguments, the library may create threads.
    may_create_threads_ = !args || !(static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags &
                                     CKF_LIBRARY_CANT_CREATE_OS_THREADS);
    // The store is adopted only when EnsureExists succeeds.
    auto store = std::make_unique<TokenStore>(TokenStore::DefaultDir());
    try {
        store->EnsureExists();
        store_ = std::move(store);
    } catch (const StoreError& e) {
        // A store that cannot be created, or that another user could change under us, is not
        // used: the readers are the default ones, all empty.
        std::fprintf(stderr, "libTarnelMeridianPKCS11: %s\n", e.what());
        store_.reset();
    }
    slots_.clear();
    sessions_.clear();
    objects_.clear();
    aux_events_.clear();
    std_events_.clear();
    // The default reader table is used, with every inserted entry blanked so all slots start
    // empty, and one slot is made per reader.
    readers_ = ReaderTable{};
    readers_.inserted.assign(readers_.inserted.size(), std::string());
    slots_.resize(readers_.inserted.size());
    try {
        if (store_) {
            // The store's change counter is recorded as seen before the saved readers are applied.
            seen_changes_ = store_->ChangeCounter();
            ApplyReaders(store_->LoadReaders());
        }
    } catch (const StoreError&) {
        // A damaged reader table: keep the default readers, all empty.
    }
    // The start-up view is the baseline: nothing seen so far is an event.
    aux_events_.clear();
    std_events_.clear();
    initialized_ = true;
    return CKR_OK;
}

CK_RV Module::Finalize() {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized_ = false;
    // life_ is incremented on each Finalize.
    ++life_;
    sessions_.clear();
    objects_.clear();
    slots_.clear();
    aux_events_.clear();
    std_events_.clear();
    // Provider handles go too, and any waiting key pair is discarded without being written.
    providers_.clear();
    provider_keys_.clear();
    store_.reset();
    // Every thread waiting on changed is woken after the state is cleared.
    changed.notify_all();
    return CKR_OK;
}

// ---------------------------------------------------------------- helpers

CK_RV Module::SlotIndex(CK_SLOT_ID id, std::size_t& index) const {
    // The lower bound is tested before subtracting, so the unsigned difference cannot wrap.
    // Example: first_slot_id 1 with four slots accepts ids 1 to 4 and refuses 0 and 5.
    if (id < readers_.first_slot_id) return CKR_SLOT_ID_INVALID;
    CK_SLOT_ID i = id - readers_.first_slot_id;
    if (i >= slots_.size()) return CKR_SLOT_ID_INVALID;
    index = i;
    return CKR_OK;
}

CK_RV Module::TokenSlot(CK_SLOT_ID id, std::size_t& index) {
    Refresh(false);
    CK_RV rv = SlotIndex(id, index);
    if (rv != CKR_OK) return rv;
    // A missing token is reported before a damaged one.
    if (!slots_[index].present()) return CKR_TOKEN_NOT_PRESENT;
    if (slots_[index].damaged) return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV Module::SessionOf(CK_SESSION_HANDLE h, Session*& session) {
    Refresh(false);
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    session = &it->second;
    auto& slot = slots_[session->slot];
    // A session on a damaged token fails every call made through it.
    if (slot.damaged) return CKR_DEVICE_ERROR;
    // Idle state is checked before last_activity is updated, so this call is judged against the
    // previous activity.
    CheckIdle(session->slot);
    slot.last_activity = Clock::now();
    return CKR_OK;
}

CK_OBJECT_HANDLE Module::HandleFor(std::size_t slot, std::uint64_t id) {
    // An object keeps one handle per slot for as long as the handle is remembered. objects_ maps
    // the handle back to its slot and id.
    auto& handles = slots_[slot].handles;
    auto it = handles.find(id);
    if (it != handles.end()) return it->second;
    CK_OBJECT_HANDLE h = next_object_++;
    handles.emplace(id, h);
    objects_.emplace(h, ObjectRef{slot, id});
    return h;
}

CK_RV Module::VisibleObject(const Session& s, CK_OBJECT_HANDLE h, const StoredObject*& object) {
    auto it = objects_.find(h);
    // A handle from another slot is invalid in this session.
    if (it == objects_.end() || it->second.slot != s.slot) return CKR_OBJECT_HANDLE_INVALID;
    const auto& slot = slots_[s.slot];
    object = slot.Object(it->second.id);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    // A private object without a user login reads as an invalid handle rather than as a login
    // error.
    if (object->Bool(CKA_PRIVATE) && slot.login != LoginState::kUser)
        return CKR_OBJECT_HANDLE_INVALID;
    return CKR_OK;
}

CK_RV Module::ObjectOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, Session*& session,
                       const StoredObject*& object) {
    CK_RV rv = SessionOf(h, session);
    if (rv != CKR_OK) return rv;
    return VisibleObject(*session, obj, object);
}

CK_RV Module::TokenObjectWritable(const Session& s, const StoredObject& o) const {
    const auto& slot = slots_[s.slot];
    // A read-only session is reported before a missing login, and a missing login before write
    // protection.
    if (!s.rw()) return CKR_SESSION_READ_ONLY;
    if (o.Bool(CKA_PRIVATE) && slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    if (slot.token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    return CKR_OK;
}

bool Module::HasSessions(std::size_t slot) const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& kv) { return kv.second.slot == slot; });
}

void Module::LogoutSlot(std::size_t slot) {
    // The unsealed keys go with the login, with the operations that hold them; freeing them
    // clears their numbers.
    slots_[slot].key_cache.clear();
    for (auto& [h, s] : sessions_)
        if (s.slot == slot)
            for (auto& op : s.operations) op.reset();

    // The login state and token key are cleared before the login marker is released.
    slots_[slot].login = LoginState::kNone;
    slots_[slot].token_key.Wipe();
    slots_[slot].login_marker.Release();
}

void Module::DropSessions(std::size_t slot) {
    // Sessions go first, then all session objects of the slot, then the login.
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.slot == slot; });
    DestroySessionObjects(slot, CK_INVALID_HANDLE);
    LogoutSlot(slot);
}

void Module::ForgetHandle(std::size_t slot, std::uint64_t id) {
    auto& handles = slots_[slot].handles;
    auto it = handles.find(id);
    // A missing handle is a no-op; otherwise both directions of the mapping go.
    if (it == handles.end()) return;
    objects_.erase(it->second);
    handles.erase(it);
}

// Destroys the session objects of one session, or of all sessions when owner is
// CK_INVALID_HANDLE.
void Module::DestroySessionObjects(std::size_t slot, CK_SESSION_HANDLE owner) {
    auto& state = slots_[slot];
    auto& objects = state.session_objects;
    for (auto it = objects.begin(); it != objects.end();) {
        // With CK_INVALID_HANDLE every session object goes; otherwise only those recorded for
        // owner.
        if (owner == CK_INVALID_HANDLE || state.session_owner[it->id] == owner) {
            ForgetHandle(slot, it->id);
            state.session_owner.erase(it->id);
            it = objects.erase(it);
        } else {
            ++it;
        }
    }
}

CK_RV Module::Commit(std::size_t index, const Change& change) {
    auto& slot = slots_[index];
    const std::string serial = slot.serial;
    const std::uint64_t epoch = slot.token.init_epoch;
    // The store lock is held through reload, change and save, so no other process commits between
    // reading the token and writing it.
    auto lock = store_->Lock();
    // Catch up with what other processes committed before changing anything.
    auto generation = store_->PeekTokenGeneration(serial);
    // A token the store no longer has is removed from the slot.
    if (!generation) {
        RemoveToken(index, true);
        return CKR_DEVICE_REMOVED;
    }
    // A generation that differs means another process committed, so the token is reloaded before
    // the change sees it.
    if (*generation != slot.token.generation) ReloadToken(index, true);
    // The reload may have put another token in the slot, and that counts as removal.
    if (slot.serial != serial) return CKR_DEVICE_REMOVED;
    if (slot.damaged) return CKR_DEVICE_ERROR;
    // A changed init epoch means the token was initialized since this call began.
    if (slot.token.init_epoch != epoch) return CKR_SESSION_HANDLE_INVALID;
    // The change works on a copy. An error with dirty still false leaves the slot's token
    // untouched.
    TokenRecord copy = slot.token;
    bool dirty = false;
    CK_RV rv = change(copy, dirty);
    // A dirty copy is saved even when the change returns an error, so a failed PIN check still
    // stores its lowered counter.
    if (dirty) {
        try {
            store_->SaveToken(copy);
        } catch (const StoreFullError&) {
            // Nothing was written: a token that big could not be read again.
            return CKR_DEVICE_MEMORY;
        }
    }
    // A PIN check writes its lowered counter while the change runs.
    if (dirty || copy.generation != slot.token.generation) {
        seen_changes_ = store_->ChangeCounter();
        slot.token = std::move(copy);
        slot.Reindex();
    }
    return rv;
}

CK_RV Module::CheckPinWithCounter(TokenRecord& t, bool so, const SecureBuffer& pin, bool& dirty,
                                  SecureBuffer* token_key) {
    // The store is passed so that AttemptPin can write the lowered counter.
    return AttemptPin(*store_, t, so, pin.view(), token_key, dirty);
}

// ---------------------------------------------------------------- slots and tokens

CK_RV Module::SlotList(bool token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (!count) return CKR_ARGUMENTS_BAD;
    Refresh(false);
    std::vector<CK_SLOT_ID> ids;
    // With token_present, only slots holding a token are listed.
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (!token_present || slots_[i].present()) ids.push_back(SlotId(i));
    return FillList(ids, list, count);
}

CK_RV Module::SlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    if (!info) return CKR_ARGUMENTS_BAD;
    Refresh(false);
    std::size_t index;
    CK_RV rv = SlotIndex(id, index);
    if (rv != CKR_OK) return rv;
    std::memset(info, 0, sizeof *info);
    // Example: slot id 3 is described as "Tarnel Meridian Virtual Reader 3", the text
    // ProviderAcquire matches against a path's description.
    Pad(info->slotDescription, sizeof info->slotDescription,
        "Tarnel Meridian Virtual Reader " + std::to_string(id));
    Pad(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    // Every slot reports a removable hardware device.
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (slots_[index].present()) info->flags |= CKF_TOKEN_PRESENT;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV Module::TokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    if (!info) return CKR_ARGUMENTS_BAD;
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    const auto& slot = slots_[index];
    const auto& t = slot.token;
    std::memset(info, 0, sizeof *info);
    Pad(info->label, sizeof info->label, t.label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    Pad(info->model, sizeof info->model, t.model);
    Pad(info->serialNumber, sizeof info->serialNumber, t.serial);
    CK_FLAGS f = CKF_RNG | CKF_LOGIN_REQUIRED;
    if (t.initialized) f |= CKF_TOKEN_INITIALIZED;
    if (t.write_protected) f |= CKF_WRITE_PROTECTED;
    if (t.user_pin.set) f |= CKF_USER_PIN_INITIALIZED;
    // The counter flags of a PIN are only reported for a PIN that is set and has a try limit.
    f |= PinCounterFlags(t.user_pin, CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY,
                         CKF_USER_PIN_COUNT_LOW);
    f |= PinCounterFlags(t.so_pin, CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_COUNT_LOW);
    info->flags = f;
    CK_ULONG open = 0, rw = 0;
    // Only this application's sessions on the slot are counted.
    for (const auto& [h, sess] : sessions_) {
        if (sess.slot != index) continue;
        ++open;
        if (sess.rw()) ++rw;
    }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = open;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = kMaxPinLength;
    info->ulMinPinLen = kMinPinLength;
    // Public and private memory share one capacity and report the same free space.
    info->ulTotalPublicMemory = t.capacity;
    info->ulFreePublicMemory = t.FreeMemory();
    info->ulTotalPrivateMemory = t.capacity;
    info->ulFreePrivateMemory = t.FreeMemory();
    info->hardwareVersion = {1, 0};
    // The firmware version takes bits 16 to 23 and bits 0 to 7 of card_version. Example:
    // 0x00020005 gives 2.5.
    info->firmwareVersion = {static_cast<CK_BYTE>((t.card_version >> 16) & 0xFF),
                             static_cast<CK_BYTE>(t.card_version & 0xFF)};
    // utcTime is left blank.
    std::memset(info->utcTime, ' ', sizeof info->utcTime);
    return CKR_OK;
}

CK_RV Module::MechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (!count) return CKR_ARGUMENTS_BAD;
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    std::vector<CK_MECHANISM_TYPE> types;
    // The mechanisms come from the token's own set, so slots may differ.
    for (const auto& m : MechanismsOf(slots_[index].token.mechanisms)) types.push_back(m.type);
    return FillList(types, list, count);
}

CK_RV Module::MechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    if (!info) return CKR_ARGUMENTS_BAD;
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    for (const auto& m : MechanismsOf(slots_[index].token.mechanisms)) {
        if (m.type == type) {
            *info = m.info;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV Module::InitToken(CK_SLOT_ID id, const SecureBuffer& so_pin, const std::string& label) {
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    // Sessions of this application block the initialization.
    if (HasSessions(index)) return CKR_SESSION_EXISTS;
    if (slots_[index].token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    return Commit(index, [&](TokenRecord& t, bool& dirty) {
        // Another application holding a login marker blocks the initialization under the store
        // lock.
        if (store_->LoginHeld(t.serial)) return static_cast<CK_RV>(CKR_SESSION_EXISTS);
        // A set SO PIN must be given correctly, and a wrong one lowers its counter. Without one,
        // only the new PIN's length is checked.
        if (t.so_pin.set) {
            CK_RV r = CheckPinWithCounter(t, true, so_pin, dirty, nullptr);
            if (r != CKR_OK) return r;
        } else if (!PinLengthOk(so_pin.size())) {
            return static_cast<CK_RV>(CKR_PIN_LEN_RANGE);
        }
        InitParameters p;
        p.label = label;
        p.so_pin = so_pin;
        // The try limits are kept from the token as it was.
        p.so_tries = t.so_pin.max_tries;
        p.user_tries = t.user_pin.max_tries;
        SecureBuffer key;
        InitializeToken(t, p, key);
        dirty = true;
        return static_cast<CK_RV>(CKR_OK);
    });
}

// ---------------------------------------------------------------- sessions and login

CK_RV Module::OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_SESSION_HANDLE_PTR out) {
    if (!out) return CKR_ARGUMENTS_BAD;
    // Only serial sessions are accepted.
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    auto& slot = slots_[index];
    CheckIdle(index);
    // A read-only session cannot open while the SO is logged in.
    if (!(flags & CKF_RW_SESSION) && slot.login == LoginState::kSo)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    Session s;
    s.slot = index;
    // Only the serial and read-write flags are kept.
    s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CK_SESSION_HANDLE h = next_session_++;
    sessions_.emplace(h, std::move(s));
    slot.last_activity = Clock::now();
    *out = h;
    return CKR_OK;
}

CK_RV Module::CloseSession(CK_SESSION_HANDLE h) {
    Refresh(false);
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    std::size_t slot = it->second.slot;
    sessions_.erase(it);
    // The closed session's session objects go with it.
    DestroySessionObjects(slot, h);
    // The application's login ends with its last session on the token.
    if (!HasSessions(slot)) LogoutSlot(slot);
    return CKR_OK;
}

CK_RV Module::CloseAllSessions(CK_SLOT_ID id) {
    Refresh(false);
    std::size_t index;
    // SlotIndex is used, not TokenSlot, so sessions close even when the token is absent.
    CK_RV rv = SlotIndex(id, index);
    if (rv != CKR_OK) return rv;
    DropSessions(index);
    return CKR_OK;
}

CK_RV Module::SessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    if (!info) return CKR_ARGUMENTS_BAD;
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    info->slotID = SlotId(s->slot);
    info->flags = s->flags;
    info->ulDeviceError = 0;
    // The state follows the slot's shared login. The SO is always in a read-write state, because
    // read-only sessions are refused while it is logged in.
    switch (slots_[s->slot].login) {
        case LoginState::kUser:
            info->state = s->rw() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
            break;
        case LoginState::kSo:
            info->state = CKS_RW_SO_FUNCTIONS;
            break;
        case LoginState::kNone:
            info->state = s->rw() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
            break;
    }
    return CKR_OK;
}

CK_RV Module::Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, const SecureBuffer& pin) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    // Context-specific login is answered as if no operation had been started.
    if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    if (user != CKU_USER && user != CKU_SO) return CKR_USER_TYPE_INVALID;
    std::size_t index = s->slot;
    auto& slot = slots_[index];
    LoginState wanted = user == CKU_SO ? LoginState::kSo : LoginState::kUser;
    // A second login of the same kind is refused, as is one of another kind.
    if (slot.login == wanted) return CKR_USER_ALREADY_LOGGED_IN;
    if (slot.login != LoginState::kNone) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (wanted == LoginState::kSo) {
        // The SO cannot log in while any read-only session exists on the slot.
        for (const auto& [other, sess] : sessions_)
            if (sess.slot == index && !sess.rw()) return CKR_SESSION_READ_ONLY_EXISTS;
    }
    if (wanted == LoginState::kUser && !slot.token.user_pin.set)
        return CKR_USER_PIN_NOT_INITIALIZED;
    // An out-of-range PIN is refused before the counter is checked, so it costs no try.
    if (!PinMatchesRange(pin)) return CKR_PIN_LEN_RANGE;
    SecureBuffer key;
    LoginMarker marker;
    rv = Commit(index, [&](TokenRecord& t, bool& dirty) {
        CK_RV r = CheckPinWithCounter(t, wanted == LoginState::kSo, pin, dirty, &key);
        // Taken under the store lock, so a wipe by another application sees this login.
        if (r == CKR_OK) marker = store_->HoldLoginMarker(t.serial);
        return r;
    });
    if (rv != CKR_OK) return rv;
    slot.login = wanted;
    slot.token_key = std::move(key);
    slot.login_marker = std::move(marker);
    slot.timed_out = false;
    slot.last_activity = Clock::now();
    return CKR_OK;
}

CK_RV Module::Logout(CK_SESSION_HANDLE h) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    if (slots_[s->slot].login == LoginState::kNone) return CKR_USER_NOT_LOGGED_IN;
    LogoutSlot(s->slot);
    return CKR_OK;
}

CK_RV Module::InitPin(CK_SESSION_HANDLE h, const SecureBuffer& pin) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    auto& slot = slots_[s->slot];
    if (!s->rw()) return CKR_SESSION_READ_ONLY;
    // Only the SO, in a read-write session, may set the user PIN.
    if (slot.login != LoginState::kSo) return CKR_USER_NOT_LOGGED_IN;
    if (!PinMatchesRange(pin)) return CKR_PIN_LEN_RANGE;
    if (slot.token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    // The SO login's token key is copied before the commit.
    const SecureBuffer key = slot.token_key;
    return Commit(s->slot, [&](TokenRecord& t, bool& dirty) {
        SetUserPin(t, pin.view(), key, PinChange::kBySecurityOfficer);
        dirty = true;
        return static_cast<CK_RV>(CKR_OK);
    });
}

CK_RV Module::SetPin(CK_SESSION_HANDLE h, const SecureBuffer& old_pin,
                     const SecureBuffer& new_pin) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    if (!s->rw()) return CKR_SESSION_READ_ONLY;
    auto& slot = slots_[s->slot];
    // With the SO logged in, the SO PIN changes; in any other state, the user PIN changes, even
    // without a login.
    bool so = slot.login == LoginState::kSo;
    if (!so && !slot.token.user_pin.set) return CKR_USER_PIN_NOT_INITIALIZED;
    if (!PinMatchesRange(new_pin)) return CKR_PIN_LEN_RANGE;
    if (slot.token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    // An old PIN of the wrong length reads as incorrect and costs no try.
    if (!PinMatchesRange(old_pin)) return CKR_PIN_INCORRECT;
    return Commit(s->slot, [&](TokenRecord& t, bool& dirty) {
        SecureBuffer key;
        CK_RV r = CheckPinWithCounter(t, so, old_pin, dirty, &key);
        if (r != CKR_OK) return r;
        if (so)
            SetSoPin(t, new_pin.view(), key);
        else
            SetUserPin(t, new_pin.view(), key, PinChange::kByUser);
        dirty = true;
        return static_cast<CK_RV>(CKR_OK);
    });
}

// ---------------------------------------------------------------- objects

CK_RV Module::CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                           CK_OBJECT_HANDLE_PTR out) {
    if (!out || (count > 0 && !attrs)) return CKR_ARGUMENTS_BAD;
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    StoredObject object;
    SecretAttributes secrets;
    rv = BuildObject(attrs, count, object, secrets);
    if (rv != CKR_OK) return rv;
    std::size_t index = s->slot;
    auto& slot = slots_[index];
    bool needs_user =
        object.Bool(CKA_PRIVATE) || !secrets.empty() || object.Ulong(CKA_CLASS) == CKO_PRIVATE_KEY;
    // The token key is given only under a user login. A session object with secrets passes only
    // under that login, so key is not null when used for it.
    const SecureBuffer* key = slot.login == LoginState::kUser ? &slot.token_key : nullptr;
    if (!object.Bool(CKA_TOKEN)) {
        // A session object: any session may make one; it lives in this application only.
        if (needs_user && slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
        // kSessionObjectBit marks the id as a session object's, and the owning session is recorded
        // so closing it destroys the object.
        object.id = kSessionObjectBit | next_session_object_++;
        object.revision = 1;
        if (!secrets.empty()) SealSecrets(object, secrets, *key, slot.token.serial);
        slot.session_objects.push_back(std::move(object));
        slot.session_owner[slot.session_objects.back().id] = h;
        *out = HandleFor(index, slot.session_objects.back().id);
        return CKR_OK;
    }
    // Token objects need a read-write session, then a login if needed, then a writable token.
    if (!s->rw()) return CKR_SESSION_READ_ONLY;
    if (needs_user && slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    if (slot.token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    std::uint64_t id = 0;
    rv = Commit(index, [&](TokenRecord& t, bool& dirty) {
        CK_RV r = AddObject(t, object, secrets, key);
        if (r == CKR_OK) {
            dirty = true;
            id = object.id;
        }
        return r;
    });
    if (rv != CKR_OK) return rv;
    *out = HandleFor(index, id);
    return CKR_OK;
}

CK_RV Module::DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
    Session* s;
    const StoredObject* o;
    CK_RV rv = ObjectOf(h, obj, s, o);
    if (rv != CKR_OK) return rv;
    std::size_t index = s->slot;
    auto& slot = slots_[index];
    // CKA_DESTROYABLE defaults to true.
    if (!o->Bool(CKA_DESTROYABLE, true)) return CKR_ACTION_PROHIBITED;
    std::uint64_t id = o->id;
    if (IsSessionObject(id)) {
        slot.session_objects.erase(FindById(slot.session_objects, id));
        slot.session_owner.erase(id);
        // A session object is removed at once, with its cached key and handle.
        slot.key_cache.erase(id);  // a destroyed key's unsealed copy goes at once
        ForgetHandle(index, id);
        return CKR_OK;
    }
    rv = TokenObjectWritable(*s, *o);
    if (rv != CKR_OK) return rv;
    rv = Commit(index, [&](TokenRecord& t, bool& dirty) {
        auto it = FindById(t.objects, id);
        if (it == t.objects.end()) return static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID);
        t.objects.erase(it);
        dirty = true;
        return static_cast<CK_RV>(CKR_OK);
    });
    // An object another process already removed is still forgotten here, but its error is
    // returned.
    if (rv == CKR_OK || rv == CKR_OBJECT_HANDLE_INVALID) {
        slot.key_cache.erase(id);
        ForgetHandle(index, id);
    }
    return rv;
}

// A secret key component, readable only when the key is neither sensitive nor unextractable
// and the user is logged in (the token key opens it).
bool Module::ReadSealed(std::size_t slot, const StoredObject& o, CK_ATTRIBUTE_TYPE type,
                        SecureBuffer& out) {
    const auto& state = slots_[slot];
    // A missing CKA_SENSITIVE counts as true and a missing CKA_EXTRACTABLE as false, so both must
    // be stated for a read.
    if (o.Bool(CKA_SENSITIVE, true) || !o.Bool(CKA_EXTRACTABLE, false)) return false;
    if (state.login != LoginState::kUser || state.token_key.empty()) return false;
    SecureBuffer plain;
    // The component opens with the token key under a context built from the token serial and
    // object id.
    if (!Open(state.token_key, o.sealed, SealContext(state.token.serial, o.id), plain))
        return false;
    // The first component of this type; a broken layout before it refuses the read.
    SealedComponents parts(plain);
    while (parts.Next()) {
        if (parts.type() == type) {
            out = SecureBuffer(parts.data(), parts.size());
            return true;
        }
    }
    return false;
}

CK_RV Module::GetAttributes(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR attrs,
                            CK_ULONG count) {
    if (count > 0 && !attrs) return CKR_ARGUMENTS_BAD;
    Session* s;
    const StoredObject* o;
    CK_RV rv = ObjectOf(h, obj, s, o);
    if (rv != CKR_OK) return rv;
    CK_RV result = CKR_OK;
    // Each failing attribute gets CK_UNAVAILABLE_INFORMATION while the loop goes on; the first
    // error found is returned.
    auto fail = [&](CK_ATTRIBUTE& a, CK_RV why) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (result == CKR_OK) result = why;
    };
    for (CK_ULONG i = 0; i < count; ++i) {
        auto& a = attrs[i];
        std::span<const std::uint8_t> value;
        SecureBuffer unsealed;  // a readable sealed component, wiped when the loop moves on
        // Plain attributes come first. A type neither stored nor sealed is invalid, and a sealed
        // one that cannot be read is sensitive.
        if (const Bytes* stored = o->Find(a.type)) {
            value = *stored;
        } else {
            bool sealed = std::find(o->sealed_types.begin(), o->sealed_types.end(), a.type) !=
                          o->sealed_types.end();
            if (!sealed) {
                fail(a, CKR_ATTRIBUTE_TYPE_INVALID);
                continue;
            }
            if (!ReadSealed(s->slot, *o, a.type, unsealed)) {
                fail(a, CKR_ATTRIBUTE_SENSITIVE);
                continue;
            }
            value = {unsealed.data(), unsealed.size()};
        }
        // A null pValue asks for the length alone.
        if (!a.pValue) {
            a.ulValueLen = value.size();
        } else if (a.ulValueLen < value.size()) {
            fail(a, CKR_BUFFER_TOO_SMALL);
        } else {
            if (!value.empty()) std::memcpy(a.pValue, value.data(), value.size());
            a.ulValueLen = value.size();
        }
    }
    return result;
}

CK_RV Module::SetAttributes(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR attrs,
                            CK_ULONG count) {
    if (count > 0 && !attrs) return CKR_ARGUMENTS_BAD;
    Session* s;
    const StoredObject* o;
    CK_RV rv = ObjectOf(h, obj, s, o);
    if (rv != CKR_OK) return rv;
    std::size_t index = s->slot;
    auto& slot = slots_[index];
    if (!o->Bool(CKA_MODIFIABLE, true)) return CKR_ACTION_PROHIBITED;
    // Every change is checked before anything is written, so one refused attribute leaves the
    // object unchanged.
    for (CK_ULONG i = 0; i < count; ++i) {
        rv = CheckAttributeChange(*o, attrs[i]);
        if (rv != CKR_OK) return rv;
    }
    std::uint64_t id = o->id;
    if (IsSessionObject(id)) {
        StoredObject* so = slot.SessionObject(id);
        WriteAttributes(*so, attrs, count);
        // A session object changes in place and its revision rises.
        ++so->revision;
        return CKR_OK;
    }
    rv = TokenObjectWritable(*s, *o);
    if (rv != CKR_OK) return rv;
    return Commit(index, [&](TokenRecord& t, bool& dirty) {
        auto it = FindById(t.objects, id);
        if (it == t.objects.end()) return static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID);
        std::uint64_t before = it->StorageSize();
        WriteAttributes(*it, attrs, count);
        std::uint64_t after = it->StorageSize();
        // Only growth is measured against free memory. Example: a value growing from 10 to 40
        // bytes needs 30 free bytes.
        if (after > before && after - before > t.FreeMemory())
            return static_cast<CK_RV>(CKR_DEVICE_MEMORY);
        // On error the copy is not saved, so the object stays as it was.
        ++it->revision;
        dirty = true;
        return static_cast<CK_RV>(CKR_OK);
    });
}

CK_RV Module::ObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ULONG_PTR size) {
    if (!size) return CKR_ARGUMENTS_BAD;
    Session* s;
    const StoredObject* o;
    CK_RV rv = ObjectOf(h, obj, s, o);
    if (rv != CKR_OK) return rv;
    *size = o->StorageSize();
    return CKR_OK;
}

CK_RV Module::FindInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    if (count > 0 && !attrs) return CKR_ARGUMENTS_BAD;
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    if (s->find_active) return CKR_OPERATION_ACTIVE;
    // A template entry with a length but no value is refused.
    for (CK_ULONG i = 0; i < count; ++i)
        if (attrs[i].ulValueLen > 0 && !attrs[i].pValue) return CKR_ARGUMENTS_BAD;
    const auto& slot = slots_[s->slot];
    bool user = slot.login == LoginState::kUser;
    s->found.clear();
    s->found_pos = 0;
    // A match needs every template attribute present with exactly equal bytes; an empty template
    // matches every visible object.
    auto consider = [&](const StoredObject& o) {
        if (!user && o.Bool(CKA_PRIVATE)) return;
        for (CK_ULONG i = 0; i < count; ++i) {
            const Bytes* v = o.Find(attrs[i].type);
            if (!v || v->size() != attrs[i].ulValueLen ||
                (!v->empty() && std::memcmp(v->data(), attrs[i].pValue, v->size()) != 0))
                return;
        }
        s->found.push_back(HandleFor(s->slot, o.id));
    };
    // Handles are fixed at init, token objects first and then session objects.
    for (const auto& o : slot.token.objects) consider(o);
    for (const auto& o : slot.session_objects) consider(o);
    s->find_active = true;
    return CKR_OK;
}

CK_RV Module::Find(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                   CK_ULONG_PTR count) {
    if (!count || (max > 0 && !out)) return CKR_ARGUMENTS_BAD;
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    if (!s->find_active) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    while (n < max && s->found_pos < s->found.size()) {
        CK_OBJECT_HANDLE candidate = s->found[s->found_pos++];
        const StoredObject* o;
        // Objects destroyed since the search began, or hidden by a logout, are skipped.
        if (VisibleObject(*s, candidate, o) == CKR_OK) out[n++] = candidate;
    }
    *count = n;
    return CKR_OK;
}

CK_RV Module::FindFinal(CK_SESSION_HANDLE h) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    if (!s->find_active) return CKR_OPERATION_NOT_INITIALIZED;
    s->find_active = false;
    s->found.clear();
    return CKR_OK;
}

// ---------------------------------------------------------------- vendor extensions

CK_RV Module::VendorInitToken(CK_SLOT_ID id, const TarnelInitTokenRecord* r) {
    // All text fields must be present, and a global key length needs a key.
    if (!r || !r->label || !r->so_pin || !r->user_pin) return CKR_ARGUMENTS_BAD;
    if (r->global_key_length > 0 && !r->global_key) return CKR_ARGUMENTS_BAD;
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    InitParameters p;
    p.label = TrimLabel(r->label, kLabelSize);
    p.so_pin = SecureBuffer(std::string_view(r->so_pin));
    p.user_pin = SecureBuffer(std::string_view(r->user_pin));
    if (!PinLengthOk(p.so_pin.size()) || !PinLengthOk(p.user_pin->size())) return CKR_PIN_LEN_RANGE;
    // Each try limit may be at most 15; 0 makes it unlimited, as PinRetryInfo shows.
    if (r->so_pin_attempts > 15 || r->user_pin_attempts > 15) return CKR_ARGUMENTS_BAD;
    p.so_tries = r->so_pin_attempts;
    p.user_tries = r->user_pin_attempts;
    p.third_attempts = r->third_attempts;
    // The record is packed: fields are copied by value, never bound to references.
    const std::uint32_t timeout_ms = r->timeout_ms;
    p.timeout_ms = timeout_ms;
    if (r->global_key_length > 0) p.global_key = SecureBuffer(r->global_key, r->global_key_length);
    // This application's sessions go before the commit, even if the commit then fails.
    if (slots_[index].token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    // Initialization ends every session of this application on the token.
    DropSessions(index);
    return Commit(index, [&](TokenRecord& t, bool& dirty) {
        // The record carries no SO PIN check: at least no application that is logged in to the
        // token has its data wiped under it.
        if (store_->LoginHeld(t.serial)) return static_cast<CK_RV>(CKR_SESSION_EXISTS);
        SecureBuffer key;
        InitializeToken(t, p, key);
        dirty = true;
        return static_cast<CK_RV>(CKR_OK);
    });
}

CK_RV Module::SetLabel(CK_SLOT_ID id, const std::string& label) {
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    // The label must fit kLabelSize before it is normalized.
    if (label.size() > kLabelSize) return CKR_ARGUMENTS_BAD;
    if (slots_[index].token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    return Commit(index, [&](TokenRecord& t, bool& dirty) {
        t.label = NormalizeLabel(label);
        dirty = true;
        return static_cast<CK_RV>(CKR_OK);
    });
}

CK_RV Module::PinRetryInfo(CK_SLOT_ID id, std::uint8_t* record) {
    if (!record) return CKR_ARGUMENTS_BAD;
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    const auto& t = slots_[index].token;
    // An unlimited counter (maximum 0) reads as 0xFF tries left.
    auto left = [](const PinRecord& p) -> std::uint8_t {
        return p.max_tries == 0 ? 0xFF : p.tries_left;
    };
    std::memset(record, 0, TARNEL_PIN_RETRY_INFO_SIZE);
    // Bytes 0 and 1 hold the SO PIN's limit and tries left, bytes 2 and 3 the user PIN's; the rest
    // is zero.
    record[0] = t.so_pin.max_tries;
    record[1] = left(t.so_pin);
    record[2] = t.user_pin.max_tries;
    record[3] = left(t.user_pin);
    return CKR_OK;
}

CK_RV Module::TokenTimeout(CK_SLOT_ID id, std::uint32_t* out) {
    if (!out) return CKR_ARGUMENTS_BAD;
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    *out = slots_[index].token.timeout_ms;
    return CKR_OK;
}

CK_RV Module::TokenState(CK_SLOT_ID id, CK_ULONG selector, std::uint32_t* value,
                         std::uint32_t* length) {
    if (!value) return CKR_ARGUMENTS_BAD;
    // length is optional; when given, it must hold at least four bytes and receives the size
    // written.
    if (length && *length < sizeof(std::uint32_t)) return CKR_BUFFER_TOO_SMALL;
    if (selector != TARNEL_TOKEN_STATE_TIMED_OUT) return CKR_ARGUMENTS_BAD;
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    // Idle state is updated first, so the answer reflects the time now.
    CheckIdle(index);
    *value = slots_[index].timed_out ? 1 : 0;
    if (length) *length = sizeof(std::uint32_t);
    return CKR_OK;
}

CK_RV Module::TokenInfoEx(CK_SLOT_ID id, std::uint8_t* record) {
    if (!record) return CKR_ARGUMENTS_BAD;
    std::size_t index;
    CK_RV rv = TokenSlot(id, index);
    if (rv != CKR_OK) return rv;
    const auto& t = slots_[index].token;
    std::memset(record, 0, TARNEL_TOKEN_INFO_EX_SIZE);
    // Bytes 0 and 1 are set to 1. Up to 16 serial bytes go at offset 8, and shorter serials leave
    // zeros after them.
    record[0] = 1;
    record[1] = 1;
    std::memcpy(record + 8, t.serial.data(), std::min<std::size_t>(t.serial.size(), 16));
    std::uint32_t version = t.card_version;
    // The card version is copied in machine byte order.
    std::memcpy(record + TARNEL_TOKEN_INFO_EX_CARD_VERSION_OFFSET, &version, sizeof version);
    return CKR_OK;
}

}  // namespace tarnel::softtoken
