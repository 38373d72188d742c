// The provider entry points of the software token, loaded with dlopen as the manager loads them:
// a PRIVATEKEYBLOB from a fixture PFX imported into a new container, its certificate attached,
// the key used through PKCS#11 and the signature checked by OpenSSL with the certificate; the
// Windows error codes of a write-protected or full token; deleting one container.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

// The key pair and certificate of the fixture PFX, as the certificate reader hands them over.
struct Fixture {
    SecureBuffer blob;
    Bytes certificate;
    EVP_PKEY* cert_key = nullptr;
};

Fixture LoadPfx() {
    std::ifstream in(std::string(TARNEL_CERT_FIXTURES) + "/user.pfx", std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char* p = file.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Fixture f;
    if (!p12 || PKCS12_parse(p12, "secret", &key, &cert, nullptr) != 1) return f;
    PKCS12_free(p12);
    ExportRsaPrivateKeyBlob(key, &f.blob, kCalgRsaKeyx);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    f.certificate.assign(der, der + len);
    OPENSSL_free(der);
    f.cert_key = X509_get_pubkey(cert);
    X509_free(cert);
    EVP_PKEY_free(key);
    return f;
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
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    }
    void TearDown() override {
        EVP_PKEY_free(pfx_.cert_key);
        SoftTokenTest::TearDown();
    }
    // Runs the manager's write sequence; 0 or the first failing call's Windows error.
    std::uint32_t ImportContainer(const char* path, std::uint32_t spec_alg) {
        TarnelHCryptProv prov = 0;
        if (!cp_.acquire(&prov, path, TARNEL_CRYPT_NEWKEYSET, nullptr)) return cp_.last_error();
        SecureBuffer blob = pfx_.blob;
        std::memcpy(blob.data() + 4, &spec_alg, 4);
        TarnelHCryptKey key = 0;
        std::uint32_t err = 0;
        if (!cp_.import_key(prov, blob.data(), static_cast<std::uint32_t>(blob.size()), 0, 0, &key))
            err = cp_.last_error();
        else if (!cp_.set_key_param(prov, key, TARNEL_KP_CERTIFICATE, pfx_.certificate.data(), 0))
            err = cp_.last_error();
        EXPECT_TRUE(cp_.release(prov, 0));
        return err;
    }
    std::vector<CK_OBJECT_HANDLE> ContainerObjects(const std::string& name) {
        Bytes stored(name.begin(), name.end());
        stored.push_back(0);
        return FindAll(s_, {{TARNEL_CKA_CONTAINER_NAME, stored.data(), stored.size()}});
    }

    Provider cp_{};
    Fixture pfx_;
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

    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    const std::string data = "signed by the imported key";
    Bytes sig(512);
    CK_ULONG len = sig.size();
    ASSERT_EQ(f_->C_SignInit(s_, &m, priv), CKR_OK);
    ASSERT_EQ(f_->C_Sign(s_, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())),
                         data.size(), sig.data(), &len),
              CKR_OK);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pfx_.cert_key), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), len,
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    EVP_MD_CTX_free(ctx);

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
    const std::string blob_file = store_->path() + "/blob", cert_file = store_->path() + "/cert";
    std::FILE* fp = std::fopen(blob_file.c_str(), "wb");
    std::fwrite(pfx_.blob.data(), 1, pfx_.blob.size(), fp);
    std::fclose(fp);
    fp = std::fopen(cert_file.c_str(), "wb");
    std::fwrite(pfx_.certificate.data(), 1, pfx_.certificate.size(), fp);
    std::fclose(fp);
    for (int round = 0; round < 3; ++round) {
        const std::string prefix = "k" + std::to_string(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::string helper = TARNEL_SOFTTOKEN_HELPER_PATH;
            std::string count = "200";
            char* argv[] = {helper.data(),
                            const_cast<char*>("import-containers"),
                            const_cast<char*>(prefix.c_str()),
                            count.data(),
                            const_cast<char*>(blob_file.c_str()),
                            const_cast<char*>(cert_file.c_str()),
                            nullptr};
            ::execv(helper.c_str(), argv);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::FILE* out = ::fdopen(fds[0], "r");
        char line[256];
        // Once the first container is in, kill it a little later, mid-stream.
        ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
        ASSERT_EQ(std::string(line), "imported 0\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
        ::kill(pid, SIGKILL);
        int reported = 1;
        while (std::fgets(line, sizeof line, out))
            reported += std::strncmp(line, "imported", 8) == 0;
        std::fclose(out);
        ::waitpid(pid, nullptr, 0);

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

}  // namespace
}  // namespace tarnel::softtoken::testing
