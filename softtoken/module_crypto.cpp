// Cryptographic operations, key pair generation and object copies of the software token.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "softtoken/crypto_operation.h"
#include "softtoken/key_generation.h"
#include "softtoken/key_material.h"
#include "softtoken/mechanism_table.h"
#include "softtoken/module_state.h"
#include "softtoken/token_admin.h"

namespace tarnel::softtoken {
namespace {

// The result is passed to FindMechanism as the function to look up. The final return of 0 covers a
// value outside the enum, and with 0 any entry of that mechanism type matches.
CK_FLAGS FunctionFlag(OperationKind kind) {
    switch (kind) {
        case OperationKind::kDigest:
            return CKF_DIGEST;
        case OperationKind::kSign:
            return CKF_SIGN;
        case OperationKind::kVerify:
            return CKF_VERIFY;
        case OperationKind::kEncrypt:
            return CKF_ENCRYPT;
        case OperationKind::kDecrypt:
            return CKF_DECRYPT;
    }
    return 0;
}

// The usage attribute that allows a function, and the key class it needs.
std::pair<CK_ATTRIBUTE_TYPE, CK_OBJECT_CLASS> UsageOf(OperationKind kind) {
    switch (kind) {
        case OperationKind::kSign:
            return {CKA_SIGN, CKO_PRIVATE_KEY};
        case OperationKind::kVerify:
            return {CKA_VERIFY, CKO_PUBLIC_KEY};
        case OperationKind::kEncrypt:
            return {CKA_ENCRYPT, CKO_PUBLIC_KEY};
        case OperationKind::kDecrypt:
            return {CKA_DECRYPT, CKO_PRIVATE_KEY};
        case OperationKind::kDigest:
            break;
    }
    return {0, 0};
}

// CKA_ALLOWED_MECHANISMS is read as a packed array of CK_MECHANISM_TYPE values. If the attribute
// is absent or empty, every mechanism is allowed. Trailing bytes shorter than one entry are
// ignored: with an 8-byte type and 20 bytes, only offsets 0 and 8 are checked. memcpy is used
// because the bytes need not be aligned.
bool AllowsMechanism(const StoredObject& o, CK_MECHANISM_TYPE type) {
    const Bytes* allowed = o.Find(CKA_ALLOWED_MECHANISMS);
    if (!allowed || allowed->empty()) return true;
    for (std::size_t i = 0; i + sizeof(CK_MECHANISM_TYPE) <= allowed->size();
         i += sizeof(CK_MECHANISM_TYPE)) {
        CK_MECHANISM_TYPE t;
        std::memcpy(&t, allowed->data() + i, sizeof t);
        if (t == type) return true;
    }
    return false;
}

}  // namespace

// Resolves a key handle for a session. The handle must belong to the session's slot, the object
// must still exist, and its class must be one of the three key classes. A private object also
// needs a user login. A handle from another slot is reported as invalid, the same as an unknown
// handle.
CK_RV Module::KeyObject(const Session& s, CK_OBJECT_HANDLE h, const StoredObject*& object) {
    auto it = objects_.find(h);
    if (it == objects_.end() || it->second.slot != s.slot) return CKR_KEY_HANDLE_INVALID;
    const auto& slot = slots_[s.slot];
    object = slot.Object(it->second.id);
    if (!object) return CKR_KEY_HANDLE_INVALID;
    // The default of ~0UL makes an object without a class fail the class check below.
    const CK_OBJECT_CLASS cls = object->Ulong(CKA_CLASS, ~0UL);
    if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY)
        return CKR_KEY_HANDLE_INVALID;
    if (object->Bool(CKA_PRIVATE) && slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

// The cached entry is reused only if the object's revision, the token serial and the init epoch
// all still match. A modified object or a token re-initialized since the entry was made therefore
// gets rebuilt. Rebuilding replaces the cache entry, while operations that already hold the old
// entry keep their own reference to it.
CK_RV Module::KeyMaterialOf(std::size_t index, const StoredObject& o,
                            std::shared_ptr<const KeyMaterial>& out) {
    auto& slot = slots_[index];
    auto it = slot.key_cache.find(o.id);
    if (it != slot.key_cache.end() && it->second->revision == o.revision &&
        it->second->serial == slot.token.serial &&
        it->second->init_epoch == slot.token.init_epoch) {
        out = it->second;
        return CKR_OK;
    }
    const CK_KEY_TYPE kt = o.Ulong(CKA_KEY_TYPE, ~0UL);
    if (kt != CKK_RSA && kt != CKK_EC) return CKR_KEY_TYPE_INCONSISTENT;
    std::shared_ptr<KeyMaterial> m;
    // A private key is unsealed with the token key and the serial, so it needs a user login that
    // produced a token key. Public keys are built straight from their attributes.
    if (o.Ulong(CKA_CLASS) == CKO_PRIVATE_KEY) {
        if (slot.login != LoginState::kUser || slot.token_key.empty())
            return CKR_USER_NOT_LOGGED_IN;
        SecretAttributes secrets;
        if (!UnsealSecrets(o, slot.token_key, slot.token.serial, secrets))
            return CKR_FUNCTION_FAILED;
        m = BuildPrivateKey(o, secrets);
    } else {
        m = BuildPublicKey(o);
    }
    if (!m) return CKR_FUNCTION_FAILED;
    m->serial = slot.token.serial;
    m->init_epoch = slot.token.init_epoch;
    slot.key_cache[o.id] = m;
    out = std::move(m);
    return CKR_OK;
}

CK_RV Module::OperationInit(CK_SESSION_HANDLE h, OperationKind kind, CK_MECHANISM_PTR mechanism,
                            CK_OBJECT_HANDLE key) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    auto& op = s->operations[static_cast<int>(kind)];
    if (op) return CKR_OPERATION_ACTIVE;
    // The list is built from the token's current settings on each call, so a change of settings by
    // another process applies to the next initialization.
    const auto list = MechanismsOf(slots_[s->slot].token.mechanisms);
    if (!FindMechanism(list, mechanism->mechanism, FunctionFlag(kind)))
        return CKR_MECHANISM_INVALID;
    std::shared_ptr<const KeyMaterial> material;
    // Digests take no key: the key handle is ignored and material stays null.
    if (kind != OperationKind::kDigest) {
        const StoredObject* o;
        rv = KeyObject(*s, key, o);
        if (rv != CKR_OK) return rv;
        const auto [usage, cls] = UsageOf(kind);
        // The key class must fit the function; for example, signing needs a private key. A secret
        // key passes KeyObject but is rejected here.
        if (o->Ulong(CKA_CLASS) != cls) return CKR_KEY_TYPE_INCONSISTENT;
        if (!o->Bool(usage)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (!AllowsMechanism(*o, mechanism->mechanism)) return CKR_MECHANISM_INVALID;
        rv = KeyMaterialOf(s->slot, *o, material);
        if (rv != CKR_OK) return rv;
    }
    // op refers to the session's slot for this kind, so Create fills that slot in place.
    return CryptoOperation::Create(kind, *mechanism, std::move(material), op);
}

// BeginStep must be paired with EndStep for the same operation. op holds its own reference, so the
// operation stays alive even if the session's slot is cleared before EndStep runs.
CK_RV Module::BeginStep(CK_SESSION_HANDLE h, OperationKind kind,
                        std::shared_ptr<CryptoOperation>& op) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    op = s->operations[static_cast<int>(kind)];
    if (!op) return CKR_OPERATION_NOT_INITIALIZED;
    if (op->busy) return CKR_OPERATION_ACTIVE;  // the session is used by two threads at once
    op->busy = true;
    return CKR_OK;
}

// With keep true, the operation stays for further parts. With keep false, the slot is cleared only
// if it still holds this same operation, so an operation started in the meantime is left
// untouched.
void Module::EndStep(CK_SESSION_HANDLE h, OperationKind kind,
                     const std::shared_ptr<CryptoOperation>& op, bool keep) {
    op->busy = false;
    // The session may have been closed, or the operation ended by a logout, meanwhile.
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return;
    auto& current = it->second.operations[static_cast<int>(kind)];
    if (current == op && !keep) current.reset();
}

// The session, the active digest and the key handle are all checked first, so their errors are
// reported ahead of CKR_KEY_INDIGESTIBLE. The digest operation itself stays active.
CK_RV Module::DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    if (!s->operations[static_cast<int>(OperationKind::kDigest)])
        return CKR_OPERATION_NOT_INITIALIZED;
    const StoredObject* o;
    rv = KeyObject(*s, key, o);
    if (rv != CKR_OK) return rv;
    // Only secret keys can be digested, and the token holds none.
    return CKR_KEY_INDIGESTIBLE;
}

// The login needs of every object are checked before anything is stored, so a missing login stores
// nothing. Token objects are added in a single Commit; session objects are then added one by one.
// An ids value of 0 marks an object that was not stored on the token.
CK_RV Module::StoreNewObjects(CK_SESSION_HANDLE h, const Session& s,
                              std::vector<NewObject>& objects) {
    const std::size_t index = s.slot;
    auto& slot = slots_[index];
    const SecureBuffer* key = slot.login == LoginState::kUser ? &slot.token_key : nullptr;
    bool any_token = false;
    for (const auto& n : objects) {
        // An object needs the token key if it is private, carries secrets or is a private key.
        const bool needs_user = n.object.Bool(CKA_PRIVATE) || !n.secrets.empty() ||
                                n.object.Ulong(CKA_CLASS) == CKO_PRIVATE_KEY;
        if (needs_user && !key) return CKR_USER_NOT_LOGGED_IN;
        any_token |= n.object.Bool(CKA_TOKEN);
    }
    // The read-only and write-protection checks apply only when at least one object goes to the
    // token.
    if (any_token) {
        if (!s.rw()) return CKR_SESSION_READ_ONLY;
        if (slot.token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
        std::vector<std::uint64_t> ids(objects.size(), 0);
        CK_RV rv = Commit(index, [&](TokenRecord& t, bool& dirty) {
            for (std::size_t i = 0; i < objects.size(); ++i) {
                if (!objects[i].object.Bool(CKA_TOKEN)) continue;
                StoredObject copy = objects[i].object;
                CK_RV r = AddObject(t, copy, objects[i].secrets, key);
                if (r != CKR_OK) return r;
                ids[i] = copy.id;
            }
            dirty = true;
            return static_cast<CK_RV>(CKR_OK);
        });
        if (rv != CKR_OK) return rv;
        // Handles are given out only after the commit has succeeded.
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (ids[i]) objects[i].handle = HandleFor(index, ids[i]);
    }
    for (auto& n : objects) {
        if (n.object.Bool(CKA_TOKEN)) continue;
        StoredObject object = n.object;
        // A session object's id is the session bit ORed with a module-wide counter, so it never
        // collides with a token object id.
        object.id = kSessionObjectBit | next_session_object_++;
        object.revision = 1;
        // key is non-null here, because objects with secrets were already required to have a user
        // login.
        if (!n.secrets.empty()) SealSecrets(object, n.secrets, *key, slot.token.serial);
        const std::uint64_t id = object.id;
        slot.session_objects.push_back(std::move(object));
        // Each session object is recorded with the session that created it.
        slot.session_owner[id] = h;
        n.handle = HandleFor(index, id);
    }
    return CKR_OK;
}

// A user login is required even for the public half. The output handles are written only after
// both objects have been stored.
CK_RV Module::GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism,
                              CK_ATTRIBUTE_PTR public_template, CK_ULONG public_count,
                              CK_ATTRIBUTE_PTR private_template, CK_ULONG private_count,
                              CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    if (!mechanism || !public_key || !private_key) return CKR_ARGUMENTS_BAD;
    auto& slot = slots_[s->slot];
    if (slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    GeneratedKeyPair pair;
    // RSA generation races several searches for primes on threads of its own when the
    // application allows threads and the machine has the processors for them.
    const unsigned processors = std::thread::hardware_concurrency();
    // With 8 processors and threads allowed, 4 searches run; with 2 processors, 2 run. If there is
    // 1 processor, if hardware_concurrency reports 0, or if threads are not allowed, only 1 runs.
    const unsigned searches = may_create_threads_ && processors >= 2 ? std::min(processors, 4u) : 1;
    rv = GenerateKeyPairObjects(*mechanism, public_template, public_count, private_template,
                                private_count, slot.token.mechanisms, searches, pair);
    if (rv != CKR_OK) return rv;
    std::vector<NewObject> objects(2);
    objects[0].object = std::move(pair.public_key);
    objects[1].object = std::move(pair.private_key);
    objects[1].secrets = std::move(pair.secrets);
    rv = StoreNewObjects(h, *s, objects);
    if (rv != CKR_OK) return rv;
    *public_key = objects[0].handle;
    *private_key = objects[1].handle;
    return CKR_OK;
}

// The copy starts with every attribute of the source, then applies the template. Boolean flags
// must already exist on the source and be exactly one byte long. All other attributes go through
// CheckAttributeChange.
CK_RV Module::CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR attrs,
                         CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    if (!out || (count > 0 && !attrs)) return CKR_ARGUMENTS_BAD;
    Session* s;
    const StoredObject* o;
    CK_RV rv = ObjectOf(h, obj, s, o);
    if (rv != CKR_OK) return rv;
    if (!o->Bool(CKA_COPYABLE, true)) return CKR_ACTION_PROHIBITED;
    NewObject n;
    n.object.attributes = o->attributes;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto& a = attrs[i];
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || (a.ulValueLen > 0 && !a.pValue))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        const auto* p = static_cast<const std::uint8_t*>(a.pValue);
        const bool is_bool = a.type == CKA_TOKEN || a.type == CKA_PRIVATE ||
                             a.type == CKA_MODIFIABLE || a.type == CKA_DESTROYABLE ||
                             a.type == CKA_COPYABLE || a.type == CKA_SENSITIVE ||
                             a.type == CKA_EXTRACTABLE;
        if (is_bool) {
            if (!o->Find(a.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
            if (a.ulValueLen != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
            // For example, a sensitive source with CKA_SENSITIVE false in the template is refused,
            // and so is any template value of CKA_COPYABLE true.
            const bool now = o->Bool(a.type), wanted = p[0] != CK_FALSE;
            // Sensitivity may only grow: a key may become sensitive or unextractable, never
            // the reverse, and a copy cannot be made copyable again.
            if ((a.type == CKA_SENSITIVE && now && !wanted) ||
                (a.type == CKA_EXTRACTABLE && !now && wanted) || (a.type == CKA_COPYABLE && wanted))
                return CKR_ATTRIBUTE_READ_ONLY;
            // Any nonzero byte is stored as 1.
            n.object.attributes[a.type] = Bytes{static_cast<std::uint8_t>(wanted)};
            continue;
        }
        rv = CheckAttributeChange(*o, a);
        if (rv != CKR_OK) return rv;
        n.object.attributes[a.type] = Bytes(p, p + a.ulValueLen);
    }
    // Sealed secrets need a user login even when the object is not private. They are unsealed here
    // so that StoreNewObjects can seal them again for the copy.
    if (!o->sealed.empty()) {
        const auto& slot = slots_[s->slot];
        if (slot.login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
        if (!UnsealSecrets(*o, slot.token_key, slot.token.serial, n.secrets))
            return CKR_FUNCTION_FAILED;
    }
    std::vector<NewObject> objects;
    objects.push_back(std::move(n));
    rv = StoreNewObjects(h, *s, objects);
    if (rv != CKR_OK) return rv;
    *out = objects[0].handle;
    return CKR_OK;
}

// The output buffer is never read or written. The result is either unsaveable, when any operation
// is active, or not initialized.
CK_RV Module::OperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR length) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    if (!length) return CKR_ARGUMENTS_BAD;
    // OpenSSL's running states cannot be exported, so no operation can be saved.
    for (const auto& op : s->operations)
        if (op) return CKR_STATE_UNSAVEABLE;
    return CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV Module::SetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR state, CK_ULONG length) {
    Session* s;
    CK_RV rv = SessionOf(h, s);
    if (rv != CKR_OK) return rv;
    // A null state is accepted only when length is 0.
    if (!state && length > 0) return CKR_ARGUMENTS_BAD;
    // The token never hands out a saved state, so none can be valid.
    return CKR_SAVED_STATE_INVALID;
}

}  // namespace tarnel::softtoken
