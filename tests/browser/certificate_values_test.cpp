// EC points in the forms modules store them, reduced to the form certificates give.
#include "browser/certificate_values.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "cert/cert_inspection.h"
#include "cert/openssl_ptr.h"
#include "tests/browser/test_certificates.h"

namespace tarnel {
namespace {

TEST(EcPoint, ReducedToTheCoordinates) {
    // xy is a bare pair of coordinates; raw puts the uncompressed-point byte 04 in front of it, 9
    // bytes in all.
    const QByteArray xy = QByteArray::fromHex("0102030405060708");
    const QByteArray raw = QByteArray::fromHex("04") + xy;
    // P-256 coordinates whose X begins with 3F: the bare point 04 3F ... reads as a DER OCTET
    // STRING header whose length fits exactly. After 3F comes 11 (content not a point) or 04
    // (content shaped like a point too: only the curve's field size tells them apart).
    const QByteArray x3f = QByteArray::fromHex("3F11") + QByteArray(62, '\x5A');
    // Each is 64 bytes, two 32-byte P-256 coordinates, so "\x04" + x3f is 65 bytes: the header 04
    // 3F followed by exactly 63 bytes of content.
    const QByteArray x3f04 = QByteArray::fromHex("3F04") + QByteArray(62, '\x5A');
    // An OCTET STRING header with length 0x41 = 65, exactly the size of "\x04" followed by a
    // 64-byte x3f or x3f04.
    const QByteArray octet_string = QByteArray::fromHex("0441");
    struct Case {
        const char* what;
        QByteArray stored;
        // 0 leaves the curve's field size unknown to the normalizer; 32 is the P-256 field size.
        int field_bytes;
        QByteArray expected;
    } cases[] = {
        {"DER OCTET STRING around an uncompressed point", QByteArray::fromHex("0409") + raw, 0, xy},
        {"uncompressed point", raw, 0, xy},
        {"coordinates only", xy, 0, xy},
        {"long-form length", QByteArray::fromHex("048109") + raw, 0, xy},
        {"length that does not fit is left alone", QByteArray::fromHex("0420") + xy, 0,
         QByteArray::fromHex("0420") + xy},
        {"compressed point is left alone", QByteArray::fromHex("0203040506"), 0,
         QByteArray::fromHex("0203040506")},
        {"empty", QByteArray(), 0, QByteArray()},
        {"bare point, X begins with 3F", "\x04" + x3f, 0, x3f},
        {"bare point, X begins with 3F, field size known", "\x04" + x3f, 32, x3f},
        {"bare point, X begins with 3F 04, field size known", "\x04" + x3f04, 32, x3f04},
        {"wrapped point, X begins with 3F", octet_string + "\x04" + x3f, 0, x3f},
        {"wrapped point, X begins with 3F 04, field size known", octet_string + "\x04" + x3f04, 32,
         x3f04},
        {"wrapped P-256 point whose length disagrees with the field", octet_string + "\x04" + x3f,
         48, octet_string + "\x04" + x3f},
    };
    // In the fitting cases the wrapper length equals what follows: 09 before the 9-byte raw, in
    // short form or as long-form 81 09. 0420 claims 32 bytes where only 8 follow, so the input
    // comes back as stored. With 48, twice the field size is 96 coordinate bytes, which disagrees
    // with the 64 present, so the wrapped point is returned whole.
    for (const Case& c : cases)
        EXPECT_EQ(NormalizeEcPoint(c.stored, c.field_bytes), c.expected) << c.what;
}

TEST(EcPoint, FieldSizeFromTheCurveParameters) {
    const auto cert =
        testing::MakeTestCertificate({{"CN", "E"}}, 1'900'000'000, testing::kFirstEcKey);
    const QByteArray p256(reinterpret_cast<const char*>(cert.ec_params.data()),
                          static_cast<qsizetype>(cert.ec_params.size()));
    // The test certificate's EC parameters name a curve with 32-byte field elements.
    EXPECT_EQ(EcFieldBytes(p256), 32);
    // secp384r1 and secp521r1 by OID.
    EXPECT_EQ(EcFieldBytes(QByteArray::fromHex("06052B81040022")), 48);
    EXPECT_EQ(EcFieldBytes(QByteArray::fromHex("06052B81040023")), 66);
    // Empty parameters, an OID the function does not know, and a value that is not an OID at all
    // (a SEQUENCE) each give 0.
    EXPECT_EQ(EcFieldBytes(QByteArray()), 0);
    EXPECT_EQ(EcFieldBytes(QByteArray::fromHex("0605FFFFFFFFFF")), 0);
    EXPECT_EQ(EcFieldBytes(QByteArray::fromHex("3003020101")), 0);
}

// The one-walk summary gives what the certificate helpers give from a full decode.
TEST(CertificateSummary, AgreesWithTheCertificateHelpers) {
    using Subject = std::vector<std::pair<std::string, std::string>>;
    const std::int64_t not_after = 1'900'000'000;
    struct Case {
        const char* what;
        Subject subject;
        // Keys 0 and 1 are RSA and testing::kFirstEcKey is EC, so the summary's public value is
        // checked along both paths.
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
        // length goes in as the 1024-byte buffer's capacity and comes back as the number of bytes
        // written, which bounds the compared value.
        std::vector<std::uint8_t> buffer(1024);
        std::size_t length = buffer.size();
        // EC certificates are compared against their public point, all others against the RSA
        // modulus.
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
    // Half a certificate, a SEQUENCE header claiming a four-byte length far beyond the seven bytes
    // given, and an empty input must each give an empty name, an empty public value and no expiry.
    std::vector<CK_BYTE> cut(cert.der.begin(), cert.der.begin() + cert.der.size() / 2);
    std::vector<CK_BYTE> junk = {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (const auto& bytes : {cut, junk, std::vector<CK_BYTE>{}}) {
        const CertificateSummary s = SummarizeCertificate(bytes);
        EXPECT_TRUE(s.display_name.isEmpty());
        EXPECT_TRUE(s.public_value.isEmpty());
        EXPECT_FALSE(s.not_after.has_value());
    }
    // Every truncation is refused. Every single-byte change is read without reading outside the
    // value (the sanitizer build checks that), and where the certificate still decodes in full
    // the summary's name agrees with the full decode.
    for (std::size_t n = 0; n < cert.der.size(); ++n) {
        const std::vector<CK_BYTE> prefix(cert.der.begin(), cert.der.begin() + n);
        // n runs from 0 to one below the full size, so every proper prefix, the empty one
        // included, must lack an expiry.
        EXPECT_FALSE(SummarizeCertificate(prefix).not_after.has_value()) << n;
    }
    for (std::size_t i = 0; i < cert.der.size(); ++i) {
        std::vector<CK_BYTE> changed = cert.der;
        // XOR with 0xA5 alters one byte per iteration and leaves every other byte as made.
        changed[i] ^= 0xA5;
        const CertificateSummary s = SummarizeCertificate(changed);
        const std::vector<std::uint8_t> bytes(changed.begin(), changed.end());
        // A changed certificate that no longer fully decodes is still run through the summary, but
        // its name is not compared.
        if (!DecodeCertificate(bytes.data(), bytes.size())) continue;
        EXPECT_EQ(s.display_name, GetCertificateDisplayName(bytes)) << i;
    }
}

}  // namespace
}  // namespace tarnel
