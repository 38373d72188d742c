// The state of the software token inside one application: the slots with the token each holds
// (cached from the store), the application's login per token, its sessions, object handles and
// the queue of slot events. One mutex guards all of it; the PKCS#11 and extension entry points
// are thin wrappers around the methods here.
#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "softtoken/object_rules.h"
#include "softtoken/token_model.h"
#include "softtoken/token_store.h"
#include "token/secure_buffer.h"
#include "token/vendor_extensions.h"

namespace tarnel::softtoken {

class CryptoOperation;
struct KeyMaterial;
enum class OperationKind : int;

using Clock = std::chrono::steady_clock;

enum class LoginState { kNone, kUser, kSo };

struct SlotState {
    std::string serial;    // token in the reader; empty when none
    bool damaged = false;  // the token's file cannot be read: CKR_DEVICE_ERROR
    TokenRecord token;
    std::unordered_map<std::uint64_t, std::size_t> index;         // object id -> position
    std::unordered_map<std::uint64_t, CK_OBJECT_HANDLE> handles;  // object id -> handle
    LoginState login = LoginState::kNone;
    SecureBuffer token_key;    // while logged in
    LoginMarker login_marker;  // held while logged in, so no other application wipes the token
    Clock::time_point last_activity{};
    bool timed_out = false;  // the last login ended by the idle time-out
    // Objects with CKA_TOKEN false: kept in this application's memory only, each owned by the
    // session that made it and destroyed with it. Their ids carry kSessionObjectBit.
    std::vector<StoredObject> session_objects;
    std::unordered_map<std::uint64_t, CK_SESSION_HANDLE> session_owner;
    // The keys of this token's key objects, by object id, kept while the login lasts so that an
    // operation does not unseal its key again: public keys as OpenSSL keys, private keys as their
    // unsealed components in locked memory. Cleared (and wiped) at logout.
    std::unordered_map<std::uint64_t, std::shared_ptr<const KeyMaterial>> key_cache;

    bool present() const { return !serial.empty(); }
    void Reindex();
    const StoredObject* Object(std::uint64_t id) const;
    StoredObject* SessionObject(std::uint64_t id);
};

constexpr std::uint64_t kSessionObjectBit = 1ULL << 63;
inline bool IsSessionObject(std::uint64_t id) {
    return (id & kSessionObjectBit) != 0;
}

struct Session {
    std::size_t slot = 0;  // reader index
    CK_FLAGS flags = 0;
    bool find_active = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t found_pos = 0;
    // The active cryptographic operation of each kind (digest, sign, verify, encrypt, decrypt).
    std::shared_ptr<CryptoOperation> operations[5];
    bool rw() const { return (flags & CKF_RW_SESSION) != 0; }
};

struct ObjectRef {
    std::size_t slot;
    std::uint64_t id;
};

class Module {
public:
    // The one instance, never destroyed: a thread may still wait in C_WaitForSlotEvent when the
    // process exits without C_Finalize, and must not find the module freed under it.
    static Module& Instance();

    std::mutex mu;
    std::condition_variable changed;

    // --- life cycle (module_state.cpp)
    CK_RV Initialize(CK_VOID_PTR args);
    CK_RV Finalize();
    bool initialized() const { return initialized_; }

    // --- slots and tokens
    CK_RV SlotList(bool token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    CK_RV SlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info);
    CK_RV TokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info);
    CK_RV MechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
    CK_RV MechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
    CK_RV InitToken(CK_SLOT_ID id, const SecureBuffer& so_pin, const std::string& label);

    // --- sessions and login
    CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_SESSION_HANDLE_PTR out);
    CK_RV CloseSession(CK_SESSION_HANDLE h);
    CK_RV CloseAllSessions(CK_SLOT_ID id);
    CK_RV SessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info);
    CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, const SecureBuffer& pin);
    CK_RV Logout(CK_SESSION_HANDLE h);
    CK_RV InitPin(CK_SESSION_HANDLE h, const SecureBuffer& pin);
    CK_RV SetPin(CK_SESSION_HANDLE h, const SecureBuffer& old_pin, const SecureBuffer& new_pin);

    // --- objects
    CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR out);
    CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj);
    CK_RV GetAttributes(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR attrs,
                        CK_ULONG count);
    CK_RV SetAttributes(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR attrs,
                        CK_ULONG count);
    CK_RV ObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ULONG_PTR size);
    CK_RV FindInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count);
    CK_RV Find(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count);
    CK_RV FindFinal(CK_SESSION_HANDLE h);

    // --- cryptographic operations (module_crypto.cpp)
    CK_RV OperationInit(CK_SESSION_HANDLE h, OperationKind kind, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key);
    // A step of an operation runs without the module lock, so that sessions of several threads
    // compute at once: BeginStep lends the session's operation out (CKR_OPERATION_ACTIVE while
    // another thread has it), EndStep takes it back and ends it unless keep is set.
    CK_RV BeginStep(CK_SESSION_HANDLE h, OperationKind kind, std::shared_ptr<CryptoOperation>& op);
    void EndStep(CK_SESSION_HANDLE h, OperationKind kind,
                 const std::shared_ptr<CryptoOperation>& op, bool keep);
    CK_RV DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key);
    CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism,
                          CK_ATTRIBUTE_PTR public_template, CK_ULONG public_count,
                          CK_ATTRIBUTE_PTR private_template, CK_ULONG private_count,
                          CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key);
    CK_RV CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR attrs,
                     CK_ULONG count, CK_OBJECT_HANDLE_PTR out);
    CK_RV OperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR state, CK_ULONG_PTR length);
    CK_RV SetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR state, CK_ULONG length);

    // --- provider entry points (module_provider.cpp). Each returns 0 or a Windows error code.
    std::uint32_t ProviderAcquire(TarnelHCryptProv* prov, const char* path, std::uint32_t flags);
    std::uint32_t ProviderImportKey(TarnelHCryptProv prov, const std::uint8_t* blob,
                                    std::uint32_t length, std::uint32_t flags,
                                    TarnelHCryptKey* key);
    std::uint32_t ProviderSetCertificate(TarnelHCryptProv prov, TarnelHCryptKey key,
                                         const std::uint8_t* der);
    std::uint32_t ProviderGetUserKey(TarnelHCryptProv prov, std::uint32_t key_spec,
                                     TarnelHCryptKey* key);
    std::uint32_t ProviderRelease(TarnelHCryptProv prov);
    std::uint32_t ProviderDestroyKey(TarnelHCryptProv prov, TarnelHCryptKey key);

    // --- vendor extensions (aux_api.cpp calls these)
    CK_RV VendorInitToken(CK_SLOT_ID id, const TarnelInitTokenRecord* record);
    CK_RV SetLabel(CK_SLOT_ID id, const std::string& label);
    CK_RV PinRetryInfo(CK_SLOT_ID id, std::uint8_t* record);
    CK_RV TokenTimeout(CK_SLOT_ID id, std::uint32_t* out);
    CK_RV TokenState(CK_SLOT_ID id, CK_ULONG selector, std::uint32_t* value, std::uint32_t* length);
    CK_RV TokenInfoEx(CK_SLOT_ID id, std::uint8_t* record);

    // --- events (module_events.cpp). Blocks (with the lock released) until an event; aux
    // selects the extension queue (every code) over the standard one (insertion, removal).
    CK_RV WaitForEvent(std::unique_lock<std::mutex>& lock, bool aux, CK_FLAGS flags,
                       CK_SLOT_ID* slot, CK_ULONG* code);

private:
    using Change = std::function<CK_RV(TokenRecord&, bool& dirty)>;

    // module_events.cpp: reload what other processes changed and queue the matching events.
    void Refresh(bool deep);
    void ApplyReaders(ReaderTable table);
    void ReloadToken(std::size_t slot, bool emit_events);
    void DiffTokens(std::size_t slot, const TokenRecord& before, const TokenRecord& after);
    void InsertToken(std::size_t slot, const std::string& serial, bool emit_events);
    void RemoveToken(std::size_t slot, bool emit_events);
    void PushEvent(std::size_t slot, CK_ULONG code);
    void CheckIdle(std::size_t slot);
    void CheckIdleAll();

    // module_state.cpp helpers
    CK_RV SlotIndex(CK_SLOT_ID id, std::size_t& index) const;
    CK_RV TokenSlot(CK_SLOT_ID id, std::size_t& index);       // present and readable
    CK_RV SessionOf(CK_SESSION_HANDLE h, Session*& session);  // also records activity
    CK_RV VisibleObject(const Session& s, CK_OBJECT_HANDLE h, const StoredObject*& object);
    // The session and one object visible in it (SessionOf, then VisibleObject).
    CK_RV ObjectOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, Session*& session,
                   const StoredObject*& object);
    // Whether the session may change or destroy this token object: read-write session, the user
    // logged in for a private object, token not write-protected.
    CK_RV TokenObjectWritable(const Session& s, const StoredObject& o) const;
    bool HasSessions(std::size_t slot) const;  // any session of this application on the slot
    CK_OBJECT_HANDLE HandleFor(std::size_t slot, std::uint64_t id);
    bool ReadSealed(std::size_t slot, const StoredObject& o, CK_ATTRIBUTE_TYPE type,
                    SecureBuffer& out);
    // Runs a change of the slot's token under the store lock, on a fresh copy, and writes it
    // when the change marks it dirty (also when it fails: retry counters are written then).
    CK_RV Commit(std::size_t slot, const Change& change);
    void DropSessions(std::size_t slot);
    void DestroySessionObjects(std::size_t slot, CK_SESSION_HANDLE owner);
    void ForgetHandle(std::size_t slot, std::uint64_t id);
    void LogoutSlot(std::size_t slot);
    CK_RV CheckPinWithCounter(TokenRecord& t, bool so, const SecureBuffer& pin, bool& dirty,
                              SecureBuffer* token_key);
    CK_SLOT_ID SlotId(std::size_t index) const { return readers_.first_slot_id + index; }

    // module_crypto.cpp helpers
    // The key object for an operation: any object of the session's token (CKR_KEY_HANDLE_INVALID
    // otherwise), private objects only after the user's login (CKR_USER_NOT_LOGGED_IN).
    CK_RV KeyObject(const Session& s, CK_OBJECT_HANDLE h, const StoredObject*& object);
    // The OpenSSL key of a key object, from the cache or built (and unsealed) now.
    CK_RV KeyMaterialOf(std::size_t slot, const StoredObject& o,
                        std::shared_ptr<const KeyMaterial>& out);
    // Stores new objects as CreateObject does, each a session object of h or a token object;
    // the token objects in one commit, so that all of them are written or none.
    struct NewObject {
        StoredObject object;
        SecretAttributes secrets;
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    };
    CK_RV StoreNewObjects(CK_SESSION_HANDLE h, const Session& s, std::vector<NewObject>& objects);

    // module_provider.cpp
    struct ProviderContext {
        std::size_t slot = 0;
        std::string serial;
        std::uint64_t init_epoch = 0;
        std::string container;
        bool pending = false;  // created with CRYPT_NEWKEYSET, not written yet
        // An imported key pair, written together with its certificate (or at release when none
        // comes), so that a new container appears whole or not at all and an existing one holds
        // either its old key pair and certificate or the new ones.
        bool staged = false;
        std::uint32_t staged_spec = 0;
        StoredObject staged_container, staged_private, staged_public;
        SecretAttributes staged_secrets;
    };
    std::uint32_t CommitStaged(ProviderContext& context, const StoredObject* certificate);
    struct ProviderKey {
        TarnelHCryptProv prov = 0;
        std::uint32_t key_spec = 0;
    };
    std::uint32_t ProviderContextOf(TarnelHCryptProv prov, ProviderContext*& context);
    std::map<TarnelHCryptProv, ProviderContext> providers_;
    std::map<TarnelHCryptKey, ProviderKey> provider_keys_;
    std::uintptr_t next_provider_handle_ = 1;

    bool initialized_ = false;
    // The application allows the library to start threads of its own (it did not pass
    // CKF_LIBRARY_CANT_CREATE_OS_THREADS to C_Initialize).
    bool may_create_threads_ = true;
    std::uint64_t life_ = 0;  // bumped by every C_Finalize, so waiters of an old life stop
    std::unique_ptr<TokenStore> store_;
    ReaderTable readers_;
    std::uint64_t seen_changes_ = 0;
    std::vector<SlotState> slots_;
    std::map<CK_SESSION_HANDLE, Session> sessions_;
    CK_SESSION_HANDLE next_session_ = 1;
    std::unordered_map<CK_OBJECT_HANDLE, ObjectRef> objects_;
    CK_OBJECT_HANDLE next_object_ = 1;
    std::uint64_t next_session_object_ = 1;
    std::deque<std::pair<CK_SLOT_ID, CK_ULONG>> aux_events_;
    std::deque<CK_SLOT_ID> std_events_;
};

}  // namespace tarnel::softtoken
