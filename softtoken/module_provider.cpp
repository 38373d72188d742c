// The provider entry points on the module side: key containers named by a path, a private key
// imported from a PRIVATEKEYBLOB and a certificate attached to it, all stored as ordinary PKCS#11
// objects tied together by CKA_CONTAINER_NAME and CKA_ID.
//
// A container exists when a token object carries its name. An imported key pair is not written
// at import: it waits for its certificate and is written with it in one commit (or alone at
// release when none comes). For a container created with CRYPT_NEWKEYSET that commit also writes
// the container object; in an existing container it removes the key pair and certificate of the
// key spec the new pair replaces. A failed or interrupted import leaves the container as it was:
// each commit replaces the token file atomically.
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "cert/key_blob.h"
#include "softtoken/key_material.h"
#include "softtoken/mechanism_table.h"
#include "softtoken/module_state.h"
#include "softtoken/object_template.h"
#include "softtoken/provider_attributes.h"
#include "softtoken/token_admin.h"

namespace tarnel::softtoken {
namespace {

// kOk is the provider success code; the others are the few results this file needs that have no
// TARNEL_ name. kCryptSilent is masked off the acquire flags, so it may go with any action and
// selects none. kCryptExportable is the only flag ProviderImportKey accepts.
constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kNteBadAlgid = 0x80090008u;
constexpr std::uint32_t kCryptSilent = 0x40u;
constexpr std::uint32_t kCryptExportable = 0x1u;
// kMaxContainerName bounds the container part of a path, and ParsePath also uses it to cap the
// whole path at 4 + 64 + 1 + 260 = 329 characters. kMaxCertificate (1 << 20 bytes) bounds the
// total length that ProviderSetCertificate reads from a certificate's header.
constexpr std::size_t kMaxContainerName = 260;
constexpr std::size_t kMaxCertificate = 1 << 20;

// CKA_CONTAINER_NAME and CKA_ID as the manager writes them: 8-bit text with its zero byte.
Bytes StoredText(const std::string& text) {
    // Example: container "kx" is stored as 'k', 'x', 0. ProviderImportKey builds CKA_ID from the
    // name followed by the key spec's decimal digits, so every object of one pair shares that
    // zero-terminated text.
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

// At most one trailing zero is dropped before comparing, so StoredText values and names stored
// without a terminator both match. Example: "ab\0" matches "ab", but "ab\0\0" does not. An object
// without CKA_CONTAINER_NAME, an empty stored name and an empty requested name never match.
bool NameMatches(const StoredObject& o, const std::string& name) {
    const Bytes* v = o.Find(TARNEL_CKA_CONTAINER_NAME);
    if (!v) return false;
    std::size_t n = v->size();
    if (n > 0 && (*v)[n - 1] == 0) --n;
    return n == name.size() && n > 0 && std::memcmp(v->data(), name.data(), n) == 0;
}

// The key spec of a key or certificate object of a container: the recorded one, else (keys
// written by other means) key exchange for an RSA key that decrypts, signature otherwise.
std::optional<std::uint32_t> KeySpecOf(const StoredObject& o) {
    // The ~0UL default stands for a missing CKA_CLASS, so such an object matches none of the
    // classes tested below.
    const CK_OBJECT_CLASS cls = o.Ulong(CKA_CLASS, ~0UL);
    // A recorded spec counts only on public keys, private keys and certificates. Any other class
    // falls through to the checks below and gets no key spec.
    if (o.Find(TARNEL_CKA_KEY_SPEC) &&
        (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_CERTIFICATE))
        return static_cast<std::uint32_t>(o.Ulong(TARNEL_CKA_KEY_SPEC));
    // Certificates without a recorded spec, container objects and all other classes have no key
    // spec, so Replaced never removes them through a spec match.
    if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) return std::nullopt;
    if (o.Ulong(CKA_KEY_TYPE) != CKK_RSA) return TARNEL_AT_SIGNATURE;
    // Example: an RSA private key with CKA_DECRYPT true, or an RSA public key with CKA_ENCRYPT
    // true, is key exchange. An RSA key without that flag, and any non-RSA key, is signature.
    const bool exchange = cls == CKO_PRIVATE_KEY ? o.Bool(CKA_DECRYPT) : o.Bool(CKA_ENCRYPT);
    return exchange ? TARNEL_AT_KEYEXCHANGE : TARNEL_AT_SIGNATURE;
}

// Whether an object of a container goes when a key pair of key_spec (and a certificate for
// cert_key_spec) is written into it: the key pair and the certificate that the new ones replace.
bool Replaced(const StoredObject& o, const std::string& name, std::uint32_t key_spec,
              std::optional<std::uint32_t> cert_key_spec) {
    // Objects of other containers never go. Any object whose key spec equals key_spec goes, which
    // covers the public key, the private key and a certificate of that spec. When cert_key_spec is
    // given, a certificate of that spec goes as well, so a certificate for the other spec replaces
    // its own predecessor.
    if (!NameMatches(o, name)) return false;
    const std::optional<std::uint32_t> of = KeySpecOf(o);
    if (of == key_spec) return true;
    return cert_key_spec && o.Ulong(CKA_CLASS, ~0UL) == CKO_CERTIFICATE && of == cert_key_spec;
}

// Lets a commit add the container object only when the token does not already hold one for the
// name, including one written by another application since the import.
bool HasContainerObject(const TokenRecord& t, const std::string& name) {
    return std::any_of(t.objects.begin(), t.objects.end(), [&](const StoredObject& o) {
        return NameMatches(o, name) && o.Ulong(CKA_CLASS, ~0UL) == TARNEL_CKO_CONTAINER;
    });
}

// Example: the path backslash, backslash, dot, backslash, "Reader 1", backslash, "kx" gives
// description "Reader 1" and container "kx". The description ends at the first backslash after the
// prefix, so the container may contain further backslashes. A null path, a missing prefix, no
// separator or an empty part all give false.
bool ParsePath(const char* path, std::string& description, std::string& container) {
    if (!path) return false;
    // strnlen reads at most one character past the limit. An overlong path then shows up as a
    // length above the limit and is rejected on the next line, without scanning the rest of it.
    const std::size_t len = strnlen(path, 4 + 64 + 1 + kMaxContainerName + 1);
    const std::string p(path, len);
    if (len > 4 + 64 + 1 + kMaxContainerName || p.compare(0, 4, "\\\\.\\") != 0) return false;
    const std::size_t sep = p.find('\\', 4);
    if (sep == std::string::npos) return false;
    description = p.substr(4, sep - 4);
    container = p.substr(sep + 1);
    return !description.empty() && !container.empty() && container.size() <= kMaxContainerName;
}

// Maps Commit's result to a provider code. Anything not listed gives TARNEL_NTE_FAIL, including
// CKR_DEVICE_ERROR for a damaged token and CKR_SESSION_HANDLE_INVALID for a token initialized
// meanwhile.
std::uint32_t CommitError(CK_RV rv) {
    switch (rv) {
        case CKR_DEVICE_MEMORY:
            return TARNEL_NTE_NO_MEMORY;
        case CKR_TOKEN_WRITE_PROTECTED:
            return TARNEL_ERROR_WRITE_PROTECT;
        case CKR_DEVICE_REMOVED:
            return TARNEL_SCARD_E_NO_SMARTCARD;
        default:
            return TARNEL_NTE_FAIL;
    }
}

// The common name of a certificate's subject, else the container name.
std::string CertificateLabel(X509* cert, const std::string& container) {
    X509_NAME* name = X509_get_subject_name(cert);
    // Only the first commonName entry is used. ASN1_STRING_to_UTF8 converts whatever string type
    // it holds into a buffer this code frees. A conversion that fails, or yields zero bytes, falls
    // back to the container name.
    const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i >= 0) {
        ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, s);
        if (n > 0) {
            std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
            OPENSSL_free(utf8);
            return text;
        }
    }
    return container;
}

}  // namespace

std::uint32_t Module::ProviderContextOf(TarnelHCryptProv prov, ProviderContext*& context) {
    // A handle stays usable only while its slot holds the same token serial, undamaged, with the
    // init epoch recorded at acquire. Otherwise the call gives TARNEL_NTE_BAD_KEYSET even though
    // context has already been set, and callers return that error.
    Refresh(false);
    auto it = providers_.find(prov);
    if (it == providers_.end()) return TARNEL_NTE_BAD_UID;
    context = &it->second;
    const auto& slot = slots_[context->slot];
    if (slot.serial != context->serial || slot.damaged ||
        slot.token.init_epoch != context->init_epoch)
        return TARNEL_NTE_BAD_KEYSET;  // the token was removed, replaced or initialized
    return kOk;
}

std::uint32_t Module::ProviderAcquire(TarnelHCryptProv* prov, const char* path,
                                      std::uint32_t flags) {
    if (!prov) return kErrorInvalidParameter;
    *prov = 0;
    const std::uint32_t action = flags & ~kCryptSilent;
    // At most one action: a combination such as NEWKEYSET together with DELETEKEYSET is not one of
    // the three accepted values.
    if (action != 0 && action != TARNEL_CRYPT_NEWKEYSET && action != TARNEL_CRYPT_DELETEKEYSET)
        return TARNEL_NTE_BAD_FLAGS;
    std::string description, name;
    if (!ParsePath(path, description, name)) return TARNEL_NTE_BAD_KEYSET_PARAM;
    Refresh(false);
    std::optional<std::size_t> found;
    // The slot is found by comparing its trimmed description, as SlotInfo reports it, with the
    // path's description; the first match wins. A slot without a token still matches, and
    // TokenSlot reports the missing token next.
    for (std::size_t i = 0; i < slots_.size() && !found; ++i) {
        CK_SLOT_INFO info;
        if (SlotInfo(SlotId(i), &info) != CKR_OK) continue;
        if (TrimLabel(reinterpret_cast<const char*>(info.slotDescription),
                      sizeof info.slotDescription) == description)
            found = i;
    }
    if (!found) return TARNEL_NTE_BAD_KEYSET_PARAM;
    std::size_t index;
    // A missing token gives TARNEL_SCARD_E_NO_SMARTCARD. A damaged token (CKR_DEVICE_ERROR) and
    // any other failure give TARNEL_NTE_FAIL.
    CK_RV rv = TokenSlot(SlotId(*found), index);
    if (rv == CKR_TOKEN_NOT_PRESENT) return TARNEL_SCARD_E_NO_SMARTCARD;
    if (rv != CKR_OK) return TARNEL_NTE_FAIL;
    auto& slot = slots_[index];
    // Any object of any class carrying the name makes the container exist, so key or certificate
    // objects alone count even without a container object.
    const bool exists = std::any_of(slot.token.objects.begin(), slot.token.objects.end(),
                                    [&](const StoredObject& o) { return NameMatches(o, name); });

    if (action == TARNEL_CRYPT_DELETEKEYSET) {
        // A key pair imported into it and waiting for its certificate goes too.
        bool dropped = false;
        // Every handle on this slot and container with a pair still waiting drops it, so a later
        // commit from that handle does not write the pair back. The handles themselves stay
        // acquired.
        for (auto& [h, c] : providers_) {
            if (c.slot != index || c.container != name || !c.staged) continue;
            c.staged = false;
            c.staged_secrets.clear();
            dropped = true;
        }
        // A container known only from such waiting pairs, never written, is deleted by dropping
        // them, and that counts as success.
        if (!exists) return dropped ? kOk : TARNEL_NTE_BAD_KEYSET;
        if (slot.token.write_protected) return TARNEL_ERROR_WRITE_PROTECT;
        // Deleting private objects needs this application's user login. The check runs before any
        // write, so a refused delete changes nothing.
        for (const auto& o : slot.token.objects)
            if (NameMatches(o, name) && o.Bool(CKA_PRIVATE) && slot.login != LoginState::kUser)
                return TARNEL_SCARD_W_WRONG_CHV;
        std::vector<std::uint64_t> removed;
        // The ids are collected inside the change because Commit may first reload the token. They
        // are the objects as they stand under the store lock. When nothing matches any more, dirty
        // stays false and nothing is saved.
        rv = Commit(index, [&](TokenRecord& t, bool& dirty) {
            for (const auto& o : t.objects)
                if (NameMatches(o, name)) removed.push_back(o.id);
            std::erase_if(t.objects, [&](const StoredObject& o) { return NameMatches(o, name); });
            dirty = !removed.empty();
            return static_cast<CK_RV>(CKR_OK);
        });
        if (rv != CKR_OK) return CommitError(rv);
        // Only after a successful commit are the removed objects' handles and cached unsealed keys
        // dropped.
        for (auto id : removed) {
            ForgetHandle(index, id);
            slots_[index].key_cache.erase(id);
        }
        return kOk;
    }
    // CRYPT_NEWKEYSET writes nothing here. The container lives only in the context until the first
    // commit of an imported pair, which pending makes write the container object and refuse a name
    // that appeared meanwhile.
    if (action == TARNEL_CRYPT_NEWKEYSET) {
        if (exists) return TARNEL_NTE_EXISTS;
        if (slot.token.write_protected) return TARNEL_ERROR_WRITE_PROTECT;
    } else if (!exists) {
        return TARNEL_NTE_BAD_KEYSET;
    }
    // Serial and init epoch are recorded so that ProviderContextOf can refuse the handle once the
    // token is removed, replaced or initialized.
    ProviderContext context;
    context.slot = index;
    context.serial = slot.serial;
    context.init_epoch = slot.token.init_epoch;
    context.container = name;
    context.pending = action == TARNEL_CRYPT_NEWKEYSET;
    // Provider handles and key handles are drawn from the same counter.
    const TarnelHCryptProv handle = next_provider_handle_++;
    providers_.emplace(handle, std::move(context));
    *prov = handle;
    return kOk;
}

std::uint32_t Module::ProviderImportKey(TarnelHCryptProv prov, const std::uint8_t* blob,
                                        std::uint32_t length, std::uint32_t flags,
                                        TarnelHCryptKey* key) {
    ProviderContext* context;
    // The context is checked before the arguments, so a stale handle reports TARNEL_NTE_BAD_KEYSET
    // even when the blob is null.
    std::uint32_t err = ProviderContextOf(prov, context);
    if (err != kOk) return err;
    if (!blob || !key) return kErrorInvalidParameter;
    *key = 0;
    if (flags & ~kCryptExportable) return TARNEL_NTE_BAD_FLAGS;
    // The header size is checked first, because the type byte and the algorithm at offsets 4 to 7
    // are read before the blob is parsed.
    if (length < kKeyBlobHeaderSize) return TARNEL_NTE_BAD_DATA;
    if (blob[0] != kPrivateKeyBlobType) return TARNEL_NTE_BAD_TYPE;
    std::uint32_t algorithm;
    // memcpy avoids an unaligned read of the algorithm field.
    std::memcpy(&algorithm, blob + 4, 4);  // little-endian, as the machine
    std::uint32_t key_spec;
    // CALG_RSA_KEYX selects key exchange and CALG_RSA_SIGN selects signature; any other algorithm
    // is refused.
    if (algorithm == TARNEL_CALG_RSA_KEYX)
        key_spec = TARNEL_AT_KEYEXCHANGE;
    else if (algorithm == TARNEL_CALG_RSA_SIGN)
        key_spec = TARNEL_AT_SIGNATURE;
    else
        return kNteBadAlgid;
    // A blob that cannot be turned into an RSA key yields null.
    EvpPkeyPtr pkey = RsaKeyFromPrivateKeyBlob(blob, length);
    if (!pkey) return TARNEL_NTE_BAD_DATA;

    // A pair still waiting on this handle is written now, without a certificate, so a handle holds
    // at most one waiting pair. If that commit fails, the new import fails too and the earlier
    // pair stays waiting.
    if (context->staged) {
        err = CommitStaged(*context, nullptr);
        if (err != kOk) return err;
    }
    const std::size_t index = context->slot;
    auto& slot = slots_[index];
    const auto list = MechanismsOf(slot.token.mechanisms);
    // The key size must lie in the token's CKM_RSA_PKCS signing range. Example: with a range of
    // 1024 to 4096, a 2048-bit key passes and a 512-bit key is refused. A token without that
    // mechanism refuses every key.
    const MechanismEntry* range = FindMechanism(list, CKM_RSA_PKCS, CKF_SIGN);
    const CK_ULONG bits = static_cast<CK_ULONG>(EVP_PKEY_get_bits(pkey.get()));
    if (!range || bits < range->info.ulMinKeySize || bits > range->info.ulMaxKeySize)
        return TARNEL_NTE_BAD_DATA;
    // Write protection and login are checked only after the blob is validated, so a bad blob
    // reports bad data even when the user is not logged in.
    if (slot.token.write_protected) return TARNEL_ERROR_WRITE_PROTECT;
    if (slot.login != LoginState::kUser) return TARNEL_SCARD_W_WRONG_CHV;

    const std::string name = context->container;
    // The same CKA_ID goes on the private key, the public key and, later, the certificate.
    const Bytes id = StoredText(name + std::to_string(key_spec));
    const bool exchange = key_spec == TARNEL_AT_KEYEXCHANGE;
    const Bytes n = KeyBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = KeyBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    ObjectTemplate priv, pub, container;
    // Both halves carry the modulus and exponent. ProviderSetCertificate compares the staged or
    // stored public key's CKA_MODULUS with the certificate's key.
    for (ObjectTemplate* t : {&priv, &pub}) {
        t->Ulong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, true)
            .Value(CKA_LABEL, Bytes(name.begin(), name.end()))
            .Value(CKA_ID, id)
            .Value(TARNEL_CKA_CONTAINER_NAME, StoredText(name))
            .Ulong(TARNEL_CKA_KEY_SPEC, key_spec)
            .Value(CKA_MODULUS, n)
            .Value(CKA_PUBLIC_EXPONENT, e);
    }
    // The private key is always sensitive and always signs. It decrypts and unwraps only for key
    // exchange, and is extractable only when kCryptExportable was given.
    priv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_EXTRACTABLE, (flags & kCryptExportable) != 0)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_DECRYPT, exchange)
        .Bool(CKA_UNWRAP, exchange);
    // Build fills priv_secrets with the components that are kept apart from the plain attributes.
    // AddObject later receives them together with the token key.
    if (!priv.AddRsaPrivateComponents(pkey.get())) return TARNEL_NTE_BAD_DATA;
    pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Bool(CKA_PRIVATE, false)
        .Bool(CKA_VERIFY, true)
        .Bool(CKA_ENCRYPT, exchange)
        .Bool(CKA_WRAP, exchange);
    // The container object has no key spec, so Replaced never removes it, and it is public so the
    // container is visible without login.
    container.Ulong(CKA_CLASS, TARNEL_CKO_CONTAINER)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Value(CKA_LABEL, Bytes(name.begin(), name.end()))
        .Value(TARNEL_CKA_CONTAINER_NAME, StoredText(name));
    StoredObject priv_object, pub_object, container_object;
    SecretAttributes priv_secrets, none;
    if (priv.Build(priv_object, priv_secrets) != CKR_OK || pub.Build(pub_object, none) != CKR_OK ||
        container.Build(container_object, none) != CKR_OK)
        return TARNEL_NTE_FAIL;

    // Nothing is written yet: the pair waits for its certificate, and then replaces the
    // container's key pair and certificate of that key spec in one commit. It must fit in the token
    // as the token will be then.
    const SecureBuffer token_key = slot.token_key;
    // The trial runs on a copy of the token and is never saved. It removes what the pair would
    // replace, then adds the container object if none exists and the pair. Copies of the objects
    // go in because AddObject fills fields such as the id, and the originals must stay unassigned
    // for the real commit. A failure such as a full token is reported now rather than at the
    // certificate.
    TokenRecord trial = slot.token;
    std::erase_if(trial.objects,
                  [&](const StoredObject& o) { return Replaced(o, name, key_spec, std::nullopt); });
    StoredObject c = container_object, k = priv_object, p = pub_object;
    CK_RV r = HasContainerObject(trial, name) ? CKR_OK : AddObject(trial, c, none, &token_key);
    if (r == CKR_OK) r = AddObject(trial, k, priv_secrets, &token_key);
    if (r == CKR_OK) r = AddObject(trial, p, none, &token_key);
    if (r != CKR_OK) return CommitError(r);
    // Only now does the context take the objects, so an import that fails above leaves no pair
    // waiting.
    context->staged = true;
    context->staged_spec = key_spec;
    context->staged_container = std::move(container_object);
    context->staged_private = std::move(priv_object);
    context->staged_public = std::move(pub_object);
    context->staged_secrets = std::move(priv_secrets);
    // The key handle names only the provider and key spec, not an object, so it stays meaningful
    // once the pair is written or replaced.
    const TarnelHCryptKey handle = next_provider_handle_++;
    provider_keys_[handle] = ProviderKey{prov, key_spec};
    *key = handle;
    return kOk;
}

std::uint32_t Module::CommitStaged(ProviderContext& c, const StoredObject* certificate) {
    const std::size_t index = c.slot;
    auto& slot = slots_[index];
    // The private key is added with the token key, which exists only under this application's user
    // login, so the login is checked before the store lock is taken.
    if (slot.login != LoginState::kUser) return TARNEL_SCARD_W_WRONG_CHV;
    const SecureBuffer token_key = slot.token_key;
    const std::string name = c.container;
    const std::uint32_t key_spec = c.staged_spec;
    // A certificate from ProviderSetCertificate always records its key spec. Without a
    // certificate, only the pair of the staged spec is replaced.
    const std::optional<std::uint32_t> cert_key_spec =
        certificate ? KeySpecOf(*certificate) : std::nullopt;
    SecretAttributes none;
    std::vector<std::uint64_t> removed;
    CK_RV rv = Commit(index, [&](TokenRecord& t, bool& dirty) {
        // Write protection is checked again on the token as it stands under the store lock.
        if (t.write_protected) return static_cast<CK_RV>(CKR_TOKEN_WRITE_PROTECTED);
        removed.clear();
        for (const auto& o : t.objects) {
            // Another application may have made a container of that name meanwhile.
            if (c.pending && NameMatches(o, name)) return static_cast<CK_RV>(CKR_FUNCTION_REJECTED);
            if (Replaced(o, name, key_spec, cert_key_spec)) removed.push_back(o.id);
        }
        // Removal goes by the ids collected above, after the scan, so the scan sees the whole
        // list.
        std::erase_if(t.objects, [&](const StoredObject& o) {
            return std::find(removed.begin(), removed.end(), o.id) != removed.end();
        });
        // Copies go in so the staged originals survive a failed commit and can be tried again.
        StoredObject container = c.staged_container, priv = c.staged_private, pub = c.staged_public;
        CK_RV r = HasContainerObject(t, name) ? CKR_OK : AddObject(t, container, none, &token_key);
        if (r == CKR_OK) r = AddObject(t, priv, c.staged_secrets, &token_key);
        if (r == CKR_OK) r = AddObject(t, pub, none, &token_key);
        if (r == CKR_OK && certificate) {
            StoredObject cert = *certificate;
            r = AddObject(t, cert, none, nullptr);
        }
        // The error returns before dirty is set, so Commit saves nothing and the slot's token
        // stays as it was.
        if (r != CKR_OK) return r;  // nothing is written
        dirty = true;
        return static_cast<CK_RV>(CKR_OK);
    });
    // Without a certificate (a following import or a release) a failed commit keeps the pair
    // waiting. With one, the pair is dropped, but pending stays set.
    if (rv != CKR_OK && certificate) {
        // The import failed as a whole: the key pair is dropped with its certificate, and the
        // container stays as it was.
        c.staged = false;
        c.staged_secrets.clear();
    }
    if (rv == CKR_FUNCTION_REJECTED) return TARNEL_NTE_EXISTS;
    if (rv != CKR_OK) return CommitError(rv);
    // After success, the handles and cached keys of the replaced objects go. Clearing pending
    // makes later commits into the now existing container replace objects instead of rejecting.
    for (auto id : removed) {
        ForgetHandle(index, id);
        slots_[index].key_cache.erase(id);
    }
    c.staged = false;
    c.pending = false;
    c.staged_secrets.clear();
    return kOk;
}

std::uint32_t Module::ProviderSetCertificate(TarnelHCryptProv prov, TarnelHCryptKey key,
                                             const std::uint8_t* der) {
    ProviderContext* context;
    std::uint32_t err = ProviderContextOf(prov, context);
    if (err != kOk) return err;
    auto k = provider_keys_.find(key);
    // The key handle must come from this provider handle; one from another handle is refused like
    // an unknown one.
    if (k == provider_keys_.end() || k->second.prov != prov) return TARNEL_NTE_BAD_KEY;
    if (!der) return kErrorInvalidParameter;
    // One DER certificate: its length comes from its own header.
    if (der[0] != 0x30) return TARNEL_NTE_BAD_DATA;
    std::size_t length;
    if (der[1] < 0x80) {
        length = 2 + der[1];
    } else {
        const unsigned count = der[1] & 0x7F;
        if (count == 0 || count > 3) return TARNEL_NTE_BAD_DATA;
        length = 0;
        for (unsigned i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
        length += 2 + count;
    }
    if (length > kMaxCertificate) return TARNEL_NTE_BAD_DATA;
    // The certificate must decode, and d2i_X509 must consume exactly the computed length. Content
    // that ends before the header's length is refused.
    X509Ptr cert = DecodeCertificate(der, length);
    if (!cert) return TARNEL_NTE_BAD_DATA;
    {
        const unsigned char* p = der;
        X509* check = d2i_X509(nullptr, &p, static_cast<long>(length));
        const bool whole = check && p == der + length;
        X509_free(check);
        if (!whole) return TARNEL_NTE_BAD_DATA;
    }
    const std::uint32_t key_spec = k->second.key_spec;
    const std::size_t index = context->slot;
    auto& slot = slots_[index];
    const std::string name = context->container;
    // The certificate must belong to the container's key of that key spec.
    // An imported key waiting to be written is the one it belongs to, not the key it replaces.
    const bool to_staged = context->staged && context->staged_spec == key_spec;
    const StoredObject* public_key = to_staged ? &context->staged_public : nullptr;
    for (const auto& o : slot.token.objects)
        if (!to_staged && NameMatches(o, name) && o.Ulong(CKA_CLASS, ~0UL) == CKO_PUBLIC_KEY &&
            KeySpecOf(o) == key_spec)
            public_key = &o;
    if (!public_key) return TARNEL_NTE_NO_KEY;
    EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
    const Bytes* modulus = public_key->Find(CKA_MODULUS);
    // The certificate's RSA modulus must equal the key's stored CKA_MODULUS byte for byte; a key
    // without a modulus, or a certificate without a public key, is refused.
    if (!cert_key || !modulus || KeyBnParam(cert_key, OSSL_PKEY_PARAM_RSA_N) != *modulus)
        return TARNEL_NTE_BAD_KEY;
    if (slot.token.write_protected) return TARNEL_ERROR_WRITE_PROTECT;

    ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Value(CKA_LABEL,
               [&] {
                   std::string label = CertificateLabel(cert.get(), name);
                   return Bytes(label.begin(), label.end());
               }())
        .Value(CKA_VALUE, Bytes(der, der + length))
        .Value(CKA_ID, StoredText(name + std::to_string(key_spec)))
        .Value(TARNEL_CKA_CONTAINER_NAME, StoredText(name))
        .Ulong(TARNEL_CKA_KEY_SPEC, key_spec);
    StoredObject object;
    SecretAttributes none;
    if (t.Build(object, none) != CKR_OK) return TARNEL_NTE_BAD_DATA;
    // Any waiting pair is written in one commit with the certificate, even when the certificate is
    // for the other key spec.
    if (context->staged) return CommitStaged(*context, &object);
    std::vector<std::uint64_t> removed;
    // With no pair waiting, only certificates change: those of this container and key spec are
    // removed and the new one is added.
    CK_RV rv = Commit(index, [&](TokenRecord& tok, bool& dirty) {
        if (tok.write_protected) return static_cast<CK_RV>(CKR_TOKEN_WRITE_PROTECTED);
        removed.clear();
        for (const auto& o : tok.objects)
            if (NameMatches(o, name) && o.Ulong(CKA_CLASS, ~0UL) == CKO_CERTIFICATE &&
                KeySpecOf(o) == key_spec)
                removed.push_back(o.id);
        std::erase_if(tok.objects, [&](const StoredObject& o) {
            return std::find(removed.begin(), removed.end(), o.id) != removed.end();
        });
        CK_RV r = AddObject(tok, object, none, nullptr);
        if (r != CKR_OK) return r;
        dirty = true;
        return static_cast<CK_RV>(CKR_OK);
    });
    if (rv != CKR_OK) return CommitError(rv);
    // Only the handles of the removed certificates are dropped here.
    for (auto id : removed) ForgetHandle(index, id);
    return kOk;
}

std::uint32_t Module::ProviderGetUserKey(TarnelHCryptProv prov, std::uint32_t key_spec,
                                         TarnelHCryptKey* key) {
    ProviderContext* context;
    std::uint32_t err = ProviderContextOf(prov, context);
    if (err != kOk) return err;
    if (!key) return kErrorInvalidParameter;
    *key = 0;
    // Only the two key specs are accepted; any other value gives TARNEL_NTE_BAD_KEY rather than
    // TARNEL_NTE_NO_KEY.
    if (key_spec != TARNEL_AT_KEYEXCHANGE && key_spec != TARNEL_AT_SIGNATURE)
        return TARNEL_NTE_BAD_KEY;
    const auto& objects = slots_[context->slot].token.objects;
    // A waiting pair of that spec counts as present. Otherwise a public or private key of the
    // container whose recorded or derived spec matches is needed.
    const bool found = (context->staged && context->staged_spec == key_spec) ||
                       std::any_of(objects.begin(), objects.end(), [&](const StoredObject& o) {
                           const CK_OBJECT_CLASS cls = o.Ulong(CKA_CLASS, ~0UL);
                           return (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) &&
                                  NameMatches(o, context->container) && KeySpecOf(o) == key_spec;
                       });
    if (!found) return TARNEL_NTE_NO_KEY;
    // Each call makes a new handle, so one key may have several. Each goes with ProviderDestroyKey
    // or with the provider's release.
    const TarnelHCryptKey handle = next_provider_handle_++;
    provider_keys_[handle] = ProviderKey{prov, key_spec};
    *key = handle;
    return kOk;
}

std::uint32_t Module::ProviderRelease(TarnelHCryptProv prov) {
    // ProviderContextOf is not required here, so a handle whose token was removed or initialized
    // can still be released.
    auto it = providers_.find(prov);
    if (it == providers_.end()) return TARNEL_NTE_BAD_UID;
    // A new container's key pair that got no certificate is written now, on its own.
    std::uint32_t err = kOk;
    // A waiting pair is written only while the context is still valid. Any error is returned, yet
    // the handle is released and the pair is lost.
    if (it->second.staged) {
        ProviderContext* context;
        err = ProviderContextOf(prov, context);
        if (err == kOk) err = CommitStaged(*context, nullptr);
    }
    providers_.erase(prov);
    // Every key handle of this provider goes with it.
    std::erase_if(provider_keys_, [&](const auto& kv) { return kv.second.prov == prov; });
    return err;
}

std::uint32_t Module::ProviderDestroyKey(TarnelHCryptProv prov, TarnelHCryptKey key) {
    if (providers_.find(prov) == providers_.end()) return TARNEL_NTE_BAD_UID;
    auto k = provider_keys_.find(key);
    if (k == provider_keys_.end() || k->second.prov != prov) return TARNEL_NTE_BAD_KEY;
    // Frees the handle only; the key stays in its container.
    provider_keys_.erase(k);
    return kOk;
}

}  // namespace tarnel::softtoken
