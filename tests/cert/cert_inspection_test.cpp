// Tests of the certificate inspection helpers against the committed fixtures.
#include "cert/cert_inspection.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "cert/openssl_ptr.h"
#include "tests/cert/fixture_files.h"

namespace tarnel {
namespace {

using test::ReadFixture;

// Reads a public key number of the certificate by its OpenSSL parameter name and returns it as
// minimal big-endian bytes, without the sign octet that DER adds. Comparing against it shows
// whether a helper strips that octet.
std::vector<std::uint8_t> PublicNumber(const std::vector<std::uint8_t>& der, const char* name) {
    X509Ptr cert = DecodeCertificate(der.data(), der.size());
    BIGNUM* bn = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(cert.get()), name, &bn), 1);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

TEST(RsaModulus, MatchesTheKeyAndFollowsTheTwoCallRule) {
    const auto der = ReadFixture("user.der");
    // The 2048-bit modulus INTEGER carries a leading zero: 02 82 01 01 00 ...
    const std::vector<std::uint8_t> header = {0x02, 0x82, 0x01, 0x01, 0x00};
    // Proves the fixture really has the padding octet: length 0x0101 is 257 content bytes, and 256
    // remain once the zero is dropped.
    ASSERT_NE(std::search(der.begin(), der.end(), header.begin(), header.end()), der.end());

    std::size_t length = 0;
    // First call of the two-call rule: a null buffer only reports the needed length.
    ASSERT_EQ(GetRsaModulus(der.data(), der.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 256u);
    std::vector<std::uint8_t> modulus(length);
    // One byte short of the 256 needed must fail with CKR_BUFFER_TOO_SMALL.
    std::size_t short_length = 255;
    EXPECT_EQ(GetRsaModulus(der.data(), der.size(), modulus.data(), &short_length),
              CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(GetRsaModulus(der.data(), der.size(), modulus.data(), &length), CKR_OK);
    // The same bytes as OpenSSL's modulus, so the helper drops the leading zero.
    EXPECT_EQ(modulus, PublicNumber(der, OSSL_PKEY_PARAM_RSA_N));
}

TEST(RsaModulus, RefusesWhatIsNotAnRsaCertificate) {
    const auto ec = ReadFixture("ec.der");
    const auto garbage = test::Bytes("not a certificate");
    std::size_t length = 0;
    // A null certificate with a nonzero length, and a null length pointer, are argument errors. A
    // certificate that parses as EC, or not at all, is a general error.
    EXPECT_EQ(GetRsaModulus(nullptr, 10, nullptr, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(GetRsaModulus(ec.data(), ec.size(), nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(GetRsaModulus(ec.data(), ec.size(), nullptr, &length), CKR_GENERAL_ERROR);
    EXPECT_EQ(GetRsaModulus(garbage.data(), garbage.size(), nullptr, &length), CKR_GENERAL_ERROR);
}

TEST(EcPoint, GivesTheCoordinatesOfAP256Key) {
    const auto ec = ReadFixture("ec.der");
    const auto rsa = ReadFixture("user.der");
    // IsEcCertificate answers false for an RSA certificate and for null input rather than failing.
    EXPECT_TRUE(IsEcCertificate(ec.data(), ec.size()));
    EXPECT_FALSE(IsEcCertificate(rsa.data(), rsa.size()));
    EXPECT_FALSE(IsEcCertificate(nullptr, 0));

    std::size_t length = 0;
    ASSERT_EQ(GetEcPublicPoint(ec.data(), ec.size(), nullptr, &length), CKR_OK);
    // 64 bytes: the two 32-byte P-256 coordinates.
    ASSERT_EQ(length, 64u);
    std::vector<std::uint8_t> point(length);
    std::size_t short_length = 63;
    EXPECT_EQ(GetEcPublicPoint(ec.data(), ec.size(), point.data(), &short_length),
              CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(GetEcPublicPoint(ec.data(), ec.size(), point.data(), &length), CKR_OK);

    X509Ptr cert = DecodeCertificate(ec.data(), ec.size());
    // Larger than the 65-byte uncompressed point OpenSSL returns.
    unsigned char encoded[128];
    std::size_t encoded_length = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(X509_get0_pubkey(cert.get()), OSSL_PKEY_PARAM_PUB_KEY,
                                              encoded, sizeof encoded, &encoded_length),
              1);
    ASSERT_EQ(encoded_length, 65u);
    // 0x04 marks OpenSSL's uncompressed encoding; the helper's output equals the 64 bytes after
    // it, X then Y.
    EXPECT_EQ(encoded[0], 0x04);
    EXPECT_EQ(point, std::vector<std::uint8_t>(encoded + 1, encoded + 65));

    // An RSA certificate has no EC point.
    EXPECT_EQ(GetEcPublicPoint(rsa.data(), rsa.size(), nullptr, &length), CKR_GENERAL_ERROR);
}

TEST(SerialNumberElement, CopiesTheWholeIntegerElement) {
    // user.der has a version element and a 17-byte serial with a leading zero; twocn.der is a
    // version 1 certificate without the version element.
    const auto user = ReadFixture("user.der");
    std::uint8_t buffer[128];
    // The return is the element length copied: tag 02, length 0x11 (17) and 17 content bytes make
    // 19.
    ASSERT_EQ(GetSerialNumberElement(user.data(), user.size(), buffer, sizeof buffer), 19);
    const std::vector<std::uint8_t> expected = {0x02, 0x11, 0x00, 0xA1, 0xB2, 0xC3, 0xD4,
                                                0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B,
                                                0x5C, 0x6D, 0x7E, 0x8F, 0x90};
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 19), expected);
    // A buffer of 18, one byte short, returns 0 rather than a negative code.
    EXPECT_EQ(GetSerialNumberElement(user.data(), user.size(), buffer, 18), 0);

    const auto v1 = ReadFixture("twocn.der");
    // Found without a version element: 02 02 and the two content bytes make 4 in all.
    ASSERT_EQ(GetSerialNumberElement(v1.data(), v1.size(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4),
              (std::vector<std::uint8_t>{0x02, 0x02, 0x30, 0x01}));
}

// The codes are -1 for null input, -2 when the outer SEQUENCE header is bad, and -3 when anything
// inside it is.
TEST(SerialNumberElement, ReportsMalformedDer) {
    struct Case {
        std::vector<std::uint8_t> der;
        int expected;
    };
    const auto user = ReadFixture("user.der");
    // In 30 84 00 the long form promises four length octets but only one follows, so -2. In the
    // INTEGER 02 10, sixteen bytes are promised with two left, so -3.
    const Case cases[] = {
        {{0x31, 0x03, 0x30, 0x01, 0x02}, -2},                    // not a SEQUENCE
        {{0x30}, -2},                                            // no length
        {{0x30, 0x84, 0x00}, -2},                                // truncated long length
        {{0x30, 0x03, 0x04, 0x01, 0x00}, -3},                    // inner part not a SEQUENCE
        {{0x30, 0x05, 0x30, 0x03, 0xA0, 0x01, 0x05}, -3},        // no INTEGER after version
        {{0x30, 0x06, 0x30, 0x04, 0x02, 0x10, 0x01, 0x02}, -3},  // INTEGER runs past the end
        {{0x30, 0x04, 0x30, 0x02, 0x02, 0x81}, -3},              // length octet missing
        {std::vector<std::uint8_t>(user.begin(), user.begin() + 20), -3},  // truncated serial
    };
    std::uint8_t buffer[128];
    for (const Case& c : cases) {
        EXPECT_EQ(GetSerialNumberElement(c.der.data(), c.der.size(), buffer, sizeof buffer),
                  c.expected);
    }
    EXPECT_EQ(GetSerialNumberElement(nullptr, 10, buffer, sizeof buffer), -1);
}

// One display name row: fixture, expected UTF-16 name, and whether the self-signed end-entity flag
// is expected to be set.
struct NameCase {
    const char* file;
    const char16_t* name;
    bool self_signed_end_entity;
};

class DisplayName : public testing::TestWithParam<NameCase> {};

TEST_P(DisplayName, IsSubjectAndIssuerWithTheSelfSignedFlag) {
    const NameCase& c = GetParam();
    const auto der = ReadFixture(c.file);
    char16_t buffer[256];
    // Capacity in char16_t units; on return it holds the name length plus one for the terminator.
    std::size_t length = 256;
    bool flag = false;
    // The pointer form fills buffer and length and may set the flag.
    ASSERT_TRUE(GetCertificateDisplayName(der.data(), der.size(), buffer, &length, &flag));
    const std::u16string expected(c.name);
    EXPECT_EQ(length, expected.size() + 1);
    EXPECT_EQ(std::u16string(buffer), expected);
    EXPECT_EQ(flag, c.self_signed_end_entity);

    // The convenience form gives the same name.
    bool flag2 = false;
    // The overload taking the DER directly returns a QString and sets its flag the same way.
    EXPECT_EQ(GetCertificateDisplayName(der, &flag2), QString::fromStdU16String(expected));
    EXPECT_EQ(flag2, c.self_signed_end_entity);
}

// Each expected name joins two names as "X's Y ID". Only selfsigned-ee.der sets the flag; the
// self-signed CA and the root do not.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DisplayName,
    testing::Values(NameCase{"user.der", u"Alice's Issuing CA 2 ID", false},
                    NameCase{"root.der", u"Root CA 1's Root CA 1 ID", false},
                    NameCase{"twocn.der", u"First Name's Root CA 1 ID", false},
                    NameCase{"noname.der", u"Unit Only's Root CA 1 ID", false},
                    NameCase{"selfsigned-ca.der", u"Self CA's Self CA ID", false},
                    NameCase{"selfsigned-ee.der", u"Self EE's Self EE ID", true}));

TEST(DisplayNameBuffer, ReportsTheNeededLengthWhenShort) {
    const auto der = ReadFixture("user.der");
    const std::size_t needed = std::u16string(u"Alice's Issuing CA 2 ID").size() + 1;
    char16_t buffer[64] = {};
    // One char16_t short of the name plus its terminator.
    std::size_t length = needed - 1;
    // Fails, reports the needed length and leaves the buffer untouched.
    EXPECT_FALSE(GetCertificateDisplayName(der.data(), der.size(), buffer, &length));
    EXPECT_EQ(length, needed);
    EXPECT_EQ(buffer[0], u'\0');
    length = 0;
    // Unlike GetRsaModulus, a null-buffer query returns false while still reporting the needed
    // length.
    EXPECT_FALSE(GetCertificateDisplayName(der.data(), der.size(), nullptr, &length));
    EXPECT_EQ(length, needed);

    // A flag set by the caller is left alone for a certificate that does not qualify.
    bool flag = true;
    length = 64;
    // The flag is only ever set for a qualifying certificate and never cleared, so the caller's
    // true survives.
    EXPECT_TRUE(GetCertificateDisplayName(der.data(), der.size(), buffer, &length, &flag));
    EXPECT_TRUE(flag);

    const auto garbage = test::Bytes("0123456789");
    // Undecodable input fails in both forms; the QByteArray form returns an empty string.
    EXPECT_FALSE(GetCertificateDisplayName(garbage.data(), garbage.size(), buffer, &length));
    EXPECT_TRUE(GetCertificateDisplayName(QByteArray("junk")).isEmpty());
}

}  // namespace
}  // namespace tarnel
