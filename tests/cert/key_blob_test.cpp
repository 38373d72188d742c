// Tests of the CryptoAPI key blob layout: exported from a PFX key, rebuilt, used to sign.
#include "cert/key_blob.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "cert/cert_importer.h"
#include "cert/cert_inspection.h"
#include "cert/text_helpers.h"
#include "tests/cert/fixture_files.h"

namespace tarnel {
namespace {

using test::ReadFixture;

// Reads four bytes as a little-endian unsigned 32-bit value, for example 00 08 00 00 gives 2048.
// The last byte is cast before the shift because a byte promoted to int and shifted left by 24 can
// reach the sign bit.
std::uint32_t U32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Signs the SHA-256 digest in two calls: the first, with a null buffer, reports a maximum length,
// and the second signs and may shrink that length, so the vector is resized to the real size. It
// uses EXPECT instead of ASSERT because gtest's ASSERT macros only work in functions returning
// void.
std::vector<std::uint8_t> Sign(EVP_PKEY* key, const std::string& message) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(
        EVP_DigestSign(ctx.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    std::vector<std::uint8_t> signature(length);
    EXPECT_EQ(
        EVP_DigestSign(ctx.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    signature.resize(length);
    return signature;
}

// Returns false if either the init or the verify call does not return 1, and skips the verify when
// the init fails.
bool Verify(EVP_PKEY* key, const std::string& message, const std::vector<std::uint8_t>& sig) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

class KeyBlobs : public testing::Test {
protected:
    // Loads the PFX with the six-byte password "secret". It then requires the imported key pair's
    // certificate to equal user.der, so every test can compare the blobs against cert_.
    void SetUp() override {
        const auto pfx = ReadFixture("user.pfx");
        ASSERT_EQ(importer_.LoadCertificateFile(pfx.data(), pfx.size(), false, "secret", 6),
                  CertImporter::kLoadOk);
        cert_ = ReadFixture("user.der");
        ASSERT_EQ(importer_.source().key_pair_certificate, cert_);
    }
    CertImporter importer_;
    std::vector<std::uint8_t> cert_;
};

TEST_F(KeyBlobs, HaveTheCryptoApiLayout) {
    const auto& pub = importer_.source().public_key_blob;
    const SecureBuffer& priv = importer_.source().private_key_blob;
    // The 20-byte header is the 12 bytes compared below plus the bit length at 12 and the exponent
    // at 16. A 2048-bit modulus takes 256 bytes.
    ASSERT_EQ(pub.size(), 20u + 256);
    // After the modulus come five 128-byte fields, of which prime1 and prime2 are read below, and
    // then a 256-byte private exponent: 20 + 256 + 640 + 256 = 1172.
    ASSERT_EQ(priv.size(), 20u + 256 + 5 * 128 + 256);

    const std::uint8_t pub_header[] = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4,
                                       0x00, 0x00, 'R',  'S',  'A',  '1'};
    const std::uint8_t priv_header[] = {0x07, 0x02, 0x00, 0x00, 0x00, 0xA4,
                                        0x00, 0x00, 'R',  'S',  'A',  '2'};
    EXPECT_TRUE(std::equal(pub_header, pub_header + 12, pub.begin()));
    EXPECT_TRUE(std::equal(priv_header, priv_header + 12, priv.data()));
    for (const std::uint8_t* blob : {pub.data(), priv.data()}) {
        EXPECT_EQ(U32(blob + 12), 2048u);   // bit length
        EXPECT_EQ(U32(blob + 16), 65537u);  // public exponent
    }

    // The modulus is the certificate's, little-endian, in both blobs.
    std::vector<std::uint8_t> modulus(256);
    // Holds the buffer capacity when passed in. The modulus is then reversed so that it can be
    // compared with the blobs' little-endian copies.
    std::size_t length = modulus.size();
    ASSERT_EQ(GetRsaModulus(cert_.data(), cert_.size(), modulus.data(), &length), CKR_OK);
    ReverseBytes(modulus.data(), modulus.size());
    EXPECT_TRUE(std::equal(modulus.begin(), modulus.end(), pub.begin() + 20));
    EXPECT_TRUE(std::equal(modulus.begin(), modulus.end(), priv.data() + 20));

    // prime1 * prime2 == modulus, read from their little-endian fields.
    BignumPtr p(BN_lebin2bn(priv.data() + 20 + 256, 128, nullptr));
    BignumPtr q(BN_lebin2bn(priv.data() + 20 + 256 + 128, 128, nullptr));
    BignumPtr n(BN_lebin2bn(pub.data() + 20, 256, nullptr));
    BignumPtr product(BN_new());
    OpenSslPtr<BN_CTX, BN_CTX_free> bn_ctx(BN_CTX_new());
    ASSERT_EQ(BN_mul(product.get(), p.get(), q.get(), bn_ctx.get()), 1);
    // A matching product checks both the prime offsets and their byte order at once.
    EXPECT_EQ(BN_cmp(product.get(), n.get()), 0);
}

TEST_F(KeyBlobs, PrivateBlobRebuildsAKeyThatTheCertificateVerifies) {
    const SecureBuffer& priv = importer_.source().private_key_blob;
    EvpPkeyPtr key = RsaKeyFromPrivateKeyBlob(priv.data(), priv.size());
    ASSERT_TRUE(key);
    const std::string message = "blob round trip";
    const auto signature = Sign(key.get(), message);

    X509Ptr cert = DecodeCertificate(cert_.data(), cert_.size());
    EXPECT_TRUE(Verify(X509_get0_pubkey(cert.get()), message, signature));
    // Signing with the rebuilt key and verifying with the certificate's own key shows the blob
    // held the certificate's private key.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    const auto& pub = importer_.source().public_key_blob;
    EvpPkeyPtr public_key = RsaKeyFromPublicKeyBlob(pub.data(), pub.size());
    ASSERT_TRUE(public_key);
    EXPECT_TRUE(Verify(public_key.get(), message, signature));
    // A failing check on another message shows Verify is not trivially true.
    EXPECT_FALSE(Verify(public_key.get(), "another message", signature));
}

TEST_F(KeyBlobs, MalformedBlobsAreRefused) {
    const SecureBuffer& good = importer_.source().private_key_blob;
    struct Case {
        std::size_t offset;  // byte to change, or the new length when shrinking
        bool shrink;
    };
    // Byte 20 + 300 lies in prime1, which spans offsets 276 to 403. Byte 919 is in the private
    // exponent. A length of 19 is shorter than the header, and 0 is an empty blob.
    const Case cases[] = {{0, false},
                          {1, false},
                          {8, false},
                          {11, false},
                          {20 + 300, false},                // a byte of prime1
                          {20 + 256 + 5 * 128 + 3, false},  // a byte of the private exponent
                          {good.size() - 1, true},
                          {19, true},
                          {0, true}};
    for (const Case& c : cases) {
        // Each case starts from a fresh copy so that changes never pile up.
        SecureBuffer blob = good;
        if (c.shrink) {
            blob.resize(c.offset);
        } else {
            // XOR with 0x01 always changes the byte.
            blob.data()[c.offset] ^= 0x01;
        }
        EXPECT_FALSE(RsaKeyFromPrivateKeyBlob(blob.data(), blob.size()))
            << c.offset << " " << c.shrink;
    }
    const auto& pub = importer_.source().public_key_blob;
    // Each blob kind is refused by the reader of the other kind.
    EXPECT_FALSE(RsaKeyFromPublicKeyBlob(good.data(), good.size()));  // private given as public
    EXPECT_FALSE(RsaKeyFromPrivateKeyBlob(pub.data(), pub.size()));
}

TEST(KeyBlobExport, RefusesKeysThatAreNotRsa) {
    const auto pem = ReadFixture("ec-key.pem");
    OpenSslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EvpPkeyPtr ec(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(ec);
    std::vector<std::uint8_t> pub;
    SecureBuffer priv;
    EXPECT_FALSE(ExportRsaPublicKeyBlob(ec.get(), &pub));
    EXPECT_FALSE(ExportRsaPrivateKeyBlob(ec.get(), &priv));
    // A null key is refused as well as a non-RSA one.
    EXPECT_FALSE(ExportRsaPublicKeyBlob(nullptr, &pub));
}

}  // namespace
}  // namespace tarnel
