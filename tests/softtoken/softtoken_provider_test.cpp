// The provider entry points of the software token, loaded with dlopen as the manager loads them:
// a PRIVATEKEYBLOB from a fixture PFX imported into a new container, its certificate attached,
// the key used through PKCS#11 and the signature checked by OpenSSL with the certificate; the
// Windows error codes of a write-protected or full token; deleting one container; replacing the
// key pair and certificate of an existing container all at once, also when the writer is killed
// or the token is full.
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cert/key_blob.h"
#include "softtoken_test_support.h"

namespace tarnel::softtoken::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Provider {
    TarnelFnCPAcquireContext acquire;
    TarnelFnCPImportKey import_key;
    TarnelFnCPSetKeyParam set_key_param;
    TarnelFnCPGetUserKey get_user_key;
    TarnelFnCPReleaseContext release;
    TarnelFnCPDestroyKey destroy_key;
    TarnelFnCPGetLastError last_error;
};

Provider Bind() {
    void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW);
    auto sym = [&](const char* name) { return ::dlsym(lib, name); };
    return {reinterpret_cast<TarnelFnCPAcquireContext>(sym("CPAcquireContext")),
            reinterpret_cast<TarnelFnCPImportKey>(sym("CPImportKey")),
            reinterpret_cast<TarnelFnCPSetKeyParam>(sym("CPSetKeyParam")),
            reinterpret_cast<TarnelFnCPGetUserKey>(sym("CPGetUserKey")),
            reinterpret_cast<TarnelFnCPReleaseContext>(sym("CPReleaseContext")),
            reinterpret_cast<TarnelFnCPDestroyKey>(sym("CPDestroyKey")),
            reinterpret_cast<TarnelFnCPGetLastError>(sym(TARNEL_CP_GET_LAST_ERROR_NAME))};
}

// A key pair and its certificate, as the certificate reader hands them over.
struct Fixture {
    SecureBuffer blob;
    Bytes certificate;
    Bytes modulus;
    EVP_PKEY* cert_key = nullptr;
};

// Takes the key and the certificate.
Fixture FixtureOf(EVP_PKEY* key, X509* cert) {
    Fixture f;
    ExportRsaPrivateKeyBlob(key, &f.blob, kCalgRsaKeyx);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    f.certificate.assign(der, der + len);
    OPENSSL_free(der);
    f.cert_key = X509_get_pubkey(cert);
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(f.cert_key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        f.modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, f.modulus.data());
    }
    BN_free(n);
    X509_free(cert);
    EVP_PKEY_free(key);
    return f;
}

Fixture LoadPfx() {
    std::ifstream in(std::string(TARNEL_CERT_FIXTURES) + "/user.pfx", std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char* p = file.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const bool parsed = p12 && PKCS12_parse(p12, "secret", &key, &cert, nullptr) == 1;
    PKCS12_free(p12);
    return parsed ? FixtureOf(key, cert) : Fixture{};
}

// A fresh RSA key of that size with a self-signed certificate.
Fixture Generate(unsigned bits, const char* common_name) {
    EVP_PKEY* key = EVP_RSA_gen(bits);
    X509* cert = X509_new();
    if (!key || !cert) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return {};
    }
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    return FixtureOf(key, cert);
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The lines a child process writes to a pipe, each wait bounded.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() { ::close(fd_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    // The next line without its end, or nothing at the end of the output or after 30 s without
    // a line.
    std::optional<std::string> Next() {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p = {fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 30000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[256];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// Runs the helper program; once it writes the trigger line, kills it with SIGKILL after the
// delay. The number of imports it reported done, or -1 when the trigger never came.
int KillHelperMidway(const std::vector<std::string>& args, const std::string& trigger,
                     std::chrono::microseconds delay) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);  // never outlives a test that stopped waiting for it
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::string helper = TARNEL_SOFTTOKEN_HELPER_PATH;
        std::vector<char*> argv = {helper.data()};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(helper.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    LineReader out(fds[0]);
    int reported = 0;
    bool triggered = false;
    while (auto line = out.Next()) {
        reported += line->starts_with("imported");
        if (!triggered && *line == trigger) {
            triggered = true;
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return triggered ? reported : -1;
}

constexpr char kPath[] = "\\\\.\\Tarnel Meridian Virtual Reader 1\\Imported Key";

class SoftTokenProviderTest : public SoftTokenTest {
protected:
    void SetUp() override {
        SoftTokenTest::SetUp();
        cp_ = Bind();
        ASSERT_TRUE(cp_.acquire && cp_.import_key && cp_.set_key_param && cp_.get_user_key &&
                    cp_.release && cp_.destroy_key && cp_.last_error);
        pfx_ = LoadPfx();
        ASSERT_FALSE(pfx_.blob.empty());
        // A smaller key pair than the fixture's, for the container whose key is replaced.
        old_ = Generate(1024, "Replaced Key");
        ASSERT_FALSE(old_.blob.empty());
        ASSERT_FALSE(old_.modulus.empty());
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    }
    void TearDown() override {
        EVP_PKEY_free(pfx_.cert_key);
        EVP_PKEY_free(old_.cert_key);
        SoftTokenTest::TearDown();
    }
    // Runs the manager's write sequence for a new container; 0 or the first failing call's
    // Windows error.
    std::uint32_t ImportContainer(const char* path, std::uint32_t spec_alg) {
        return ImportContainer(path, spec_alg, pfx_, TARNEL_CRYPT_NEWKEYSET);
    }
    // The same with this key pair and certificate; with flags 0 they replace the key pair and
    // certificate of an existing container.
    std::uint32_t ImportContainer(const std::string& path, std::uint32_t spec_alg,
                                  const Fixture& fixture, std::uint32_t flags) {
        TarnelHCryptProv prov = 0;
        failed_call_ = "CPAcquireContext";
        if (!cp_.acquire(&prov, path.c_str(), flags, nullptr)) return cp_.last_error();
        SecureBuffer blob = fixture.blob;
        std::memcpy(blob.data() + 4, &spec_alg, 4);
        TarnelHCryptKey key = 0;
        std::uint32_t err = 0;
        failed_call_ = "CPImportKey";
        if (!cp_.import_key(prov, blob.data(), static_cast<std::uint32_t>(blob.size()), 0, 0,
                            &key)) {
            err = cp_.last_error();
        } else {
            failed_call_ = "CPSetKeyParam";
            if (!cp_.set_key_param(prov, key, TARNEL_KP_CERTIFICATE, fixture.certificate.data(), 0))
                err = cp_.last_error();
        }
        if (err == 0) failed_call_.clear();
        EXPECT_TRUE(cp_.release(prov, 0));
        return err;
    }
    Bytes Attribute(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (f_->C_GetAttributeValue(s_, o, &a, 1) != CKR_OK) return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        if (f_->C_GetAttributeValue(s_, o, &a, 1) != CKR_OK) return {};
        return v;
    }
    // What a container holds: "none", "old" or "new" when it is the whole container of old_ or
    // of the replacement (container object, key pair, certificate), else what it is made of.
    std::string ContainerHolds(const std::string& name) { return ContainerHolds(name, pfx_); }
    std::string ContainerHolds(const std::string& name, const Fixture& replacement) {
        const auto objects = ContainerObjects(name);
        if (objects.empty()) return "none";
        std::string made_of;
        Bytes private_n, public_n, cert;
        int containers = 0;
        for (auto o : objects) {
            CK_OBJECT_CLASS cls = ~0UL;
            CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
            f_->C_GetAttributeValue(s_, o, &a, 1);
            made_of += " class " + std::to_string(cls);
            if (cls == TARNEL_CKO_CONTAINER) ++containers;
            if (cls == CKO_PRIVATE_KEY) private_n = Attribute(o, CKA_MODULUS);
            if (cls == CKO_PUBLIC_KEY) public_n = Attribute(o, CKA_MODULUS);
            if (cls == CKO_CERTIFICATE) cert = Attribute(o, CKA_VALUE);
        }
        if (objects.size() == 4 && containers == 1) {
            for (const auto& [what, f] :
                 {std::pair{"old", &std::as_const(old_)}, std::pair{"new", &replacement}})
                if (private_n == f->modulus && public_n == f->modulus && cert == f->certificate)
                    return what;
        }
        return "a mix:" + made_of + (private_n == old_.modulus ? ", old private key" : "") +
               (cert == old_.certificate ? ", old certificate" : "");
    }
    CK_ULONG ObjectSizes(const std::string& name, std::vector<CK_OBJECT_CLASS> classes) {
        CK_ULONG total = 0;
        for (auto o : ContainerObjects(name)) {
            CK_OBJECT_CLASS cls;
            CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
            CK_ULONG size = 0;
            EXPECT_EQ(f_->C_GetAttributeValue(s_, o, &a, 1), CKR_OK);
            EXPECT_EQ(f_->C_GetObjectSize(s_, o, &size), CKR_OK);
            if (std::find(classes.begin(), classes.end(), cls) != classes.end()) total += size;
        }
        return total;
    }
    bool SignatureVerifies(CK_OBJECT_HANDLE priv, EVP_PKEY* public_key) {
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::string data = "signed by the imported key";
        Bytes sig(512);
        CK_ULONG len = sig.size();
        if (f_->C_SignInit(s_, &m, priv) != CKR_OK ||
            f_->C_Sign(s_, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), sig.data(),
                       &len) != CKR_OK)
            return false;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok =
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, public_key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
    // Files holding old_ and pfx_ for the helper program.
    struct Files {
        std::string old_blob, old_cert, new_blob, new_cert;
    };
    Files WriteFixtures() {
        const std::string dir = store_->path() + "/";
        Files files{dir + "old-blob", dir + "old-cert", dir + "new-blob", dir + "new-cert"};
        WriteFile(files.old_blob, old_.blob.data(), old_.blob.size());
        WriteFile(files.old_cert, old_.certificate.data(), old_.certificate.size());
        WriteFile(files.new_blob, pfx_.blob.data(), pfx_.blob.size());
        WriteFile(files.new_cert, pfx_.certificate.data(), pfx_.certificate.size());
        return files;
    }
    std::vector<CK_OBJECT_HANDLE> ContainerObjects(const std::string& name) {
        Bytes stored(name.begin(), name.end());
        stored.push_back(0);
        return FindAll(s_, {{TARNEL_CKA_CONTAINER_NAME, stored.data(), stored.size()}});
    }

    Provider cp_{};
    Fixture pfx_;  // the key pair and certificate imported, replacing old_ where it is
    Fixture old_;
    std::string failed_call_;  // the call of the last ImportContainer that failed
    CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

TEST_F(SoftTokenProviderTest, ImportedKeySignsThroughPkcs11AndTheCertificateVerifies) {
    ASSERT_EQ(ImportContainer(kPath, TARNEL_CALG_RSA_KEYX), 0u);
    auto objects = ContainerObjects("Imported Key");
    ASSERT_EQ(objects.size(), 4u);  // container, private key, public key, certificate
    Bytes id_wanted = {'I', 'm', 'p', 'o', 'r', 't', 'e', 'd', ' ', 'K', 'e', 'y', '1', 0};
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    int keys = 0, certs = 0, containers = 0;
    for (auto o : objects) {
        CK_OBJECT_CLASS cls;
        CK_BBOOL decrypt = CK_FALSE;
        CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
        ASSERT_EQ(f_->C_GetAttributeValue(s_, o, &a, 1), CKR_OK);
        if (cls == TARNEL_CKO_CONTAINER) {
            ++containers;
            continue;
        }
        Bytes id(64);
        CK_ATTRIBUTE ida = {CKA_ID, id.data(), id.size()};
        ASSERT_EQ(f_->C_GetAttributeValue(s_, o, &ida, 1), CKR_OK);
        id.resize(ida.ulValueLen);
        EXPECT_EQ(id, id_wanted);
        if (cls == CKO_CERTIFICATE) ++certs;
        if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) ++keys;
        if (cls == CKO_PRIVATE_KEY) {
            priv = o;
            CK_ATTRIBUTE d = {CKA_DECRYPT, &decrypt, 1};
            ASSERT_EQ(f_->C_GetAttributeValue(s_, o, &d, 1), CKR_OK);
            EXPECT_EQ(decrypt, CK_TRUE);  // key exchange: decrypt and sign
        }
    }
    EXPECT_EQ(containers, 1);
    EXPECT_EQ(keys, 2);
    EXPECT_EQ(certs, 1);

    EXPECT_TRUE(SignatureVerifies(priv, pfx_.cert_key));

    // The container is there for the manager's check mode: a key exchange key, no signature key.
    TarnelHCryptProv prov = 0;
    ASSERT_TRUE(cp_.acquire(&prov, kPath, 0, nullptr));
    TarnelHCryptKey key = 0;
    EXPECT_TRUE(cp_.get_user_key(prov, TARNEL_AT_KEYEXCHANGE, &key));
    EXPECT_TRUE(cp_.destroy_key(prov, key));
    EXPECT_FALSE(cp_.get_user_key(prov, TARNEL_AT_SIGNATURE, &key));
    EXPECT_EQ(cp_.last_error(), TARNEL_NTE_NO_KEY);
    EXPECT_TRUE(cp_.release(prov, 0));
    EXPECT_FALSE(cp_.acquire(&prov, kPath, TARNEL_CRYPT_NEWKEYSET, nullptr));
    EXPECT_EQ(cp_.last_error(), TARNEL_NTE_EXISTS);
}

TEST_F(SoftTokenProviderTest, DeleteKeysetRemovesExactlyThatContainer) {
    ASSERT_EQ(ImportContainer(kPath, TARNEL_CALG_RSA_KEYX), 0u);
    const char* other = "\\\\.\\Tarnel Meridian Virtual Reader 1\\Other";
    ASSERT_EQ(ImportContainer(other, TARNEL_CALG_RSA_SIGN), 0u);
    ASSERT_EQ(CreateData(s_, "unrelated"), CKR_OK);
    TarnelHCryptProv prov = 1;
    ASSERT_TRUE(cp_.acquire(&prov, kPath, TARNEL_CRYPT_DELETEKEYSET, nullptr));
    EXPECT_EQ(prov, 0u);
    EXPECT_TRUE(ContainerObjects("Imported Key").empty());
    EXPECT_EQ(ContainerObjects("Other").size(), 4u);
    EXPECT_EQ(FindAll(s_, {}).size(), 5u);
    EXPECT_FALSE(cp_.acquire(&prov, kPath, 0, nullptr));
    EXPECT_EQ(cp_.last_error(), TARNEL_NTE_BAD_KEYSET);
}

TEST_F(SoftTokenProviderTest, WriteProtectedAndFullTokensReportTheirWindowsErrors) {
    // A token whose memory holds the container object but not the key pair.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    RunControl(store_->path(), {"remove", "1"});
    CreateToken({"--capacity", "1200"});
    CreateToken({"--write-protect"}, 2, "LOCKED");
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    s_ = Open();
    ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(ImportContainer(kPath, TARNEL_CALG_RSA_KEYX), TARNEL_NTE_NO_MEMORY);
    EXPECT_TRUE(FindAll(s_, {}).empty());
    EXPECT_EQ(ImportContainer("\\\\.\\Tarnel Meridian Virtual Reader 2\\New", TARNEL_CALG_RSA_KEYX),
              TARNEL_ERROR_WRITE_PROTECT);
}

TEST_F(SoftTokenProviderTest, BadArgumentsGetWindowsErrors) {
    TarnelHCryptProv prov = 0;
    TarnelHCryptKey key = 0;
    struct Case {
        const char* name;
        int ok;
        std::uint32_t expected;
    };
    Bytes not_private = {0x06, 2, 0, 0, 0, 0xA4, 0, 0, 'R', 'S', 'A', '1', 0, 4, 0, 0, 1, 0, 1, 0};
    Bytes short_blob(pfx_.blob.data(), pfx_.blob.data() + 100);
    Bytes bad_alg(pfx_.blob.data(), pfx_.blob.data() + pfx_.blob.size());
    bad_alg[5] = 0x66;
    ASSERT_TRUE(cp_.acquire(&prov, kPath, TARNEL_CRYPT_NEWKEYSET, nullptr));
    const Case cases[] = {
        {"path without prefix", cp_.acquire(&key, "Tarnel\\x", 0, nullptr),
         TARNEL_NTE_BAD_KEYSET_PARAM},
        {"unknown reader", cp_.acquire(&key, "\\\\.\\No Such Reader\\x", 0, nullptr),
         TARNEL_NTE_BAD_KEYSET_PARAM},
        {"empty reader",
         cp_.acquire(&key, "\\\\.\\Tarnel Meridian Virtual Reader 2\\x", 0, nullptr),
         TARNEL_SCARD_E_NO_SMARTCARD},
        {"both flags",
         cp_.acquire(&key, kPath, TARNEL_CRYPT_NEWKEYSET | TARNEL_CRYPT_DELETEKEYSET, nullptr),
         TARNEL_NTE_BAD_FLAGS},
        {"public key blob", cp_.import_key(prov, not_private.data(), 20, 0, 0, &key),
         TARNEL_NTE_BAD_TYPE},
        {"blob shorter than it says", cp_.import_key(prov, short_blob.data(), 100, 0, 0, &key),
         TARNEL_NTE_BAD_DATA},
        {"unknown key algorithm",
         cp_.import_key(prov, bad_alg.data(), static_cast<std::uint32_t>(bad_alg.size()), 0, 0,
                        &key),
         0x80090008u},
        {"certificate before key",
         cp_.set_key_param(prov, 12345, TARNEL_KP_CERTIFICATE, pfx_.certificate.data(), 0),
         TARNEL_NTE_BAD_KEY},
        {"unknown provider", cp_.get_user_key(999, TARNEL_AT_SIGNATURE, &key), TARNEL_NTE_BAD_UID},
        {"release with flags", cp_.release(prov, 1), TARNEL_NTE_BAD_FLAGS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ok, 0) << c.name;
    }
    // Each failure's own code, checked in order (the last error is per call).
    ASSERT_FALSE(cp_.acquire(&key, "Tarnel\\x", 0, nullptr));
    EXPECT_EQ(cp_.last_error(), TARNEL_NTE_BAD_KEYSET_PARAM);
    ASSERT_FALSE(cp_.import_key(prov, not_private.data(), 20, 0, 0, &key));
    EXPECT_EQ(cp_.last_error(), TARNEL_NTE_BAD_TYPE);
    ASSERT_FALSE(cp_.import_key(prov, short_blob.data(), 100, 0, 0, &key));
    EXPECT_EQ(cp_.last_error(), TARNEL_NTE_BAD_DATA);
    ASSERT_FALSE(cp_.import_key(prov, bad_alg.data(), static_cast<std::uint32_t>(bad_alg.size()), 0,
                                0, &key));
    EXPECT_EQ(cp_.last_error(), 0x80090008u);
    ASSERT_FALSE(cp_.get_user_key(999, TARNEL_AT_SIGNATURE, &key));
    EXPECT_EQ(cp_.last_error(), TARNEL_NTE_BAD_UID);
    // Nothing was written by any of them, and a pending new container is not a container.
    EXPECT_TRUE(FindAll(s_, {}).empty());
    EXPECT_TRUE(cp_.release(prov, 0));
    EXPECT_EQ(cp_.last_error(), 0u);
    // Without a login the private key cannot be sealed.
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    EXPECT_EQ(ImportContainer(kPath, TARNEL_CALG_RSA_KEYX), TARNEL_SCARD_W_WRONG_CHV);
}

// The token's memory runs out when the certificate comes: nothing of the new container stays,
// without any clean-up by the caller.
TEST_F(SoftTokenProviderTest, ContainerThatDoesNotFitWithItsCertificateLeavesNothing) {
    ASSERT_EQ(ImportContainer(kPath, TARNEL_CALG_RSA_KEYX), 0u);
    CK_ULONG keys = 0, all = 0;
    for (auto o : ContainerObjects("Imported Key")) {
        CK_ULONG size = 0;
        ASSERT_EQ(f_->C_GetObjectSize(s_, o, &size), CKR_OK);
        CK_OBJECT_CLASS cls;
        CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
        ASSERT_EQ(f_->C_GetAttributeValue(s_, o, &a, 1), CKR_OK);
        all += size;
        if (cls != CKO_CERTIFICATE) keys += size;
    }
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    CreateToken({"--capacity", std::to_string((keys + all) / 2)}, 2, "SMALL");
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    s_ = Open(2);
    ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(ImportContainer("\\\\.\\Tarnel Meridian Virtual Reader 2\\New", TARNEL_CALG_RSA_KEYX),
              TARNEL_NTE_NO_MEMORY);
    EXPECT_TRUE(FindAll(s_, {}).empty());
}

// Another application killed with SIGKILL in the middle of imports: every container it left is
// whole (container object, key pair, certificate), none is half written.
TEST_F(SoftTokenProviderTest, KilledImportLeavesNoHalfContainer) {
    const Files files = WriteFixtures();
    for (int round = 0; round < 3; ++round) {
        const std::string prefix = "k" + std::to_string(round);
        const int reported =
            KillHelperMidway({"import-containers", prefix, "200", files.new_blob, files.new_cert},
                             "imported 0", std::chrono::milliseconds(3 + 7 * round));
        ASSERT_GE(reported, 1);

        Restart();
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
        int whole = 0;
        for (int i = 0; i < 200; ++i) {
            const auto n = ContainerObjects(prefix + "-" + std::to_string(i)).size();
            EXPECT_TRUE(n == 0 || n == 4) << prefix << "-" << i << " holds " << n << " objects";
            whole += n == 4;
        }
        EXPECT_GE(whole, reported);
        EXPECT_LE(whole, reported + 1);  // one commit may land just before the kill
    }
}

// The same for imports that replace the key pair of existing containers: each container holds
// its old key pair with the old certificate or the new pair with the new certificate, never the
// new pair beside the old certificate or without one.
TEST_F(SoftTokenProviderTest, KilledReplacementLeavesOldOrNewKeyWithItsCertificate) {
    const Files files = WriteFixtures();
    constexpr int kCount = 30;
    // Room for the containers of all rounds.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    RunControl(store_->path(), {"remove", "1"});
    CreateToken({"--capacity", "4194304"});
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // The kill comes a while after the helper imported a key, before or after its certificate.
    struct Round {
        const char* trigger;
        std::chrono::microseconds delay;
    };
    const Round rounds[] = {
        {"key 0", std::chrono::microseconds(0)},
        {"key 2", std::chrono::microseconds(150)},
        {"key 4", std::chrono::microseconds(500)},
        {"key 7", std::chrono::microseconds(1500)},
        {"certificate 9", std::chrono::microseconds(0)},
        {"key 12", std::chrono::microseconds(4000)},
        {"imported 15", std::chrono::microseconds(9000)},
    };
    int r = 0;
    for (const auto& round : rounds) {
        const std::string prefix = "r" + std::to_string(r++);
        const auto filled = RunHelper(
            store_->path(),
            {"import-containers", prefix, std::to_string(kCount), files.old_blob, files.old_cert});
        ASSERT_EQ(filled.exit_code, 0) << filled.output;
        const int reported = KillHelperMidway({"import-containers", prefix, std::to_string(kCount),
                                               files.new_blob, files.new_cert, "replace"},
                                              round.trigger, round.delay);
        ASSERT_GE(reported, 0) << round.trigger;
        EXPECT_LT(reported, kCount) << "the kill came after the last replacement";

        Restart();
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
        for (int i = 0; i < kCount; ++i) {
            const std::string name = prefix + "-" + std::to_string(i);
            const std::string holds = ContainerHolds(name);
            if (i < reported)
                EXPECT_EQ(holds, "new") << name;
            else if (i > reported)
                EXPECT_EQ(holds, "old") << name;
            else  // the one in progress: its commit may land just before the kill
                EXPECT_TRUE(holds == "old" || holds == "new") << name << " holds " << holds;
        }
    }
}

// An import killed at each step, new or replacing: until the certificate is set nothing is
// written, then the key pair and the certificate are there together.
TEST_F(SoftTokenProviderTest, ImportKilledAtEachStepLeavesTheContainerWhole) {
    const Files files = WriteFixtures();
    struct Case {
        const char* mode;
        const char* kill_at;
        const char* holds;
    };
    const Case cases[] = {
        {"new", "kill-after-key", "none"},
        {"new", "kill-after-certificate", "new"},
        {"replace", "kill-after-key", "old"},
        {"replace", "kill-after-certificate", "new"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string prefix = "s" + std::to_string(n++);
        if (std::string(c.mode) == "replace") {
            const auto filled = RunHelper(
                store_->path(), {"import-containers", prefix, "1", files.old_blob, files.old_cert});
            ASSERT_EQ(filled.exit_code, 0) << filled.output;
        }
        const auto killed = RunHelper(
            store_->path(),
            {"import-containers", prefix, "1", files.new_blob, files.new_cert, c.mode, c.kill_at});
        EXPECT_EQ(killed.exit_code, -1) << c.mode << " " << c.kill_at << ": " << killed.output;
        Restart();
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
        EXPECT_EQ(ContainerHolds(prefix + "-0"), c.holds) << c.mode << " " << c.kill_at;
    }
}

// Replacing the key of a container as the manager does: the old key pair and certificate stay
// until the certificate comes, then both are replaced at once and the new key signs.
TEST_F(SoftTokenProviderTest, ReplacedKeyIsWrittenWithItsCertificate) {
    ASSERT_EQ(ImportContainer(kPath, TARNEL_CALG_RSA_KEYX, old_, TARNEL_CRYPT_NEWKEYSET), 0u);
    ASSERT_EQ(ContainerHolds("Imported Key"), "old");
    TarnelHCryptProv prov = 0;
    ASSERT_TRUE(cp_.acquire(&prov, kPath, 0, nullptr));
    TarnelHCryptKey key = 0;
    ASSERT_TRUE(cp_.import_key(prov, pfx_.blob.data(), static_cast<std::uint32_t>(pfx_.blob.size()),
                               0, 0, &key));
    EXPECT_EQ(ContainerHolds("Imported Key"), "old");
    // The certificate belongs to the imported key, not to the one it replaces.
    EXPECT_FALSE(cp_.set_key_param(prov, key, TARNEL_KP_CERTIFICATE, old_.certificate.data(), 0));
    EXPECT_EQ(cp_.last_error(), TARNEL_NTE_BAD_KEY);
    EXPECT_EQ(ContainerHolds("Imported Key"), "old");
    ASSERT_TRUE(cp_.set_key_param(prov, key, TARNEL_KP_CERTIFICATE, pfx_.certificate.data(), 0));
    EXPECT_EQ(ContainerHolds("Imported Key"), "new");
    EXPECT_TRUE(cp_.release(prov, 0));
    EXPECT_EQ(ContainerHolds("Imported Key"), "new");
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    auto keys = FindAll(s_, {{CKA_CLASS, &cls, sizeof cls}});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(SignatureVerifies(keys[0], pfx_.cert_key));
}

// Without a certificate the replacing key pair is written alone at release, and the old
// certificate, which no longer matches, goes with the old pair.
TEST_F(SoftTokenProviderTest, ReplacedKeyWithoutCertificateIsWrittenAtRelease) {
    ASSERT_EQ(ImportContainer(kPath, TARNEL_CALG_RSA_KEYX, old_, TARNEL_CRYPT_NEWKEYSET), 0u);
    TarnelHCryptProv prov = 0;
    ASSERT_TRUE(cp_.acquire(&prov, kPath, 0, nullptr));
    TarnelHCryptKey key = 0;
    ASSERT_TRUE(cp_.import_key(prov, pfx_.blob.data(), static_cast<std::uint32_t>(pfx_.blob.size()),
                               0, 0, &key));
    EXPECT_TRUE(cp_.get_user_key(prov, TARNEL_AT_KEYEXCHANGE, &key));
    EXPECT_EQ(ContainerHolds("Imported Key"), "old");
    EXPECT_TRUE(cp_.release(prov, 0));
    EXPECT_EQ(ObjectSizes("Imported Key", {CKO_CERTIFICATE}), 0u);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    auto keys = FindAll(s_, {{CKA_CLASS, &cls, sizeof cls}});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(Attribute(keys[0], CKA_MODULUS), pfx_.modulus);
    EXPECT_EQ(ContainerObjects("Imported Key").size(), 3u);
}

// A token too full for the replacing key pair, or for the pair with its certificate: the import
// fails with the Windows error and the token file is not touched.
TEST_F(SoftTokenProviderTest, ReplacementThatDoesNotFitLeavesTheOldContainer) {
    // A key pair bigger than the old one with its certificate, so that it may not fit where the
    // old one did.
    Fixture bigger = Generate(3072, "Bigger Key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> bigger_key(bigger.cert_key, EVP_PKEY_free);
    ASSERT_FALSE(bigger.blob.empty());
    // The sizes of the objects, measured on the roomy token: the container object, the old key
    // pair and certificate, the new key pair, the new certificate.
    ASSERT_EQ(ImportContainer(kPath, TARNEL_CALG_RSA_KEYX, old_, TARNEL_CRYPT_NEWKEYSET), 0u);
    const CK_ULONG container = ObjectSizes("Imported Key", {TARNEL_CKO_CONTAINER});
    const CK_ULONG old_all =
        ObjectSizes("Imported Key", {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE});
    ASSERT_EQ(ImportContainer(kPath, TARNEL_CALG_RSA_KEYX, bigger, 0), 0u);
    ASSERT_EQ(ContainerHolds("Imported Key", bigger), "new");
    const CK_ULONG new_keys = ObjectSizes("Imported Key", {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY});
    const CK_ULONG new_cert = ObjectSizes("Imported Key", {CKO_CERTIFICATE});
    ASSERT_GT(new_keys, old_all);

    struct Case {
        CK_ULONG capacity;
        const char* what;  // the call that finds the token full
    };
    const Case cases[] = {
        {container + new_keys - 1, "CPImportKey"},
        {container + new_keys + new_cert - 1, "CPSetKeyParam"},
    };
    const std::string path = "\\\\.\\Tarnel Meridian Virtual Reader 2\\Imported Key";
    for (const auto& c : cases) {
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
        RunControl(store_->path(), {"remove", "2"});
        const std::string serial =
            CreateToken({"--capacity", std::to_string(c.capacity)}, 2, "SMALL");
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        s_ = Open(2);
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
        ASSERT_EQ(ImportContainer(path, TARNEL_CALG_RSA_KEYX, old_, TARNEL_CRYPT_NEWKEYSET), 0u)
            << c.what;
        auto read = [&] {
            std::ifstream in(TokenFile(serial), std::ios::binary);
            return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        const Bytes before = read();
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(ImportContainer(path, TARNEL_CALG_RSA_KEYX, bigger, 0), TARNEL_NTE_NO_MEMORY)
            << c.what;
        EXPECT_EQ(failed_call_, c.what);
        EXPECT_EQ(read(), before) << c.what;
        EXPECT_EQ(ContainerHolds("Imported Key", bigger), "old") << c.what;
    }
}

}  // namespace
}  // namespace tarnel::softtoken::testing
