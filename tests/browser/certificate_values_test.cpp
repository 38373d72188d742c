// EC points in the forms modules store them, reduced to the form certificates give.
#include "browser/certificate_values.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "cert/cert_inspection.h"
#include "tests/browser/test_certificates.h"

namespace tarnel {
namespace {

TEST(EcPoint, ReducedToTheCoordinates) {
    const QByteArray xy = QByteArray::fromHex("0102030405060708");
    const QByteArray raw = QByteArray::fromHex("04") + xy;
    struct Case {
        const char* what;
        QByteArray stored;
        QByteArray expected;
    } cases[] = {
        {"DER OCTET STRING around an uncompressed point", QByteArray::fromHex("0409") + raw, xy},
        {"uncompressed point", raw, xy},
        {"coordinates only", xy, xy},
        {"long-form length", QByteArray::fromHex("048109") + raw, xy},
        {"length that does not fit is left alone", QByteArray::fromHex("0420") + xy,
         QByteArray::fromHex("0420") + xy},
        {"compressed point is left alone", QByteArray::fromHex("0203040506"),
         QByteArray::fromHex("0203040506")},
        {"empty", QByteArray(), QByteArray()},
    };
    for (const Case& c : cases) EXPECT_EQ(NormalizeEcPoint(c.stored), c.expected) << c.what;
}

// The one-walk summary gives what the certificate helpers give from a full decode.
TEST(CertificateSummary, AgreesWithTheCertificateHelpers) {
    using Subject = std::vector<std::pair<std::string, std::string>>;
    const std::int64_t not_after = 1'900'000'000;
    struct Case {
        const char* what;
        Subject subject;
        int key;
    } cases[] = {
        {"common name", {{"O", "Org"}, {"CN", "Alice"}, {"CN", "Second"}}, 0},
        {"organizational unit", {{"O", "Org"}, {"OU", "Unit"}}, 0},
        {"organization", {{"C", "GB"}, {"O", "Org"}}, 1},
        {"e-mail address", {{"emailAddress", "a@example.org"}}, 1},
        {"none of them", {{"C", "GB"}}, 0},
        {"empty subject", {}, 0},
        {"elliptic curve", {{"CN", "Eve"}}, testing::kFirstEcKey},
    };
    for (const Case& c : cases) {
        const auto cert = testing::MakeTestCertificate(c.subject, not_after, c.key);
        const CertificateSummary s = SummarizeCertificate(cert.der);
        EXPECT_EQ(s.display_name, GetCertificateDisplayName(
                                      std::vector<std::uint8_t>(cert.der.begin(), cert.der.end())))
            << c.what;
        EXPECT_EQ(s.not_after, std::optional<std::int64_t>(not_after)) << c.what;
        std::vector<std::uint8_t> buffer(1024);
        std::size_t length = buffer.size();
        const bool ec = IsEcCertificate(cert.der.data(), cert.der.size());
        ASSERT_EQ(ec ? GetEcPublicPoint(cert.der.data(), cert.der.size(), buffer.data(), &length)
                     : GetRsaModulus(cert.der.data(), cert.der.size(), buffer.data(), &length),
                  CKR_OK)
            << c.what;
        EXPECT_EQ(s.public_value, QByteArray(reinterpret_cast<const char*>(buffer.data()),
                                             static_cast<qsizetype>(length)))
            << c.what;
    }
}

TEST(CertificateSummary, GarbageGivesNothing) {
    const auto cert = testing::MakeTestCertificate({{"CN", "A"}}, 1'900'000'000);
    std::vector<CK_BYTE> cut(cert.der.begin(), cert.der.begin() + cert.der.size() / 2);
    std::vector<CK_BYTE> junk = {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (const auto& bytes : {cut, junk, std::vector<CK_BYTE>{}}) {
        const CertificateSummary s = SummarizeCertificate(bytes);
        EXPECT_TRUE(s.display_name.isEmpty());
        EXPECT_TRUE(s.public_value.isEmpty());
        EXPECT_FALSE(s.not_after.has_value());
    }
    // Every truncation is refused; every single-byte change is read without reading outside
    // the value (the sanitizer build checks the latter).
    for (std::size_t n = 0; n < cert.der.size(); ++n) {
        const std::vector<CK_BYTE> prefix(cert.der.begin(), cert.der.begin() + n);
        EXPECT_FALSE(SummarizeCertificate(prefix).not_after.has_value()) << n;
    }
    for (std::size_t i = 0; i < cert.der.size(); ++i) {
        std::vector<CK_BYTE> changed = cert.der;
        changed[i] ^= 0xA5;
        (void)SummarizeCertificate(changed);
    }
}

}  // namespace
}  // namespace tarnel
