// Tests of loading certificate files into the import source.
#include "cert/cert_importer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cert/key_blob.h"
#include "tests/cert/fixture_files.h"

namespace tarnel {
namespace {

using test::ReadFixture;

// One row of the parameterized load test. Its fields are the fixture to load, the password handed
// over unchanged, the expected return code and source kind, and whether a key pair with both key
// blobs is expected. It also lists the fixtures the other certificates must equal, in order, and
// the expected pfx_has_further_certificates.
struct LoadCase {
    const char* file;
    // nullptr and "" both give a length of 0 but differ as pointers, and the table uses both:
    // user.pfx with nullptr is expected to fail with 10, while "secret" loads it.
    const char* password;
    // Compared with the return of LoadCertificateFile. Any value other than kLoadOk ends the check
    // after source_kind, so a failing row only pins the code and kNone.
    int result;
    SourceKind kind;
    bool has_key_pair;
    std::vector<const char*> others;  // fixtures the other certificates equal, in order
    bool further;
};

// Empty fixture; it only binds LoadCase to the TEST_P body.
class LoadCertificateFile : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadCertificateFile, FillsTheImportSource) {
    const LoadCase& c = GetParam();
    const auto file = ReadFixture(c.file);
    CertImporter importer;
    const std::size_t password_length = c.password ? std::strlen(c.password) : 0;
    // The third argument is true here, and a successful load is then expected to report
    // check_duplicates as set.
    EXPECT_EQ(
        importer.LoadCertificateFile(file.data(), file.size(), true, c.password, password_length),
        c.result);
    const ImportSource& s = importer.source();
    // Checked before the early return, so failed loads are seen to leave the kind at kNone.
    EXPECT_EQ(s.source_kind, c.kind);
    if (c.result != CertImporter::kLoadOk) return;
    // The length of the whole file is recorded, not that of any certificate inside it.
    EXPECT_EQ(s.file_length, file.size());
    EXPECT_TRUE(s.check_duplicates);
    // The key pair certificate and both key blobs are expected to be filled or empty together.
    EXPECT_EQ(!s.key_pair_certificate.empty(), c.has_key_pair);
    EXPECT_EQ(!s.public_key_blob.empty(), c.has_key_pair);
    EXPECT_EQ(!s.private_key_blob.empty(), c.has_key_pair);
    if (c.has_key_pair) {
        // Every key-pair row in the table carries the user.der certificate as its key pair.
        EXPECT_EQ(s.key_pair_certificate, ReadFixture("user.der"));
    }
    // ASSERT rather than EXPECT, so a size mismatch stops the test before the loop indexes past
    // the shorter vector.
    ASSERT_EQ(s.other_certificates.size(), c.others.size());
    for (std::size_t i = 0; i < c.others.size(); ++i) {
        // Streaming i names the position of the mismatching certificate in the failure message.
        EXPECT_EQ(s.other_certificates[i], ReadFixture(c.others[i])) << i;
    }
    EXPECT_EQ(s.pfx_has_further_certificates, c.further);
}

// Traced rows: user.pem decodes to the same bytes as user.der, and chain.p7b yields its three
// certificates in file order. user-chain.pfx takes the user certificate as the key pair, keeps
// intermediate and root as others and sets the further flag; user-legacy.pfx loads the same way.
// The same bundle with a wrong password returns 1 and kNone.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, LoadCertificateFile,
    testing::Values(
        LoadCase{
            "user.der", nullptr, 0, SourceKind::kSingleCertificate, false, {"user.der"}, false},
        LoadCase{"user.pem", "", 0, SourceKind::kSingleCertificate, false, {"user.der"}, false},
        LoadCase{"chain.p7b",
                 nullptr,
                 0,
                 SourceKind::kPkcs7,
                 false,
                 {"user.der", "inter.der", "root.der"},
                 false},
        LoadCase{"user.pfx", "secret", 0, SourceKind::kPkcs12, true, {}, false},
        LoadCase{"user-chain.pfx",
                 "secret",
                 0,
                 SourceKind::kPkcs12,
                 true,
                 {"inter.der", "root.der"},
                 true},
        LoadCase{"user-legacy.pfx",
                 "secret",
                 0,
                 SourceKind::kPkcs12,
                 true,
                 {"inter.der", "root.der"},
                 true},
        LoadCase{"user-chain.pfx", "wrong", 1, SourceKind::kNone, false, {}, false},
        LoadCase{"user-nodash.pem", nullptr, 4, SourceKind::kNone, false, {}, false},
        // A PEM private key looks like a PFX by its first inner tag (an INTEGER) and then fails
        // as one.
        LoadCase{"user-key.pem", "", 10, SourceKind::kNone, false, {}, false},
        LoadCase{"user.pfx", nullptr, 10, SourceKind::kNone, false, {}, false}));

TEST(LoadCertificateFileInput, MissingInputAndReuse) {
    CertImporter importer;
    const auto der = ReadFixture("user.der");
    // A null buffer with a nonzero length and a real buffer with zero length both fail.
    EXPECT_EQ(importer.LoadCertificateFile(nullptr, 10, false, nullptr, 0),
              CertImporter::kLoadFailed);
    EXPECT_EQ(importer.LoadCertificateFile(der.data(), 0, false, nullptr, 0),
              CertImporter::kLoadFailed);

    // A second load replaces everything the first one filled.
    const auto pfx = ReadFixture("user-chain.pfx");
    // This load fills the key pair, both blobs and two other certificates.
    ASSERT_EQ(importer.LoadCertificateFile(pfx.data(), pfx.size(), false, "secret", 6), 0);
    // Loading a plain DER afterwards must clear the key pair fields, leave exactly one other
    // certificate and reset the further flag.
    ASSERT_EQ(importer.LoadCertificateFile(der.data(), der.size(), false, nullptr, 0), 0);
    EXPECT_TRUE(importer.source().key_pair_certificate.empty());
    EXPECT_TRUE(importer.source().private_key_blob.empty());
    EXPECT_EQ(importer.source().other_certificates.size(), 1u);
    EXPECT_FALSE(importer.source().pfx_has_further_certificates);
}

TEST(LoadCertificateFileInput, EcKeyPairLoadsAsKeyObjectSource) {
    // Not expressible as key blobs: kept as PKCS#8 for the object writer, with the chain.
    CertImporter importer;
    const auto pfx = ReadFixture("ec.pfx");
    EXPECT_EQ(importer.LoadCertificateFile(pfx.data(), pfx.size(), false, "secret", 6),
              CertImporter::kLoadOk);
    const ImportSource& s = importer.source();
    EXPECT_EQ(s.source_kind, SourceKind::kPkcs12);
    EXPECT_EQ(s.key_pair_certificate, ReadFixture("ec.der"));
    EXPECT_TRUE(s.private_key_blob.empty());
    EXPECT_EQ(s.other_certificates.size(), 2u);
    EXPECT_TRUE(s.pfx_has_further_certificates);
    // The same ec.der appears twice: as the key pair certificate and as
    // unsupported_key_certificate.
    EXPECT_EQ(s.unsupported_key_certificate, ReadFixture("ec.der"));
    EXPECT_FALSE(s.unsupported_private_key_pkcs8.empty());
    // EVP_PKEY_EC is OpenSSL's key type id, so the type is stored in OpenSSL's numbering.
    EXPECT_EQ(s.unsupported_key_type, EVP_PKEY_EC);
}

TEST(LoadCertificateFileInput, SecondKeyPairOfAPfxBecomesAFurtherCertificate) {
    // A bundle with two key pairs (unencrypted bags, no MAC): the first pair is the source's key
    // pair, the second certificate joins the others; nothing is appended to the first pair.
    EvpPkeyPtr key1 = test::ReadPrivateKey("user-key.pem");
    // A freshly generated 1024-bit key, so the second certificate and key cannot match the first
    // pair.
    EvpPkeyPtr key2(EVP_RSA_gen(1024));
    ASSERT_TRUE(key1 && key2);
    X509Ptr cert1 = test::MakeCertificate(key1.get(), "First");
    X509Ptr cert2 = test::MakeCertificate(key2.get(), "Second");
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    // Bag order is certificate 1, key 1, certificate 2, key 2; key_nid -1 makes plain key bags
    // rather than shrouded ones.
    ASSERT_TRUE(PKCS12_add_cert(&bags, cert1.get()));
    ASSERT_TRUE(PKCS12_add_key(&bags, key1.get(), 0, 1, -1, nullptr));
    ASSERT_TRUE(PKCS12_add_cert(&bags, cert2.get()));
    ASSERT_TRUE(PKCS12_add_key(&bags, key2.get(), 0, 1, -1, nullptr));
    STACK_OF(PKCS7)* safes = nullptr;
    // nid -1 with no password packs the bags into an unencrypted data safe; no MAC is set on the
    // resulting bundle.
    ASSERT_TRUE(PKCS12_add_safe(&safes, bags, -1, 0, nullptr));
    // The safe holds its own encoding of the bags, so this stack is freed here; the same holds for
    // the safes stack below.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    Pkcs12Ptr p12(PKCS12_add_safes(safes, 0));
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ASSERT_TRUE(p12);
    unsigned char* der = nullptr;
    // i2d_PKCS12 allocates the DER buffer; it is copied into file and then released with
    // OPENSSL_free.
    const int n = i2d_PKCS12(p12.get(), &der);
    const std::vector<std::uint8_t> file(der, der + n);
    OPENSSL_free(der);

    CertImporter importer;
    // The empty password with length 0 opens the unprotected bundle.
    ASSERT_EQ(importer.LoadCertificateFile(file.data(), file.size(), false, "", 0), 0);
    const ImportSource& s = importer.source();
    EXPECT_EQ(s.source_kind, SourceKind::kPkcs12);
    EXPECT_EQ(s.key_pair_certificate, test::Der(cert1.get()));
    // Parsing the private key blob back and comparing it with key1 shows that the blob holds the
    // first pair's key, not the second.
    EvpPkeyPtr from_blob =
        RsaKeyFromPrivateKeyBlob(s.private_key_blob.data(), s.private_key_blob.size());
    ASSERT_TRUE(from_blob);
    EXPECT_EQ(EVP_PKEY_eq(from_blob.get(), key1.get()), 1);
    // 276 bytes: 20 plus 256, the modulus length of key1 in bytes.
    EXPECT_EQ(s.public_key_blob.size(), 20u + 256);
    ASSERT_EQ(s.other_certificates.size(), 1u);
    EXPECT_EQ(s.other_certificates[0], test::Der(cert2.get()));
    // The second certificate alone is enough to set the further flag.
    EXPECT_TRUE(s.pfx_has_further_certificates);
}

}  // namespace
}  // namespace tarnel
