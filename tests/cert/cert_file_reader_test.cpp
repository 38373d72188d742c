// Tests of the certificate file reader: recognition by content and the record streams.
#include "cert/cert_file_reader.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

#include "cert/cert_importer.h"
#include "cert/openssl_ptr.h"
#include "tests/cert/fixture_files.h"

namespace tarnel {
namespace {

using test::ReadFixture;

// One record of the reader's output stream as the tests split it back out: the tag byte and the
// value bytes that followed its length.
struct Record {
    std::uint8_t tag;
    std::vector<std::uint8_t> value;
};

// Splits a stream laid out as a tag byte, a two-byte big-endian length and that many value bytes;
// for example 01 00 04 followed by four bytes gives one record of tag 1 and moves pos on by 7. A
// record whose length runs past the end fails the check and stops the loop, and one or two
// leftover bytes too short for a header fail the final check, so only a stream consumed exactly
// passes.
std::vector<Record> SplitRecords(const std::vector<std::uint8_t>& stream) {
    std::vector<Record> records;
    std::size_t pos = 0;
    while (pos + 3 <= stream.size()) {
        // High byte first: length bytes 0x01 and 0x02 give 258.
        const std::size_t n = static_cast<std::size_t>(stream[pos + 1]) << 8 | stream[pos + 2];
        EXPECT_LE(pos + 3 + n, stream.size());
        if (pos + 3 + n > stream.size()) break;
        records.push_back({stream[pos], {stream.begin() + pos + 3, stream.begin() + pos + 3 + n}});
        pos += 3 + n;
    }
    EXPECT_EQ(pos, stream.size());
    return records;
}

// Reads a file the way the importer does: length first, then the stream.
CK_RV ReadStream(const std::vector<std::uint8_t>& file, const char* password,
                 std::vector<std::uint8_t>* stream) {
    // No password is passed on as a null pointer with length zero, which the PFX tests below treat
    // differently from the empty string "".
    const std::size_t password_length = password ? std::strlen(password) : 0;
    std::size_t length = 0;
    CK_RV rv = ReadCertificateStream(file.data(), file.size(), password, password_length, nullptr,
                                     &length);
    if (rv != CKR_OK) return rv;
    // The buffer is sized to the reported length, so the second call is expected to fit; its
    // result code is returned unchanged.
    stream->assign(length, 0);
    return ReadCertificateStream(file.data(), file.size(), password, password_length,
                                 stream->data(), &length);
}

// Expected value of the file kind record: the kind's low byte followed by three zero bytes, four
// bytes in all.
std::vector<std::uint8_t> Kind(std::uint32_t kind) {
    return {static_cast<std::uint8_t>(kind), 0, 0, 0};
}

// One fixture, the password that opens it (nullptr for none), the file kind the stream must
// announce, and the records expected after that.
struct StreamCase {
    const char* file;
    const char* password;
    std::uint32_t kind;
    // Expected records after the kind record: tag and, for certificates, the fixture it equals
    // (nullptr for key blobs).
    std::vector<std::pair<std::uint8_t, const char*>> records;
};

// Parameterised over StreamCase, so each fixture in the list below runs the same check as its own
// test.
class RecordStream : public testing::TestWithParam<StreamCase> {};

TEST_P(RecordStream, HoldsTheFileKindAndTheCertificatesInOrder) {
    const StreamCase& c = GetParam();
    std::vector<std::uint8_t> stream;
    ASSERT_EQ(ReadStream(ReadFixture(c.file), c.password, &stream), CKR_OK);
    const auto records = SplitRecords(stream);
    // The one extra record is the file kind record, which must come first.
    ASSERT_EQ(records.size(), c.records.size() + 1);
    EXPECT_EQ(records[0].tag, kRecordFileKind);
    EXPECT_EQ(records[0].value, Kind(c.kind));
    for (std::size_t i = 0; i < c.records.size(); ++i) {
        EXPECT_EQ(records[i + 1].tag, c.records[i].first) << i;
        // Key blobs have no fixture to compare with, so only their tag is checked.
        if (c.records[i].second) {
            EXPECT_EQ(records[i + 1].value, ReadFixture(c.records[i].second)) << i;
        }
    }
}

// A PFX yields the certificate matching its key, then the public and private key blobs, then the
// other chain certificates in this order: intermediate, then root.
const std::vector<std::pair<std::uint8_t, const char*>> kPfxWithChain = {
    {kRecordKeyPairCertificate, "user.der"},
    {kRecordPublicKeyBlob, nullptr},
    {kRecordPrivateKeyBlob, nullptr},
    {kRecordCertificate, "inter.der"},
    {kRecordCertificate, "root.der"}};
const std::vector<std::pair<std::uint8_t, const char*>> kThreeCertificates = {
    {kRecordCertificate, "user.der"},
    {kRecordCertificate, "inter.der"},
    {kRecordCertificate, "root.der"}};
const std::vector<std::pair<std::uint8_t, const char*>> kUserOnly = {
    {kRecordCertificate, "user.der"}};

// The same content in DER, PEM, bare Base64 and Base64 PFX form must give identical streams. The
// empty-password PFX carries no chain, so it stops after the two key blobs.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RecordStream,
    testing::Values(StreamCase{"user.der", nullptr, kFileKindCertificate, kUserOnly},
                    StreamCase{"user.pem", nullptr, kFileKindCertificate, kUserOnly},
                    StreamCase{"user.b64", nullptr, kFileKindCertificate, kUserOnly},
                    StreamCase{"chain.p7b", nullptr, kFileKindPkcs7, kThreeCertificates},
                    StreamCase{"chain-p7b.pem", nullptr, kFileKindPkcs7, kThreeCertificates},
                    // PEM bundles read as a certificate collection, in file order.
                    StreamCase{"bundle.pem", nullptr, kFileKindPkcs7, kThreeCertificates},
                    StreamCase{"user-chain-nokeys.pem", nullptr, kFileKindPkcs7,
                               kThreeCertificates},
                    StreamCase{"user-chain.pfx", "secret", kFileKindPkcs12, kPfxWithChain},
                    StreamCase{"user-chain.pfx.b64", "secret", kFileKindPkcs12, kPfxWithChain},
                    StreamCase{"user-legacy.pfx", "secret", kFileKindPkcs12, kPfxWithChain},
                    StreamCase{"user-empty.pfx",
                               "",
                               kFileKindPkcs12,
                               {{kRecordKeyPairCertificate, "user.der"},
                                {kRecordPublicKeyBlob, nullptr},
                                {kRecordPrivateKeyBlob, nullptr}}}));

// Each bad input goes to a fresh reader, and after any failure the reader must refuse to hand out
// a stream.
TEST(CertFileReader, ResultCodes) {
    struct Case {
        std::vector<std::uint8_t> file;
        const char* password;
        CK_RV expected;
    };
    // A wrong and an empty password both count as incorrect for this PFX, while a missing one is a
    // bad argument.
    const auto pfx = ReadFixture("user.pfx");
    const auto nodash = ReadFixture("user-nodash.pem");
    const Case cases[] = {
        {pfx, "wrong", CKR_PIN_INCORRECT},
        {pfx, "", CKR_PIN_INCORRECT},
        {ReadFixture("user-empty.pfx"), "x", CKR_PIN_INCORRECT},
        {pfx, nullptr, CKR_ARGUMENTS_BAD},  // a PFX needs a password, even an empty one
        {nodash, nullptr, CKR_DATA_INVALID},
        {{0x30, 0x03, 0x04, 0x01, 0x00}, nullptr, CKR_DATA_INVALID},  // first inner tag 0x04
        {{0x30, 0x82}, nullptr, CKR_DATA_INVALID},                    // inner tag past the end
        {{0x30}, nullptr, CKR_DATA_INVALID},
        {test::Bytes("plain text, not Base64!"), nullptr, CKR_DATA_INVALID},
        {test::Bytes("AAAA"), nullptr, CKR_DATA_INVALID},              // decodes to zeros
        {{0x30, 0x03, 0x02, 0x01, 0x03}, "", CKR_FUNCTION_FAILED},     // looks like a PFX, is not
        {{0x30, 0x03, 0x06, 0x01, 0x00}, nullptr, CKR_GENERAL_ERROR},  // looks like PKCS#7
    };
    for (const Case& c : cases) {
        CertFileReader reader;
        const std::size_t password_length = c.password ? std::strlen(c.password) : 0;
        EXPECT_EQ(reader.Parse(c.file.data(), c.file.size(), c.password, password_length),
                  c.expected);
        std::size_t length = 0;
        EXPECT_EQ(reader.GetStream(nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    }
}

// Fixture bytes as text, so PEM variants can be built by string edits.
std::string FixtureText(const char* name) {
    const auto bytes = ReadFixture(name);
    return {bytes.begin(), bytes.end()};
}

// The search resumes after the inserted text, so a replacement that contains from is not matched
// again: in "a\nb", replacing "\n" by "\r\n" gives "a\r\nb" and the next search starts at 1 + 2 =
// 3.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// The certificate OpenSSL's own PEM reader (as "openssl x509" uses it) finds in the text.
std::vector<std::uint8_t> OpenSslPemCertificate(const std::string& text) {
    // The memory BIO reads the string in place, so text must stay alive while bio is used.
    OpenSslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // A failed read leaves entries on OpenSSL's error queue; clearing it keeps them out of later
    // OpenSSL calls in the same test.
    ERR_clear_error();
    // An empty result never equals the DER fixture, so a variant OpenSSL cannot read fails the
    // assertion below.
    return cert ? test::Der(cert.get()) : std::vector<std::uint8_t>{};
}

// Each variant is first confirmed readable by OpenSSL, so the reader is held only to forms
// OpenSSL's PEM reader accepts; for each it must give the single-certificate kind record and the
// certificate's DER.
TEST(CertFileReader, ReadsThePemFormsOpenSslReads) {
    const std::string pem = FixtureText("user.pem");
    const std::string body_start = "-----\n";  // the end of the BEGIN line
    // The first "-----\n" ends the BEGIN line, assuming the fixture uses LF line breaks; begin_end
    // is the first body character.
    const std::size_t begin_end = pem.find(body_start) + body_start.size();
    const std::size_t end_line = pem.find("-----END");
    // begin_line drops that newline so variants can add trailing blanks before their own; end
    // keeps the END line and everything after it.
    const std::string begin_line = pem.substr(0, begin_end - 1);
    const std::string body = pem.substr(begin_end, end_line - begin_end);
    const std::string end = pem.substr(end_line);
    auto indented = [&](const std::string& indent) {
        // The last newline is dropped so no indent dangles after the final line, then the indent
        // goes before the first line and the newline is restored: indent "\t" on body "AB\nCD\n"
        // gives "\tAB\n\tCD\n".
        return indent + ReplaceAll(body.substr(0, body.size() - 1), "\n", "\n" + indent) + "\n";
    };
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"indented body", begin_line + "\n" + indented("    ") + end},
        {"tab-indented body", begin_line + "\n" + indented("\t") + end},
        {"BEGIN line with trailing blanks", begin_line + "   \n" + body + end},
        {"BEGIN line with a trailing tab", begin_line + "\t\n" + body + end},
        {"text before the armour starting with 0", "0 is where it starts\n" + pem},
        {"text before the armour starting with 1", "1) my certificate\n" + pem},
        {"text with dashes before the armour", "----- forwarded -----\n" + pem},
        {"CRLF line breaks", ReplaceAll(pem, "\n", "\r\n")},
    };
    const auto der = ReadFixture("user.der");
    for (const Case& c : cases) {
        ASSERT_EQ(OpenSslPemCertificate(c.text), der) << c.what << ": openssl reads it";
        const std::vector<std::uint8_t> file(c.text.begin(), c.text.end());
        std::vector<std::uint8_t> stream;
        ASSERT_EQ(ReadStream(file, nullptr, &stream), CKR_OK) << c.what;
        const auto records = SplitRecords(stream);
        // Exactly two records: the kind record and one certificate.
        ASSERT_EQ(records.size(), 2u) << c.what;
        EXPECT_EQ(records[0].value, Kind(kFileKindCertificate)) << c.what;
        EXPECT_EQ(records[1].value, der) << c.what;
    }
}

// Only certificate blocks count: one certificate gives the single-certificate kind, two or more
// the collection kind with file order and duplicates kept, and a single block that fails to decode
// makes the whole file fail.
TEST(CertFileReader, PemBundles) {
    const std::string user = FixtureText("user.pem");
    const std::string user_key = FixtureText("user-key.pem");
    // A certificate whose body lost a line: it no longer decodes.
    const std::size_t cut = user.find('\n', user.find('\n') + 1) + 1;
    // cut is the start of the third line, the second Base64 line; damaged keeps what comes before
    // it and resumes after its newline, so only that line goes while both armour lines stay.
    const std::string damaged = user.substr(0, cut) + user.substr(user.find('\n', cut) + 1);
    const std::string crl_block =
        "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n";  // skipped by its label
    struct Case {
        const char* what;
        std::string text;
        CK_RV result;
        std::uint32_t kind;
        std::vector<const char*> certificates;
    } cases[] = {
        {"a key and its certificate: the certificate",
         user_key + user,
         CKR_OK,
         kFileKindCertificate,
         {"user.der"}},
        {"a certificate and a CRL: the certificate",
         user + crl_block,
         CKR_OK,
         kFileKindCertificate,
         {"user.der"}},
        {"a PKCS#7 block and a certificate",
         FixtureText("chain-p7b.pem") + user,
         CKR_OK,
         kFileKindPkcs7,
         {"user.der", "inter.der", "root.der", "user.der"}},
        {"the same certificate twice",
         user + user,
         CKR_OK,
         kFileKindPkcs7,
         {"user.der", "user.der"}},
        {"a damaged certificate among good ones", user + damaged + user, CKR_DATA_INVALID, 0, {}},
        {"keys only", user_key + FixtureText("ec-key.pem"), CKR_DATA_INVALID, 0, {}},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> file(c.text.begin(), c.text.end());
        std::vector<std::uint8_t> stream;
        ASSERT_EQ(ReadStream(file, nullptr, &stream), c.result) << c.what;
        // Failing cases check only the result code; their expected certificate list is empty.
        if (c.result != CKR_OK) continue;
        const auto records = SplitRecords(stream);
        ASSERT_EQ(records.size(), c.certificates.size() + 1) << c.what;
        EXPECT_EQ(records[0].value, Kind(c.kind)) << c.what;
        for (std::size_t i = 0; i < c.certificates.size(); ++i) {
            EXPECT_EQ(records[i + 1].tag, kRecordCertificate) << c.what << " " << i;
            EXPECT_EQ(records[i + 1].value, ReadFixture(c.certificates[i])) << c.what << " " << i;
        }
    }

    // The import source of a CA bundle is a certificate collection.
    const auto bundle = ReadFixture("user-chain-nokeys.pem");
    // Loaded with no password, the three-certificate bundle must become a collection source with
    // all three in other_certificates.
    CertImporter importer;
    ASSERT_EQ(importer.LoadCertificateFile(bundle.data(), bundle.size(), false, nullptr, 0),
              CertImporter::kLoadOk);
    EXPECT_EQ(importer.source().source_kind, SourceKind::kPkcs7);
    EXPECT_EQ(importer.source().other_certificates.size(), 3u);
}

// A PFX holding only a key and a PKCS#7 holding only a CRL must be refused by both reader and
// importer, and the importer's source kind must stay kNone.
TEST(CertFileReader, FilesWithoutCertificatesAreNotRecognized) {
    struct Case {
        const char* file;
        const char* password;
    } cases[] = {
        {"user-nocerts.pfx", "secret"},  // a key only
        {"crl-only.p7b", nullptr},       // a CRL only
    };
    for (const Case& c : cases) {
        const auto file = ReadFixture(c.file);
        ASSERT_FALSE(file.empty()) << c.file;
        std::vector<std::uint8_t> stream;
        EXPECT_EQ(ReadStream(file, c.password, &stream), CKR_DATA_INVALID) << c.file;
        CertImporter importer;
        EXPECT_EQ(importer.LoadCertificateFile(file.data(), file.size(), false, c.password,
                                               c.password ? std::strlen(c.password) : 0),
                  CertImporter::kLoadNotRecognized)
            << c.file;
        EXPECT_EQ(importer.source().source_kind, SourceKind::kNone) << c.file;
    }
}

TEST(CertFileReader, StreamCopyFollowsTheTwoCallRule) {
    CertFileReader reader;
    std::size_t length = 0;
    EXPECT_EQ(reader.GetStream(nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    const auto der = ReadFixture("user.der");
    ASSERT_EQ(reader.Parse(der.data(), der.size(), nullptr, 0), CKR_OK);
    ASSERT_EQ(reader.GetStream(nullptr, &length), CKR_OK);
    // The kind record is a 3-byte header plus a 4-byte value, 7 bytes in all; the certificate
    // record is a 3-byte header plus the DER.
    EXPECT_EQ(length, 7 + 3 + der.size());
    std::vector<std::uint8_t> buffer(length);
    std::size_t short_length = length - 1;
    // A buffer one byte short is refused, and the length passed in is expected back unchanged.
    EXPECT_EQ(reader.GetStream(buffer.data(), &short_length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_length, length - 1);
    EXPECT_EQ(reader.GetStream(buffer.data(), &length), CKR_OK);
    // A null length pointer is refused even after a successful parse.
    EXPECT_EQ(reader.GetStream(nullptr, nullptr), CKR_ARGUMENTS_BAD);

    // A failed parse forgets the earlier stream.
    const auto junk = test::Bytes("junk");
    EXPECT_EQ(reader.Parse(junk.data(), junk.size(), nullptr, 0), CKR_DATA_INVALID);
    EXPECT_EQ(reader.GetStream(nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);

    // Empty input, or a null data pointer with a nonzero size, is refused as a bad argument.
    EXPECT_EQ(ReadCertificateStream(der.data(), 0, nullptr, 0, nullptr, &length),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(ReadCertificateStream(nullptr, 5, nullptr, 0, nullptr, &length), CKR_ARGUMENTS_BAD);
}

// Builds a PFX protected by no password at all (not even the empty string), as some systems
// export them.
std::vector<std::uint8_t> PfxWithoutPassword() {
    EvpPkeyPtr key = test::ReadPrivateKey("user-key.pem");
    const auto der = ReadFixture("user.der");
    X509Ptr cert = DecodeCertificate(der.data(), der.size());
    // A null password and zeros for the algorithm, iteration and key type arguments, which make
    // OpenSSL use its defaults; the PFX holds the fixture's user key and certificate.
    Pkcs12Ptr p12(PKCS12_create(nullptr, nullptr, key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
    EXPECT_TRUE(p12);
    unsigned char* out = nullptr;
    // With out null, i2d_PKCS12 allocates the output and returns its length; that buffer comes
    // from OpenSSL's allocator, so OPENSSL_free releases it.
    const int n = i2d_PKCS12(p12.get(), &out);
    std::vector<std::uint8_t> bytes(out, out + n);
    OPENSSL_free(out);
    return bytes;
}

// A PFX made with no password and one made with the empty string both open with "", giving four
// records: kind, key pair certificate and the two key blobs.
TEST(CertFileReader, EmptyPasswordOpensFilesWithNoPasswordAndWithTheEmptyString) {
    for (const auto& file : {PfxWithoutPassword(), ReadFixture("user-empty.pfx")}) {
        std::vector<std::uint8_t> stream;
        ASSERT_EQ(ReadStream(file, "", &stream), CKR_OK);
        const auto records = SplitRecords(stream);
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[1].value, ReadFixture("user.der"));
    }
    std::vector<std::uint8_t> stream;
    // A real password on the password-less file is reported as incorrect.
    EXPECT_EQ(ReadStream(PfxWithoutPassword(), "secret", &stream), CKR_PIN_INCORRECT);
}

// An EC key pair makes the parse fail, yet the reader keeps the certificate, the key type and the
// private key as PKCS#8 DER for the caller to inspect.
TEST(CertFileReader, KeepsAnEcKeyPairAsideAndFails) {
    const auto pfx = ReadFixture("ec.pfx");
    CertFileReader reader;
    EXPECT_EQ(reader.Parse(pfx.data(), pfx.size(), "secret", 6), CKR_FUNCTION_FAILED);
    const UnsupportedKeyPair* pair = reader.unsupported_key_pair();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->certificate, ReadFixture("ec.der"));
    EXPECT_EQ(pair->key_type, EVP_PKEY_EC);

    // The kept key is the certificate's private key.
    const unsigned char* p = pair->private_key_pkcs8.data();
    Pkcs8Ptr p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pair->private_key_pkcs8.size())));
    ASSERT_TRUE(p8);
    EvpPkeyPtr key(EVP_PKCS82PKEY(p8.get()));
    X509Ptr cert = DecodeCertificate(pair->certificate.data(), pair->certificate.size());
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    // A later successful parse of another file clears the kept pair.
    const auto der = ReadFixture("user.der");
    ASSERT_EQ(reader.Parse(der.data(), der.size(), nullptr, 0), CKR_OK);
    EXPECT_EQ(reader.unsupported_key_pair(), nullptr);
}

}  // namespace
}  // namespace tarnel
