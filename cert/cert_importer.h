// The certificate import engine: reads a certificate file into its import source and writes
// that source to a token. A PKCS#12 key pair goes into a key container through the library's
// provider entry points (RSA), or, for modules without them and for EC keys, as standard
// PKCS#11 key objects; every other certificate becomes a certificate object.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cert/import_source.h"
#include "cert/provider_entry_points.h"
#include "token/vendor_extensions.h"

namespace tarnel {

class CertImporter {
public:
    // Results of LoadCertificateFile.
    static constexpr int kLoadOk = 0;
    static constexpr int kLoadDecodingFailed = 1;  // wrong PFX password
    static constexpr int kLoadNotRecognized = 4;   // format not recognised or not supported
    static constexpr int kLoadFailed = 10;         // any other failure or missing input

    // Reads the file into the import source (which is cleared first). password is 8-bit text
    // and may be null for files that are not PKCS#12. Returns 0, 1, 4 or 10.
    //
    // A PFX can carry several key pairs; the first becomes the key pair of the source and the
    // certificates of the others join the other certificates (their keys are not imported).
    int LoadCertificateFile(const std::uint8_t* data, std::size_t length, bool check_duplicates,
                            const char* password, std::size_t password_length);

    const ImportSource& source() const { return source_; }
    ImportSource& source() { return source_; }

    // Results of WriteToToken (and of BindLibrary: 0 or 5).
    static constexpr int kWriteOk = 0;
    static constexpr int kWriteNoMemory = 2;          // free public memory too small
    static constexpr int kWriteBadCertificate = 4;    // undecodable certificate, unknown kind
    static constexpr int kWriteFailed = 5;            // not ready, GUID, slot info, key import
    static constexpr int kWriteKeyLength = 7;         // key length not supported by the token
    static constexpr int kWriteContainerInUse = 14;   // check mode: the container holds keys
    static constexpr int kWriteSameKey = 15;          // the container holds the same key pair
    static constexpr int kWriteTokenFull = 49;        // token ran out of memory while writing
    static constexpr int kWriteContainerFailed = 96;  // container cannot be opened or created
    static constexpr int kWriteProtected = 226;       // the token is write-protected
    // The card-system version whose single certificates carry an empty container name.
    static constexpr std::uint32_t kCardVersionEmptyContainer = 0x30001;
    // Provider name registered with each key-pair certificate in the personal store.
    static constexpr const char* kDefaultProviderName = "TarnelCSP V1.0";

    // Binds C_GetFunctionList, E_GetAuxFunctionList and the provider entry points of a loaded
    // library (dlsym). 0, or 5 when the function list cannot be obtained. A library without
    // the vendor table or without the six provider entry points still binds: key pairs then go
    // to the token as PKCS#11 objects.
    int BindLibrary(void* library_handle);
    int BindLibrary(const SymbolLookup& lookup);
    // The same with tables already bound by the manager (which may renumber slot IDs); only the
    // provider entry points are looked up.
    int BindLibrary(CK_FUNCTION_LIST* functions, AuxFunctionList* extensions,
                    const SymbolLookup& lookup);
    bool has_provider() const { return provider_.complete(); }
    CK_FUNCTION_LIST* functions() const { return functions_; }

    void set_import_all(bool all) { import_all_ = all; }
    void set_provider_name(const QString& name) { provider_name_ = name; }

    // True when bound and, for a PKCS#12 source, its key pair is complete.
    bool IsReady() const;

    // Writes the source. container_name is 8-bit text (null or empty: a new GUID name);
    // key_spec 1 (AT_KEYEXCHANGE) or 2 (AT_SIGNATURE); overrides of CKA_CONTAINER_NAME and
    // CKA_ID replace the certificate's values. In check mode (PKCS#12 only) nothing is written:
    // 0 when nothing is in the way, 14 when the container holds a key of that key spec or other
    // objects. Returns one of the kWrite codes or a CK_RV of the token.
    int WriteToToken(CK_SLOT_ID slot, CK_SESSION_HANDLE session, std::uint32_t card_version,
                     const char* container_name, std::uint32_t key_spec, bool new_container,
                     const CK_ATTRIBUTE* overrides, std::size_t override_count, bool check_only);

    bool IsKeyLengthSupported(CK_SLOT_ID slot, const std::vector<std::uint8_t>& public_key_blob);
    bool GetRsaKeyLengthRange(CK_SLOT_ID slot, CK_ULONG* minimum, CK_ULONG* maximum);
    bool ContainerHoldsSameKey(CK_SESSION_HANDLE session, const std::string& container_name);
    bool IsCertificateOnToken(CK_SLOT_ID slot, const std::vector<std::uint8_t>& der);
    // 12 when a certificate of the source is on the token, 5 when a search fails, 4 when the
    // single certificate does not decode, 9 when not ready, else 0.
    int FindDuplicateOfSource(CK_SLOT_ID slot);
    bool HasMechanism(CK_SLOT_ID slot, CK_MECHANISM_TYPE type);

    // What the last WriteToToken did, for tests and measurements.
    struct WriteReport {
        bool used_provider = false;
        bool container_attribute_accepted = true;
        std::string container_name;
        std::string container_path;
        std::vector<CK_OBJECT_HANDLE> created;  // objects created with C_CreateObject
    };
    const WriteReport& last_write() const { return report_; }

private:
    bool LoadEcKeyPair(const std::uint8_t* data, std::size_t length, const char* password,
                       std::size_t password_length);
    int WriteSingleCertificate(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                               std::uint32_t card_version);
    int WritePkcs7(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
    int WritePkcs12(CK_SLOT_ID slot, CK_SESSION_HANDLE session, std::uint32_t key_spec,
                    bool new_container, bool check_only);
    int WriteKeyPairWithProvider(CK_SESSION_HANDLE session, std::uint32_t key_spec,
                                 bool new_container);
    int WriteKeyPairAsObjects(CK_SESSION_HANDLE session, std::uint32_t key_spec);
    int WriteFurtherCertificates(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
    // Certificate object with a fresh GUID container and identifier; the C_CreateObject result.
    CK_RV CreateCertificateObject(CK_SESSION_HANDLE session, const std::vector<std::uint8_t>& der,
                                  const std::vector<std::uint8_t>& container,
                                  const std::vector<std::uint8_t>& id, CK_OBJECT_HANDLE* object);
    bool KeyLengthFits(CK_SLOT_ID slot);
    void RegisterInPersonalStore(std::uint32_t key_spec);
    std::vector<CK_MECHANISM_TYPE> Mechanisms(CK_SLOT_ID slot);

    ImportSource source_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    AuxFunctionList* extensions_ = nullptr;
    ProviderEntryPoints provider_;
    bool import_all_ = false;
    QString provider_name_ = QString::fromLatin1(kDefaultProviderName);

    // Per write: the certificate template values.
    std::vector<std::uint8_t> container_value_;  // with its zero byte
    std::vector<std::uint8_t> id_value_;         // with its zero byte
    std::string slot_description_;
    WriteReport report_;
};

}  // namespace tarnel
