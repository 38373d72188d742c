// Bad input for the reader and the decoder: truncated, random, huge and deeply nested data must
// give a result code quickly, never a crash or a hang.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <random>

#include "cert/cert_file_reader.h"
#include "cert/cert_importer.h"
#include "cert/cert_inspection.h"
#include "cert/openssl_ptr.h"
#include "cert/pem_decoder.h"
#include "tests/cert/fixture_files.h"

namespace tarnel {
namespace {

using test::ReadFixture;

CK_RV ReadStream(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>* stream) {
    CertFileReader reader;
    const CK_RV rv = reader.Parse(file.data(), file.size(), "secret", 6);
    if (rv != CKR_OK) return rv;
    std::size_t length = 0;
    if (const CK_RV size_rv = reader.GetStream(nullptr, &length); size_rv != CKR_OK) return size_rv;
    stream->resize(length);
    return reader.GetStream(stream->data(), &length);
}

// Runs every consumer of certificate bytes over the data (the sanitizer build checks that none
// reads outside it). A reader that fails offers no stream; the inspection helpers succeed only
// on what OpenSSL decodes as a certificate, and a serial number element they copy is an INTEGER
// element taken from the data.
void Exercise(const std::vector<std::uint8_t>& data, const char* password) {
    CertFileReader reader;
    const CK_RV rv =
        reader.Parse(data.data(), data.size(), password, password ? std::strlen(password) : 0);
    std::size_t length = 0;
    if (rv != CKR_OK) {
        EXPECT_EQ(reader.GetStream(nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    }
    const bool decodes = DecodeCertificate(data.data(), data.size()) != nullptr;
    std::uint8_t buffer[128];
    const int serial = GetSerialNumberElement(data.data(), data.size(), buffer, sizeof buffer);
    if (serial > 0) {
        EXPECT_EQ(buffer[0], 0x02);
        EXPECT_NE(std::search(data.begin(), data.end(), buffer, buffer + serial), data.end());
    }
    if (!decodes) {
        EXPECT_NE(GetRsaModulus(data.data(), data.size(), nullptr, &length), CKR_OK);
        char16_t name[64];
        length = 64;
        EXPECT_FALSE(GetCertificateDisplayName(data.data(), data.size(), name, &length));
    }
}

TEST(BadInput, EveryTruncationOfEachFixture) {
    for (const char* file : {"user.der", "user.pem", "chain.p7b", "user-chain.pfx"}) {
        const auto full = ReadFixture(file);
        // Every length for the small files; a stride for the PFX (each full decode derives keys).
        const std::size_t step = std::string(file).ends_with(".pfx") ? 97 : 1;
        std::vector<std::uint8_t> expected;
        ASSERT_EQ(ReadStream(full, &expected), CKR_OK);
        for (std::size_t n = 1; n < full.size(); n += step) {
            const std::vector<std::uint8_t> cut(full.begin(), full.begin() + n);
            // Either an error, or (a PEM cut inside its END line) the very same content.
            std::vector<std::uint8_t> stream;
            if (ReadStream(cut, &stream) == CKR_OK) {
                EXPECT_EQ(stream, expected) << file << " cut at " << n;
            }
        }
    }
}

TEST(BadInput, RandomBytesBehindEachRecognisedHeader) {
    std::mt19937 rng(20261212);
    const std::vector<std::vector<std::uint8_t>> headers = {{},
                                                            {0x30, 0x82, 0x01, 0x00, 0x02},
                                                            {0x30, 0x82, 0x01, 0x00, 0x06},
                                                            {0x30, 0x82, 0x01, 0x00, 0x30},
                                                            {0x31, 0x80, 0x30}};
    for (int i = 0; i < 400; ++i) {
        std::vector<std::uint8_t> data = headers[static_cast<std::size_t>(i) % headers.size()];
        const std::size_t n = rng() % 600;
        for (std::size_t k = 0; k < n; ++k) data.push_back(static_cast<std::uint8_t>(rng()));
        Exercise(data, "secret");
    }
}

TEST(BadInput, DeeplyNestedSequences) {
    // Thousands of nested SEQUENCE (and SET / context) headers with long-form lengths, behind
    // each kind's first inner tag.
    for (std::uint8_t inner : {0x02, 0x06, 0x30}) {
        for (std::uint8_t tag : {0x30, 0x31, 0xA0}) {
            const int depth = 5000;
            std::vector<std::uint8_t> data = {0x30, 0x84, 0x00, 0x01, 0x00, 0x00, inner, 0x01, 0};
            for (int d = 0; d < depth; ++d) {
                const std::uint32_t remaining = static_cast<std::uint32_t>(6 * (depth - d - 1));
                data.insert(data.end(), {tag, 0x84, static_cast<std::uint8_t>(remaining >> 24),
                                         static_cast<std::uint8_t>(remaining >> 16),
                                         static_cast<std::uint8_t>(remaining >> 8),
                                         static_cast<std::uint8_t>(remaining)});
            }
            Exercise(data, "");
        }
    }
}

TEST(BadInput, HugeFilesAreRefusedWithoutDecoding) {
    // 100 MB: binary with a certificate header, and Base64 text. Both are over the size limit
    // and refused as unsupported before any decoding, so this returns at once.
    const std::size_t size = 100 * 1024 * 1024;
    std::vector<std::uint8_t> huge(size, 'A');
    CertFileReader reader;
    EXPECT_EQ(reader.Parse(huge.data(), huge.size(), nullptr, 0), CKR_DATA_INVALID);
    huge[0] = 0x30;
    huge[1] = 0x84;
    huge[6] = 0x30;
    EXPECT_EQ(reader.Parse(huge.data(), huge.size(), "", 0), CKR_DATA_INVALID);
    CertImporter importer;
    EXPECT_EQ(importer.LoadCertificateFile(huge.data(), huge.size(), false, "", 0),
              CertImporter::kLoadNotRecognized);

    // Just under the limit the reader works through the whole file and still says no.
    std::vector<std::uint8_t> big(kMaxCertificateFileSize, 'A');
    EXPECT_EQ(reader.Parse(big.data(), big.size(), nullptr, 0), CKR_DATA_INVALID);

    // The decoder itself has no size limit: linear over 100 MB of Base64.
    huge.assign(size, 'Q');
    std::vector<std::uint8_t> out(size / 4 * 3);
    EXPECT_EQ(DecodePemOrBase64(reinterpret_cast<const char*>(huge.data()), huge.size(), out.data(),
                                out.size()),
              static_cast<long>(out.size()));
}

TEST(BadInput, CertificateLargerThanARecordIsRefused) {
    // A valid certificate of over 64 KiB (a long comment extension) cannot be carried by a
    // record's 2-byte length; it is refused rather than written with a wrapped length.
    EvpPkeyPtr key = test::ReadPrivateKey("user-key.pem");
    ASSERT_TRUE(key);
    X509Ptr cert = test::MakeCertificate(key.get(), "Big", 70000);
    ASSERT_TRUE(cert);
    const std::vector<std::uint8_t> data = test::Der(cert.get());
    ASSERT_GT(data.size(), 0x10000u);

    CertFileReader reader;
    EXPECT_EQ(reader.Parse(data.data(), data.size(), nullptr, 0), CKR_DATA_INVALID);
}

}  // namespace
}  // namespace tarnel
