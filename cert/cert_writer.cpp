// Writing the import source to a token: binding, the three source kinds, the key-length and
// container checks, and the duplicate searches.
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "cert/cert_importer.h"
#include "cert/cert_inspection.h"
#include "cert/guid_name.h"
#include "cert/key_blob.h"
#include "cert/key_object_writer.h"
#include "cert/openssl_ptr.h"
#include "cert/personal_store.h"
#include "token/pkcs11_guards.h"

namespace tarnel {

namespace {

// Left non-const because the CK_ATTRIBUTE templates below hold a plain void* to them; being at
// namespace scope, they outlive every template that points at them.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// Copies the text and appends one zero byte, so "ab" becomes the three bytes 'a', 'b', 0.
// Container names and identifiers are stored and searched in this zero-terminated form, so a
// search value built without the zero would not match.
std::vector<std::uint8_t> ZeroTerminated(const std::string& text) {
    std::vector<std::uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    return v;
}

// i2d_X509_NAME allocates the output when given a null pointer; the bytes are copied and the
// OpenSSL buffer is freed. A failed encoding yields an empty vector, which later becomes a
// zero-length attribute.
std::vector<std::uint8_t> NameDer(const X509_NAME* name) {
    unsigned char* der = nullptr;
    const int n = i2d_X509_NAME(name, &der);
    if (n <= 0) return {};
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Keeping 2047 units leaves one unit for the terminating zero. The limit counts UTF-16 units
// before conversion, so the UTF-8 label can be longer in bytes. A certificate that does not decode
// gives an empty label.
std::string Utf8Label(const std::vector<std::uint8_t>& der) {
    // The display name is built in a buffer of 2048 UTF-16 units.
    QString name = GetCertificateDisplayName(der);
    if (name.size() > 2047) name.truncate(2047);
    return name.toUtf8().toStdString();
}

// Free public memory of the token. Modules that report no figure (unavailable or "effectively
// infinite", which is 0) are taken as unlimited instead of as full.
CK_RV FreePublicMemory(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_ULONG* free_memory) {
    CK_TOKEN_INFO info{};
    const CK_RV rv = f->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) return rv;
    // Only the total is tested for CK_EFFECTIVELY_INFINITE. A module reporting a real total with 0
    // free counts as full. An unknown figure becomes the largest CK_ULONG, so every later "free <=
    // size" test passes.
    const bool unknown = info.ulTotalPublicMemory == CK_UNAVAILABLE_INFORMATION ||
                         info.ulTotalPublicMemory == CK_EFFECTIVELY_INFINITE ||
                         info.ulFreePublicMemory == CK_UNAVAILABLE_INFORMATION;
    *free_memory = unknown ? static_cast<CK_ULONG>(-1) : info.ulFreePublicMemory;
    return CKR_OK;
}

// Joins four bytes with the low byte first: 00 08 00 00 gives 0x800, that is 2048. The caller must
// ensure that four bytes are readable at p.
std::uint32_t LittleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The key spec under which a key-pair certificate is registered: key exchange when the key may
// encipher, signature when it may only sign.
std::uint32_t KeySpecFromUsage(X509* cert) {
    const std::uint32_t usage = X509_get_key_usage(cert);
    if (usage == UINT32_MAX) return TARNEL_AT_KEYEXCHANGE;  // no key usage extension
    // Encipherment is tested first, so a key allowing both keyEncipherment and digitalSignature is
    // registered for key exchange. A usage with none of the four bits falls through to key
    // exchange as well.
    if (usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) return TARNEL_AT_KEYEXCHANGE;
    if (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) return TARNEL_AT_SIGNATURE;
    return TARNEL_AT_KEYEXCHANGE;
}

// Maps a failed C_CreateObject of a key-pair write onto the import's results.
int KeyPairWriteResult(CK_RV rv) {
    // Any other failure code, including CKR_OK if it were passed, maps to kWriteFailed.
    if (rv == CKR_DEVICE_MEMORY) return CertImporter::kWriteTokenFull;
    if (rv == CKR_TOKEN_WRITE_PROTECTED) return CertImporter::kWriteProtected;
    return CertImporter::kWriteFailed;
}

// d2i advances the pointer it is given, so a local copy is passed. The result is null for DER that
// does not parse or a key OpenSSL cannot convert; Pkcs8Ptr frees the intermediate structure.
EvpPkeyPtr KeyFromPkcs8(const SecureBuffer& der) {
    const unsigned char* p = der.data();
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info) return nullptr;
    return EvpPkeyPtr(EVP_PKCS82PKEY(info.get()));
}

// EVP_PKEY_eq returns 1 only for equal keys; 0 and negative results, such as keys of different
// types, count as different. The error queue is cleared so a failed comparison does not leave
// entries for later OpenSSL calls.
bool SamePublicKey(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    X509Ptr x = DecodeCertificate(a.data(), a.size());
    X509Ptr y = DecodeCertificate(b.data(), b.size());
    if (!x || !y) return false;
    const EVP_PKEY* kx = X509_get0_pubkey(x.get());
    const EVP_PKEY* ky = X509_get0_pubkey(y.get());
    const bool same = kx && ky && EVP_PKEY_eq(kx, ky) == 1;
    ERR_clear_error();
    return same;
}

}  // namespace

// ---- binding ----

int CertImporter::BindLibrary(void* library_handle) {
    // A null handle fails before any lookup. Otherwise dlsym becomes the lookup used by the
    // overload below.
    if (!library_handle) return kWriteFailed;
    return BindLibrary(
        [library_handle](const char* name) { return ::dlsym(library_handle, name); });
}

int CertImporter::BindLibrary(const SymbolLookup& lookup) {
    // Cleared first, so a bind that fails at any step leaves IsReady false.
    functions_ = nullptr;
    extensions_ = nullptr;
    if (!lookup) return kWriteFailed;
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(lookup("C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (!get_list || get_list(&functions) != CKR_OK || !functions) return kWriteFailed;
    AuxFunctionList* extensions = nullptr;
    // The auxiliary list is optional: when the symbol is absent, extensions stays null. When the
    // symbol is present but the call fails, the whole bind fails.
    if (auto get_aux =
            reinterpret_cast<TarnelFnGetAuxFunctionList>(lookup("E_GetAuxFunctionList"))) {
        if (get_aux(&extensions) != CKR_OK) return kWriteFailed;
    }
    return BindLibrary(functions, extensions, lookup);
}

int CertImporter::BindLibrary(CK_FUNCTION_LIST* functions, AuxFunctionList* extensions,
                              const SymbolLookup& lookup) {
    functions_ = functions;
    extensions_ = extensions;
    // All six or none: a partial set is not used.
    if (!provider_.Resolve(lookup)) provider_ = ProviderEntryPoints();
    // The result depends only on the function list. A null extension list or an unresolved
    // provider still gives kWriteOk; the provider path is then simply not chosen.
    return functions_ ? kWriteOk : kWriteFailed;
}

// Sources other than PKCS#12 need only a bound library. A PKCS#12 source also needs its key-pair
// certificate and a private key, either as both key blobs or as PKCS#8 bytes.
bool CertImporter::IsReady() const {
    if (!functions_) return false;
    if (source_.source_kind != SourceKind::kPkcs12) return true;
    if (source_.key_pair_certificate.empty()) return false;
    const bool blobs = !source_.public_key_blob.empty() && !source_.private_key_blob.empty();
    return blobs || !source_.unsupported_private_key_pkcs8.empty();
}

// ---- writing ----

int CertImporter::WriteToToken(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                               std::uint32_t card_version, const char* container_name,
                               std::uint32_t key_spec, bool new_container,
                               const CK_ATTRIBUTE* overrides, std::size_t override_count,
                               bool check_only) {
    // Reset on every call, so after an early return the report describes only this attempt.
    report_ = WriteReport();
    if (!IsReady() || slot == 0 || session == 0) return kWriteFailed;
    std::string name = container_name ? std::string(container_name) : std::string();
    // A missing or empty name is replaced by a fresh GUID-based name; if none can be made, nothing
    // is written.
    if (name.empty()) {
        name = NewGuidName();
        if (name.empty()) return kWriteFailed;
    }
    report_.container_name = name;
    // The key spec is appended in decimal: container "abc" with key spec 2 gives the identifier
    // "abc2", stored as "abc2" plus a zero byte.
    const std::string identifier = name + std::to_string(key_spec);

    // Runs before any override is applied, so it searches with the plain name, zero-terminated.
    if (source_.source_kind == SourceKind::kPkcs12 && ContainerHoldsSameKey(session, name))
        return kWriteSameKey;

    // Kept as members so the write methods can point templates at them. Overrides replace them
    // byte for byte, without adding a zero. A later override of the same type wins, and an
    // override with a null pValue gives an empty value.
    container_value_ = ZeroTerminated(name);
    id_value_ = ZeroTerminated(identifier);
    for (std::size_t i = 0; overrides && i < override_count; ++i) {
        const CK_ATTRIBUTE& o = overrides[i];
        const auto* p = static_cast<const std::uint8_t*>(o.pValue);
        std::vector<std::uint8_t> value(p, p ? p + o.ulValueLen : p);
        if (o.type == TARNEL_CKA_CONTAINER_NAME) container_value_ = std::move(value);
        if (o.type == CKA_ID) id_value_ = std::move(value);
    }

    CK_SLOT_INFO info{};
    if (functions_->C_GetSlotInfo(slot, &info) != CKR_OK) return kWriteFailed;
    // slotDescription is a fixed field padded with blanks. Trailing blanks and zeros are removed
    // because the trimmed text becomes part of the provider container path built in WritePkcs12.
    std::string description(reinterpret_cast<const char*>(info.slotDescription),
                            sizeof info.slotDescription);
    while (!description.empty() && (description.back() == ' ' || description.back() == '\0'))
        description.pop_back();
    slot_description_ = description;

    // Results mix the importer's kWrite codes with CK_RV values cast to int by the write paths.
    // The PKCS#7 path gives each certificate its own GUID container and identifier instead of the
    // values prepared above.
    switch (source_.source_kind) {
        case SourceKind::kSingleCertificate:
            // A PEM bundle of several certificates is written like a PKCS#7 collection.
            if (source_.other_certificates.size() > 1) return WritePkcs7(slot, session);
            return WriteSingleCertificate(slot, session, card_version);
        case SourceKind::kPkcs7:
            return WritePkcs7(slot, session);
        case SourceKind::kPkcs12:
            return WritePkcs12(slot, session, key_spec, new_container, check_only);
        default:
            return kWriteBadCertificate;
    }
}

CK_RV CertImporter::CreateCertificateObject(CK_SESSION_HANDLE session,
                                            const std::vector<std::uint8_t>& der,
                                            const std::vector<std::uint8_t>& container,
                                            const std::vector<std::uint8_t>& id,
                                            CK_OBJECT_HANDLE* object) {
    // An undecodable certificate is rejected with CKR_DATA_INVALID before any call reaches the
    // module.
    X509Ptr cert = DecodeCertificate(der.data(), der.size());
    if (!cert) return CKR_DATA_INVALID;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    const std::string label = Utf8Label(der);
    std::uint8_t serial[128];
    // The buffer holds serial elements of up to 128 bytes. A zero or negative result, meaning the
    // element does not fit or cannot be read, becomes a zero-length CKA_SERIAL_NUMBER rather than
    // a failed write.
    const int serial_length = GetSerialNumberElement(der.data(), der.size(), serial, sizeof serial);
    const std::vector<std::uint8_t> subject = NameDer(X509_get_subject_name(cert.get()));
    const std::vector<std::uint8_t> issuer = NameDer(X509_get_issuer_name(cert.get()));
    auto attr = [](CK_ATTRIBUTE_TYPE t, const void* v, std::size_t n) {
        return CK_ATTRIBUTE{t, const_cast<void*>(v), static_cast<CK_ULONG>(n)};
    };
    // Every pointer in the template refers to locals or arguments that stay alive until the create
    // call returns. An empty container is passed as a null pointer with length 0.
    std::vector<CK_ATTRIBUTE> templ = {
        attr(CKA_CLASS, &cls, sizeof cls),
        attr(CKA_CERTIFICATE_TYPE, &type, sizeof type),
        attr(CKA_LABEL, label.data(), label.size()),
        attr(CKA_SERIAL_NUMBER, serial, serial_length > 0 ? serial_length : 0),
        attr(CKA_VALUE, der.data(), der.size()),
        attr(CKA_TOKEN, &kTrue, sizeof kTrue),
        attr(CKA_PRIVATE, &kFalse, sizeof kFalse),
        attr(TARNEL_CKA_CONTAINER_NAME, container.empty() ? nullptr : container.data(),
             container.size()),
        attr(CKA_ID, id.data(), id.size()),
        attr(CKA_SUBJECT, subject.data(), subject.size()),
        attr(CKA_ISSUER, issuer.data(), issuer.size()),
    };
    CK_OBJECT_HANDLE handle = 0;
    // The container attribute's type and the report flag are handed to the helper together with
    // the template; the flag is left for later callers to read.
    const CK_RV rv = CreateObjectDroppingAttribute(functions_, session, std::move(templ),
                                                   TARNEL_CKA_CONTAINER_NAME,
                                                   &report_.container_attribute_accepted, &handle);
    // Only successful creations are recorded in report_.created, in creation order.
    if (rv == CKR_OK) {
        report_.created.push_back(handle);
        if (object) *object = handle;
    }
    return rv;
}

int CertImporter::WriteSingleCertificate(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                                         std::uint32_t card_version) {
    // A single-certificate source keeps its certificate as the first entry of other_certificates.
    if (source_.other_certificates.empty()) return kWriteBadCertificate;
    const std::vector<std::uint8_t>& der = source_.other_certificates.front();
    if (!DecodeCertificate(der.data(), der.size())) return kWriteBadCertificate;
    CK_ULONG free_memory = 0;
    const CK_RV rv = FreePublicMemory(functions_, slot, &free_memory);
    if (rv != CKR_OK) return static_cast<int>(rv);
    // Needs strictly more free memory than the certificate size: a 2000-byte certificate with 2000
    // bytes free gives kWriteNoMemory.
    if (free_memory <= der.size()) return kWriteNoMemory;
    // That card system keeps single certificates outside any container.
    std::vector<std::uint8_t> container = container_value_;
    if (card_version == kCardVersionEmptyContainer) container.clear();
    // A CK_RV cast to int is returned, so a module failure code reaches the caller unchanged.
    return static_cast<int>(CreateCertificateObject(session, der, container, id_value_, nullptr));
}

int CertImporter::WritePkcs7(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    CK_ULONG free_memory = 0;
    CK_RV rv = FreePublicMemory(functions_, slot, &free_memory);
    if (rv != CKR_OK) return static_cast<int>(rv);
    // The whole file length is checked once against free memory, before any write. A 5000-byte
    // file with 5000 bytes free is refused, even if some entries would be skipped.
    if (source_.file_length >= free_memory) return kWriteNoMemory;
    CK_RV last = CKR_OK;
    // Undecodable entries, and duplicates when check_duplicates is set, are skipped silently. Each
    // duplicate test opens its own session on the slot.
    for (const auto& der : source_.other_certificates) {
        if (!DecodeCertificate(der.data(), der.size())) continue;
        if (source_.check_duplicates && IsCertificateOnToken(slot, der)) continue;
        const std::string container = NewGuidName();
        const std::string id = NewGuidName();
        if (container.empty() || id.empty()) continue;
        last = CreateCertificateObject(session, der, ZeroTerminated(container), ZeroTerminated(id),
                                       nullptr);
    }
    // Returns the CK_RV of the last creation attempted, so a failure followed by a success ends in
    // CKR_OK. When nothing was attempted, the result is also CKR_OK.
    return static_cast<int>(last);
}

bool CertImporter::KeyLengthFits(CK_SLOT_ID slot) {
    if (!source_.public_key_blob.empty())
        return IsKeyLengthSupported(slot, source_.public_key_blob);
    // An EC key: the token's EC key-pair range, when it states one, must hold the curve size.
    EvpPkeyPtr key = KeyFromPkcs8(source_.unsupported_private_key_pkcs8);
    // With neither a public key blob nor PKCS#8 bytes that parse, the key is refused.
    if (!key) return false;
    const CK_ULONG bits = static_cast<CK_ULONG>(EVP_PKEY_get_bits(key.get()));
    // The first mechanism that reports a nonzero maximum decides. For example, a 256-bit curve
    // fits a 256 to 521 range. When neither mechanism gives a range, the key is accepted.
    for (CK_MECHANISM_TYPE m : {CKM_EC_KEY_PAIR_GEN, CKM_ECDSA}) {
        CK_MECHANISM_INFO info{};
        if (functions_->C_GetMechanismInfo(slot, m, &info) == CKR_OK && info.ulMaxKeySize != 0) {
            return bits >= info.ulMinKeySize && bits <= info.ulMaxKeySize;
        }
    }
    return true;
}

int CertImporter::WritePkcs12(CK_SLOT_ID slot, CK_SESSION_HANDLE session, std::uint32_t key_spec,
                              bool new_container, bool check_only) {
    // Checks the key length, then the certificate, then the path length. A refusal here leaves the
    // token untouched.
    if (!KeyLengthFits(slot)) return kWriteKeyLength;
    // Everything that can be checked is checked before the first byte is written.
    if (!DecodeCertificate(source_.key_pair_certificate.data(),
                           source_.key_pair_certificate.size())) {
        return kWriteBadCertificate;
    }
    // With slot description "Reader 0" and container "abc", the path is \\.\Reader 0\abc, 16
    // characters. Paths of 261 characters or more are refused.
    report_.container_path = "\\\\.\\" + slot_description_ + "\\" + report_.container_name;
    if (report_.container_path.size() >= 261) return kWriteContainerFailed;
    // The provider is used only for RSA keys given as blobs; PKCS#8 keys always go through the
    // object path.
    const bool use_provider = provider_.complete() && !source_.public_key_blob.empty();
    report_.used_provider = use_provider;

    if (check_only) {
        if (use_provider) {
            ProviderContext prov(provider_);
            // When the container cannot be opened, the check ends with kWriteOk here, without the
            // object searches below.
            if (!prov.Acquire(report_.container_path.c_str(), 0)) return kWriteOk;
            TarnelHCryptKey key = 0;
            if (provider_.get_user_key(prov.handle(), key_spec, &key)) return kWriteContainerInUse;
        }
        CK_ATTRIBUTE by_container[] = {
            {CKA_TOKEN, &kTrue, sizeof kTrue},
            {TARNEL_CKA_CONTAINER_NAME, container_value_.data(), container_value_.size()}};
        {
            ObjectSearch search(functions_, session, by_container);
            CK_OBJECT_HANDLE h = 0;
            if (search.Next(&h)) return kWriteContainerInUse;
        }
        // Modules without the container attribute: a key under the same identifier.
        CK_ATTRIBUTE by_id[] = {{CKA_TOKEN, &kTrue, sizeof kTrue},
                                {CKA_ID, id_value_.data(), id_value_.size()}};
        ObjectSearch search(functions_, session, by_id);
        CK_OBJECT_HANDLE h = 0;
        return search.Next(&h) ? kWriteContainerInUse : kWriteOk;
    }

    CK_ULONG free_memory = 0;
    const CK_RV rv = FreePublicMemory(functions_, slot, &free_memory);
    if (rv != CKR_OK) return static_cast<int>(rv);
    // Unlike the single-certificate path, equality passes here: 2000 bytes free fits a 2000-byte
    // certificate.
    if (free_memory < source_.key_pair_certificate.size()) return kWriteNoMemory;

    const int result = use_provider ? WriteKeyPairWithProvider(session, key_spec, new_container)
                                    : WriteKeyPairAsObjects(session, key_spec);
    if (result != kWriteOk) return result;
    // Runs only after the key pair is written. A failure among further certificates is returned
    // while the key pair and the store entry already exist.
    RegisterInPersonalStore(key_spec);
    return WriteFurtherCertificates(slot, session);
}

int CertImporter::WriteKeyPairWithProvider(CK_SESSION_HANDLE, std::uint32_t key_spec,
                                           bool new_container) {
    const char* path = report_.container_path.c_str();
    ProviderContext prov(provider_);
    // An existing container must open as it is. A new one is created, and a write-protected token
    // is reported separately.
    if (!new_container) {
        if (!prov.Acquire(path, 0)) return kWriteContainerFailed;
    } else if (!prov.Acquire(path, TARNEL_CRYPT_NEWKEYSET)) {
        return provider_.LastError() == TARNEL_ERROR_WRITE_PROTECT ? kWriteProtected
                                                                   : kWriteContainerFailed;
    }
    // Undoes a container this import created.
    auto drop_container = [&] {
        prov.Release();
        if (new_container) {
            ProviderContext deleter(provider_);
            (void)deleter.Acquire(path, TARNEL_CRYPT_DELETEKEYSET);
        }
    };

    // A copy is altered and wiped, so the source blob stays unchanged for later attempts.
    SecureBuffer blob = source_.private_key_blob;
    const std::uint32_t algorithm =
        key_spec == TARNEL_AT_SIGNATURE ? TARNEL_CALG_RSA_SIGN : TARNEL_CALG_RSA_KEYX;
    if (blob.size() < kKeyBlobHeaderSize) {
        drop_container();
        return kWriteFailed;
    }
    // Writes the algorithm identifier chosen from the key spec, low byte first, into the four
    // bytes at offset 4 of the copied header; the size check above makes those bytes exist.
    for (int i = 0; i < 4; ++i)
        blob.data()[4 + i] = static_cast<std::uint8_t>(algorithm >> (8 * i));
    TarnelHCryptKey key = 0;
    if (!provider_.import_key(prov.handle(), blob.data(), static_cast<std::uint32_t>(blob.size()),
                              0, 0, &key)) {
        // The error is read before drop_container, whose release and delete calls could change the
        // provider's last error.
        const std::uint32_t error = provider_.LastError();
        drop_container();
        return error == TARNEL_NTE_NO_MEMORY ? kWriteTokenFull : kWriteFailed;
    }
    blob.Wipe();
    if (!provider_.set_key_param(prov.handle(), key, TARNEL_KP_CERTIFICATE,
                                 source_.key_pair_certificate.data(), 0)) {
        const std::uint32_t error = provider_.LastError();
        drop_container();
        return error == TARNEL_NTE_NO_MEMORY || error == TARNEL_SCARD_E_WRITE_TOO_MANY
                   ? kWriteTokenFull
                   : kWriteFailed;
    }
    return kWriteOk;
}

int CertImporter::WriteKeyPairAsObjects(CK_SESSION_HANDLE session, std::uint32_t key_spec) {
    // The blob form wins when present; otherwise the PKCS#8 bytes are used.
    EvpPkeyPtr key = !source_.private_key_blob.empty()
                         ? RsaKeyFromPrivateKeyBlob(source_.private_key_blob.data(),
                                                    source_.private_key_blob.size())
                         : KeyFromPkcs8(source_.unsupported_private_key_pkcs8);
    if (!key) return kWriteFailed;
    X509Ptr cert =
        DecodeCertificate(source_.key_pair_certificate.data(), source_.key_pair_certificate.size());
    const EVP_PKEY* cert_key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    // The private key must match the certificate's public key; otherwise nothing is written and
    // the error queue is cleared.
    if (!cert_key || EVP_PKEY_eq(cert_key, key.get()) != 1) {
        ERR_clear_error();
        return kWriteBadCertificate;
    }

    // Objects that an earlier import left under this identifier are replaced once the new ones
    // are all written, so that a failure leaves the old ones in place.
    std::vector<CK_OBJECT_HANDLE> replaced;
    {
        CK_ATTRIBUTE by_id[] = {{CKA_TOKEN, &kTrue, sizeof kTrue},
                                {CKA_ID, id_value_.data(), id_value_.size()}};
        ObjectSearch search(functions_, session, by_id);
        // Collected before the new objects exist, so the new ones, which carry the same
        // identifier, are not in the list. At most 64 are taken; any further matches stay on the
        // token.
        replaced = search.Take(64);
    }

    KeyObjectNames names;
    names.id = id_value_;
    names.label = Utf8Label(source_.key_pair_certificate);
    names.subject = NameDer(X509_get_subject_name(cert.get()));
    names.container = container_value_;
    names.key_spec = key_spec;
    std::vector<CK_OBJECT_HANDLE> keys;
    CK_RV rv = CreateKeyPairObjects(functions_, session, key.get(), names,
                                    &report_.container_attribute_accepted, &keys);
    if (rv != CKR_OK) return KeyPairWriteResult(rv);
    CK_OBJECT_HANDLE certificate = 0;
    rv = CreateCertificateObject(session, source_.key_pair_certificate, container_value_, id_value_,
                                 &certificate);
    if (rv != CKR_OK) {
        // The certificate failed after the keys were made, so the keys are destroyed to leave the
        // token as it was.
        DestroyObjects(functions_, session, keys);
        return KeyPairWriteResult(rv);
    }
    // The key handles go in front of the certificate handle that CreateCertificateObject appended:
    // keys 5 and 6 with certificate 7 give 5, 6, 7.
    report_.created.insert(report_.created.begin(), keys.begin(), keys.end());
    DestroyObjects(functions_, session, replaced);
    return kWriteOk;
}

int CertImporter::WriteFurtherCertificates(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    // Writes only when the PFX carried further certificates and the user chose to import them all.
    if (!source_.pfx_has_further_certificates || !import_all_) return kWriteOk;
    for (const auto& der : source_.other_certificates) {
        // Unlike WritePkcs7, an undecodable entry or low memory stops the loop with an error,
        // while a failed creation is ignored. Memory is read again before each certificate.
        if (!DecodeCertificate(der.data(), der.size())) return kWriteBadCertificate;
        CK_ULONG free_memory = 0;
        if (FreePublicMemory(functions_, slot, &free_memory) != CKR_OK ||
            free_memory <= der.size()) {
            return kWriteNoMemory;
        }
        if (source_.check_duplicates && IsCertificateOnToken(slot, der)) continue;
        const std::string container = NewGuidName();
        const std::string id = NewGuidName();
        if (container.empty() || id.empty()) continue;
        (void)CreateCertificateObject(session, der, ZeroTerminated(container), ZeroTerminated(id),
                                      nullptr);
    }
    return kWriteOk;
}

void CertImporter::RegisterInPersonalStore(std::uint32_t) {
    X509Ptr cert =
        DecodeCertificate(source_.key_pair_certificate.data(), source_.key_pair_certificate.size());
    if (!cert) return;
    KeyProviderInfo info;
    // The container path is converted from the local 8-bit encoding.
    info.container = QString::fromLocal8Bit(report_.container_path.c_str());
    info.provider = provider_name_;
    info.provider_type = TARNEL_PROV_RSA_FULL;
    info.flags = 1;
    // The key spec registered comes from the certificate's key usage.
    info.key_spec = KeySpecFromUsage(cert.get());
    // The store is a convenience for other applications; the token holds the real copy.
    (void)AddToPersonalStore(source_.key_pair_certificate, info);
}

// ---- checks ----

std::vector<CK_MECHANISM_TYPE> CertImporter::Mechanisms(CK_SLOT_ID slot) {
    if (!functions_) return {};
    CK_ULONG count = 0;
    // A standard two-call query. A count of zero or above 4096 gives an empty list, as does a
    // failed second call, for example when the list grew in between.
    if (functions_->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0 ||
        count > 4096) {
        return {};
    }
    std::vector<CK_MECHANISM_TYPE> list(count);
    if (functions_->C_GetMechanismList(slot, list.data(), &count) != CKR_OK) return {};
    // The second call may report fewer entries than the first; the list is cut to that count.
    list.resize(std::min<CK_ULONG>(count, list.size()));
    return list;
}

bool CertImporter::HasMechanism(CK_SLOT_ID slot, CK_MECHANISM_TYPE type) {
    // Asks the module for the full list on every call.
    const auto list = Mechanisms(slot);
    return std::find(list.begin(), list.end(), type) != list.end();
}

bool CertImporter::IsKeyLengthSupported(CK_SLOT_ID slot,
                                        const std::vector<std::uint8_t>& public_key_blob) {
    // Twenty bytes cover the fields read here: the magic at offset 8 and the bit length at offset
    // 12, both little-endian.
    if (!functions_ || public_key_blob.size() < 20) return false;
    const std::uint32_t magic = LittleEndian32(public_key_blob.data() + 8);
    if (magic != kRsa1Magic && magic != kRsa2Magic) return false;
    const CK_ULONG bits = LittleEndian32(public_key_blob.data() + 12);
    const auto list = Mechanisms(slot);
    CK_MECHANISM_INFO info{};
    // A readable key-generation range must hold the size. Then CKM_RSA_PKCS or CKM_RSA_X_509 must
    // be listed and accept it. For example, 2048 bits passes a 1024 to 4096 generation range and
    // then an RSA_PKCS range of 1024 to 2048. If neither mechanism is listed, the result is false.
    if (functions_->C_GetMechanismInfo(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &info) == CKR_OK &&
        (bits < info.ulMinKeySize || bits > info.ulMaxKeySize)) {
        return false;
    }
    for (CK_MECHANISM_TYPE m : list) {
        if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509) continue;
        if (functions_->C_GetMechanismInfo(slot, m, &info) == CKR_OK && bits >= info.ulMinKeySize &&
            bits <= info.ulMaxKeySize) {
            return true;
        }
    }
    return false;
}

bool CertImporter::GetRsaKeyLengthRange(CK_SLOT_ID slot, CK_ULONG* minimum, CK_ULONG* maximum) {
    if (!functions_ || !minimum || !maximum) return false;
    // The first mechanism whose information can be read gives the range as reported, even when it
    // is zero.
    for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_X_509}) {
        CK_MECHANISM_INFO info{};
        if (functions_->C_GetMechanismInfo(slot, m, &info) == CKR_OK) {
            *minimum = info.ulMinKeySize;
            *maximum = info.ulMaxKeySize;
            return true;
        }
    }
    return false;
}

bool CertImporter::ContainerHoldsSameKey(CK_SESSION_HANDLE session,
                                         const std::string& container_name) {
    if (!functions_ || source_.source_kind != SourceKind::kPkcs12) return false;
    const auto& der = source_.key_pair_certificate;
    if (!DecodeCertificate(der.data(), der.size())) return false;
    std::vector<std::uint8_t> name = ZeroTerminated(container_name);
    std::size_t modulus_length = 0;
    // Two-call use: the length first, then the bytes. An EC certificate has no RSA modulus, so it
    // goes straight to the certificate comparison below.
    if (GetRsaModulus(der.data(), der.size(), nullptr, &modulus_length) == CKR_OK) {
        std::vector<std::uint8_t> modulus(modulus_length);
        if (GetRsaModulus(der.data(), der.size(), modulus.data(), &modulus_length) == CKR_OK) {
            // The search has no class, so any object with this container name and modulus counts,
            // whether key or certificate.
            CK_ATTRIBUTE templ[] = {{TARNEL_CKA_CONTAINER_NAME, name.data(), name.size()},
                                    {CKA_MODULUS, modulus.data(), modulus_length}};
            ObjectSearch search(functions_, session, templ);
            CK_OBJECT_HANDLE h = 0;
            if (search.Next(&h)) return true;
        }
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {TARNEL_CKA_CONTAINER_NAME, name.data(), name.size()}};
    std::vector<CK_OBJECT_HANDLE> certificates;
    {
        ObjectSearch search(functions_, session, templ);
        // At most 256 certificates in the container are compared by their public keys.
        certificates = search.Take(256);
    }
    for (CK_OBJECT_HANDLE h : certificates) {
        std::vector<std::uint8_t> value;
        if (ReadAttribute(functions_, session, h, CKA_VALUE, &value) == CKR_OK &&
            SamePublicKey(value, der)) {
            return true;
        }
    }
    return false;
}

bool CertImporter::IsCertificateOnToken(CK_SLOT_ID slot, const std::vector<std::uint8_t>& der) {
    // Opens its own session on the slot, separate from the writer's session. If it cannot open,
    // the certificate counts as absent.
    ScopedSession session(functions_, slot);
    if (session.result() != CKR_OK) return false;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_VALUE, const_cast<std::uint8_t*>(der.data()), der.size()}};
    ObjectSearch search(functions_, session.handle(), templ);
    CK_OBJECT_HANDLE h = 0;
    return search.Next(&h);
}

int CertImporter::FindDuplicateOfSource(CK_SLOT_ID slot) {
    // Results: 9 when not ready, 4 for a missing or undecodable single certificate, 5 when a
    // session or search fails, 12 on the first match, 0 when nothing matches or the source kind is
    // unknown.
    if (!IsReady()) return 9;
    std::vector<const std::vector<std::uint8_t>*> candidates;
    switch (source_.source_kind) {
        case SourceKind::kPkcs12:
            candidates.push_back(&source_.key_pair_certificate);
            break;
        case SourceKind::kPkcs7:
            // Every entry is searched, including ones the writer would skip as undecodable. This
            // search runs whether or not check_duplicates is set.
            for (const auto& c : source_.other_certificates) candidates.push_back(&c);
            break;
        case SourceKind::kSingleCertificate:
            if (source_.other_certificates.empty() ||
                !DecodeCertificate(source_.other_certificates[0].data(),
                                   source_.other_certificates[0].size())) {
                return 4;
            }
            candidates.push_back(&source_.other_certificates[0]);
            break;
        default:
            return 0;
    }
    ScopedSession session(functions_, slot);
    if (session.result() != CKR_OK) return 5;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    for (const auto* der : candidates) {
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_VALUE, const_cast<std::uint8_t*>(der->data()), der->size()}};
        ObjectSearch search(functions_, session.handle(), templ);
        if (search.result() != CKR_OK) return 5;
        CK_OBJECT_HANDLE h = 0;
        if (search.Next(&h)) return 12;
        // Checked again after Next, so a failed find is told apart from a search with no match.
        if (search.result() != CKR_OK) return 5;
    }
    return 0;
}

}  // namespace tarnel
