// The import workflow through the scripted user interface against the fake key-container module:
// every message of the decision sequence, the provider path and the key-object path, what is
// left on the token after each failure, and bad input files.
#include "cert/import_workflow.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>
#include <optional>

#include "cert/cert_importer.h"
#include "cert/cert_inspection.h"
#include "cert/personal_store.h"
#include "tests/cert/cert_test_host.h"
#include "tests/cert/fake_csp_control.h"
#include "tests/cert/fixture_files.h"

namespace tarnel::test {
namespace {

// Drives ImportCertificate through CertTestHost's scripted dialog and message recorder against the
// fake module, whose control functions are looked up from the loaded library and bundled in Fake.
// Each test runs SetUp first: it isolates XDG_DATA_HOME in a temporary directory, loads the fake
// module on slot 1 and resets the fake's state. Choose then fills the dialog before the workflow
// runs. The parameterised DecisionTable covers refusals and failures. Each row picks the provider
// or key-object path, seeds the token, scripts Yes/No answers, and lists the expected message
// boxes, final wait text and the objects that remain. The other tests cover certificate templates,
// source kinds, the personal store and bad files. The constants are exact texts compared by string
// equality.
const char kSuccess[] = "ImportingSuccess!";
const char kFailed[] = "ImportingFailed!";
const char kNotEnoughMemory[] = "Not enough memory to store certificate";
const char kNotRecognized[] = "Certificates File Format is not recognized or supported";

// Resolves the fake module's control functions by name from the host's loaded library; a name that
// cannot be resolved leaves a null pointer.
struct Fake {
    explicit Fake(const CertTestHost& host)
        : reset(host.Symbol<FakeCspResetFn>("FakeCsp_Reset")),
          set(host.Symbol<FakeCspSetFn>("FakeCsp_Set")),
          calls(host.Symbol<FakeCspCallsFn>("FakeCsp_Calls")),
          count(host.Symbol<FakeCspCountFn>("FakeCsp_Count")),
          add_key(host.Symbol<FakeCspAddKeyFn>("FakeCsp_AddKey")) {}
    FakeCspResetFn reset;
    FakeCspSetFn set;
    FakeCspCallsFn calls;
    FakeCspCountFn count;
    FakeCspAddKeyFn add_key;
};

// Objects of a class on the token.
std::vector<CK_OBJECT_HANDLE> Find(CertTestHost& host, CK_OBJECT_CLASS cls) {
    CK_FUNCTION_LIST* f = host.functions();
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    std::vector<CK_OBJECT_HANDLE> out;
    if (f->C_FindObjectsInit(host.session(), &t, 1) != CKR_OK) return out;
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 0;
    while (f->C_FindObjects(host.session(), &h, 1, &n) == CKR_OK && n == 1) out.push_back(h);
    f->C_FindObjectsFinal(host.session());
    return out;
}

// ASSERT_EQ inside a void helper records a fatal failure but returns only from this helper, not
// from the calling test. The new handle is discarded.
void CreateObject(CertTestHost& host, std::vector<CK_ATTRIBUTE> t) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(host.functions()->C_CreateObject(host.session(), t.data(), t.size(), &h), CKR_OK);
}

// Two-call pattern: the first call with a null buffer reports the modulus length in n, and the
// second fills a buffer of that size.
std::vector<std::uint8_t> Modulus(const std::vector<std::uint8_t>& der) {
    std::size_t n = 0;
    GetRsaModulus(der.data(), der.size(), nullptr, &n);
    std::vector<std::uint8_t> m(n);
    GetRsaModulus(der.data(), der.size(), m.data(), &n);
    return m;
}

class ImportWorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Set before the host is created, so the workflow sees the temporary directory from the
        // first call on.
        qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
        // This host is opened without a PIN, unlike the interop tests.
        host_ = std::make_unique<CertTestHost>(FAKE_CSP_MODULE, 1);
        ASSERT_TRUE(host_->ok());
        fake_ = std::make_unique<Fake>(*host_);
        ASSERT_TRUE(fake_->reset && fake_->set && fake_->count && fake_->add_key);
        // Clears the fake's objects and counters, so counts such as count(nullptr) == 0 describe
        // only this test.
        fake_->reset();
    }

    // Points the scripted dialog at a fixture (or a file of the test folder).
    void Choose(const QString& path, const char* password, int mode = 0, const char* container = "",
                int key_spec = 1) {
        auto& d = host_->dialog;
        d.path = path;
        d.extension = QFileInfo(path).suffix().toLower();
        d.password = SecureBuffer(std::string_view(password));
        d.container_mode = mode;
        (mode == 1 ? d.existing_name : d.new_name) = QString::fromLatin1(container);
        d.key_spec = key_spec;
    }
    static QString FixturePath(const char* name) {
        return QString::fromLatin1(TARNEL_CERT_FIXTURES) + QLatin1Char('/') +
               QString::fromLatin1(name);
    }
    // EXPECT rather than ASSERT, so the test goes on. The QFile is destroyed on return, which
    // closes and flushes it before the path is used.
    QString WriteFile(const char* name, const QByteArray& bytes) {
        const QString path = dir_.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    QString LastWait() const {
        // An empty QString when no wait text was shown, which is what rows with an empty outcome
        // compare against.
        return host_->script.waits.isEmpty() ? QString() : host_->script.waits.last();
    }

    QTemporaryDir dir_;
    std::unique_ptr<CertTestHost> host_;
    std::unique_ptr<Fake> fake_;
};

// ---- every message of the decision sequence, in one table ----

struct DecisionRow {
    const char* name;
    // Copied to host_->provider: true takes the provider path, false writes the key pair as
    // PKCS#11 objects.
    bool provider;
    const char* fixture;
    const char* password;
    int mode;  // 0 new container, 1 existing
    const char* container;
    // Runs before the dialog is filled, to seed the fake token or set failure switches; nullptr
    // means nothing to seed.
    std::function<void(Fake&, CertTestHost&)> setup;
    // Consumed in order by the workflow's Yes/No questions, for example kIdNo to refuse the
    // replace question.
    std::deque<int> answers;
    QStringList messages;  // message boxes, in order
    QString outcome;       // the wait window's last text; empty when nothing was written
    // Runs last, to inspect what is left on the token; nullptr skips the inspection.
    std::function<void(Fake&, CertTestHost&)> check;
};

// Puts the user.der certificate on the token with only class, token flag and value, so a later
// import of user.pfx meets the duplicate check.
void PutCertificate(Fake&, CertTestHost& host) {
    auto der = ReadFixture("user.der");
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CreateObject(
        host,
        {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, der.data(), der.size()}});
}

// Seeds container A with a key of spec 1 and adds a public key object tagged "A" (two bytes with
// the zero) in the container attribute that the tests read back. It carries the modulus of
// user.der, so A already holds the key that user.pfx brings.
void PutSameKeyInA(Fake& fake, CertTestHost& host) {
    fake.add_key("A", 1);
    auto modulus = Modulus(ReadFixture("user.der"));
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_BBOOL yes = CK_TRUE;
    char name[] = "A";
    CreateObject(host, {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {0x804E4353UL, name, 2},
                        {CKA_MODULUS, modulus.data(), modulus.size()}});
}

void NothingWritten(Fake& fake, CertTestHost&) {
    // A null name counts objects across the whole fake token.
    EXPECT_EQ(fake.count(nullptr), 0u);
}

// The exact question text, including its CRLF, compared as a message box text.
const QString kReplace = QStringLiteral(
    "There exists certificate(s) and/or key(s) in the container. They would be replaced if the "
    "same usage is selected\r\nContinue?");

std::vector<DecisionRow> DecisionRows() {
    // In the rows below, a container seeded with add_key counts as 3 objects when nothing is
    // written and 4 once a certificate is attached. The setups use fake switches such as capacity,
    // write_protect, remove_after and fail_create_at to make the write fail at a chosen point.
    return {
        {"WrongPassword",
         true,
         "user.pfx",
         "wrong",
         0,
         "",
         nullptr,
         {},
         {"Error occured when decoding, maybe because of invalid password is used"},
         "",
         NothingWritten},
        {"UnknownFormat",
         true,
         "@unknown",
         "",
         0,
         "",
         nullptr,
         {},
         {kNotRecognized},
         "",
         NothingWritten},
        {"DuplicateCertificate",
         true,
         "user.pfx",
         "secret",
         0,
         "",
         PutCertificate,
         {},
         {"There exists same certificate in the token"},
         "",
         [](Fake& f, CertTestHost&) { EXPECT_EQ(f.count(nullptr), 1u); }},
        {"KeyLengthOutOfRange",
         true,
         "user.pfx",
         "secret",
         0,
         "",
         [](Fake& f, CertTestHost&) { f.set("rsa_max", 1024); },
         {},
         {"Token supports RSA key pairs is 512 bits - 1024 bits  only!"},
         "",
         NothingWritten},
        {"SameKeyInContainer",
         true,
         "user.pfx",
         "secret",
         1,
         "A",
         PutSameKeyInA,
         {},
         {"Same certificate or keyset found in this container.Please selecte another container "
          "or build a new one"},
         "",
         [](Fake& f, CertTestHost&) { EXPECT_EQ(f.count("A"), 4u); }},
        {"ReplaceAnsweredNo",
         true,
         "user.pfx",
         "secret",
         1,
         "A",
         [](Fake& f, CertTestHost&) { f.add_key("A", 1); },
         {kIdNo},
         {kReplace},
         "",
         [](Fake& f, CertTestHost&) {
             // Answering No writes nothing: the three seeded objects remain and the key import is
             // never called.
             EXPECT_EQ(f.count("A"), 3u);
             EXPECT_EQ(f.calls("CPImportKey"), 0u);
         }},
        {"ReplaceAnsweredYes",
         true,
         "user.pfx",
         "secret",
         1,
         "A",
         [](Fake& f, CertTestHost&) { f.add_key("A", 1); },
         {kIdYes},
         {kReplace},
         kSuccess,
         [](Fake& f, CertTestHost& h) {
             // The key of that spec was replaced, the certificate attached.
             EXPECT_EQ(f.count("A"), 4u);
             // Exactly one certificate object on the token, the one attached to the replaced key.
             ASSERT_EQ(Find(h, CKO_CERTIFICATE).size(), 1u);
         }},
        {"NewContainerNameInUseAnsweredYes",
         true,
         "user.pfx",
         "secret",
         0,
         "A",
         [](Fake& f, CertTestHost&) { f.add_key("A", 2); },
         {kIdYes},
         {kReplace},
         kSuccess,
         [](Fake& f, CertTestHost&) {
             // Written into the existing container (not created anew): both key specs remain.
             EXPECT_EQ(f.count("A"), 6u);
             // The seeded spec-2 key stays beside what this import wrote, giving six objects; the
             // fake counts two context acquisitions.
             EXPECT_EQ(f.calls("CPAcquireContext"), 2u);
         }},
        {"ContainerCannotBeOpened",
         true,
         "user.pfx",
         "secret",
         1,
         "Nowhere",
         nullptr,
         {},
         {},
         "Importing key pair failed",
         NothingWritten},
        {"WriteProtected",
         true,
         "user.pfx",
         "secret",
         0,
         "B",
         [](Fake& f, CertTestHost&) { f.set("write_protect", 1); },
         {},
         {},
         "Operation failed! The card is written-protected",
         NothingWritten},
        {"TokenFullAtCheck",
         true,
         "user.pfx",
         "secret",
         0,
         "B",
         [](Fake& f, CertTestHost&) { f.set("capacity", 200); },
         {},
         {},
         kNotEnoughMemory,
         NothingWritten},
        {"TokenFullMidWrite",
         true,
         "user.pfx",
         "secret",
         0,
         "B",
         // Room for the container and the key, not for the certificate after them.
         [](Fake& f, CertTestHost&) { f.set("capacity", ReadFixture("user.der").size() + 300); },
         {},
         {},
         kNotEnoughMemory,
         NothingWritten},
        {"ProviderOutOfMemoryAtCertificate",
         true,
         "user.pfx",
         "secret",
         0,
         "B",
         [](Fake& f, CertTestHost&) { f.set("set_key_error", 0x8009000EUL); },
         {},
         {},
         kNotEnoughMemory,
         [](Fake& f, CertTestHost&) {
             // The container this import created is gone again, with the key in it.
             EXPECT_EQ(f.count(nullptr), 0u);
             // The key was imported once before the failure at the certificate, and then removed
             // along with its new container, so the token is empty.
             EXPECT_EQ(f.calls("CPImportKey"), 1u);
         }},
        {"TokenRemovedDuringImport",
         true,
         "user.pfx",
         "secret",
         0,
         "B",
         [](Fake& f, CertTestHost&) { f.set("remove_after", 2); },
         {},
         {},
         "Importing certificate failed",
         [](Fake&, CertTestHost& h) { EXPECT_EQ(h.login_refreshes, 1); }},
        // The same decisions when the key pair goes to the token as PKCS#11 objects.
        {"ObjectsWriteProtected",
         false,
         "user.pfx",
         "secret",
         0,
         "B",
         [](Fake& f, CertTestHost&) { f.set("write_protect", 1); },
         {},
         {},
         "Operation failed! The card is written-protected",
         NothingWritten},
        {"ObjectsTokenFullAtCertificate",
         false,
         "user.pfx",
         "secret",
         0,
         "B",
         [](Fake& f, CertTestHost&) { f.set("fail_create_at", 3); },
         {},
         {},
         kNotEnoughMemory,
         NothingWritten},
        {"ObjectsTokenRemovedAfterPrivateKey",
         false,
         "user.pfx",
         "secret",
         0,
         "B",
         [](Fake& f, CertTestHost&) { f.set("remove_after", 2); },
         {},
         {},
         "Importing certificate failed",
         nullptr},
        {"ObjectsReplaceAnsweredNo",
         false,
         "user.pfx",
         "secret",
         1,
         "A",
         [](Fake& f, CertTestHost&) { f.add_key("A", 1); },
         {kIdNo},
         {kReplace},
         "",
         [](Fake& f, CertTestHost&) { EXPECT_EQ(f.count("A"), 3u); }},
        {"ObjectsReplaceAnsweredYes",
         false,
         "user.pfx",
         "secret",
         1,
         "A",
         [](Fake& f, CertTestHost&) { f.add_key("A", 1); },
         {kIdYes},
         {kReplace},
         kSuccess,
         [](Fake& f, CertTestHost& h) {
             // The old key pair of that spec is replaced by the new one and its certificate.
             EXPECT_EQ(f.count("A"), 4u);
             // Replacing leaves one private key, not the old one plus the new one.
             EXPECT_EQ(Find(h, CKO_PRIVATE_KEY).size(), 1u);
         }},
        {"ObjectsSameKeyInContainer",
         false,
         "user.pfx",
         "secret",
         1,
         "A",
         PutSameKeyInA,
         {},
         {"Same certificate or keyset found in this container.Please selecte another container "
          "or build a new one"},
         "",
         nullptr},
    };
}

// Prints only the row name when gtest reports a failing parameter; without it gtest would print
// the row's raw bytes, since the row has std::function members.
void PrintTo(const DecisionRow& row, std::ostream* os) {
    *os << row.name;
}

class DecisionTable : public ImportWorkflowTest,
                      public ::testing::WithParamInterface<DecisionRow> {};

TEST_P(DecisionTable, MessagesAndWhatIsLeft) {
    const DecisionRow& row = GetParam();
    // Set before setup runs, so the seeding and the import use the same path.
    host_->provider = row.provider;
    if (row.setup) row.setup(*fake_, *host_);
    QString path;
    // "@unknown" marks the row that needs a generated file instead of a fixture.
    if (std::string(row.fixture) == "@unknown") {
        // Starts like DER but its first inner tag is an OCTET STRING.
        path = WriteFile("unknown.cer", QByteArray("\x30\x03\x04\x01\x00", 5));
    } else {
        path = FixturePath(row.fixture);
    }
    Choose(path, row.password, row.mode, row.container);
    host_->script.answers = row.answers;

    // The return value is not checked here; the rows judge the run by messages, last wait text and
    // the token's contents.
    ImportCertificate(*host_);
    EXPECT_EQ(host_->script.texts(), row.messages);
    EXPECT_EQ(LastWait(), row.outcome);
    // A non-empty outcome means the write phase began. It shows the warning first, rebuilds once,
    // pauses 1600 ms in total and sets busy on, then off. Rows that stop earlier never rebuild.
    if (!row.outcome.isEmpty()) {
        EXPECT_EQ(host_->script.waits.first(), "Importing...DO NOT remove the token!");
        EXPECT_EQ(host_->rebuilds, 1);
        EXPECT_EQ(host_->paused_ms, 1600);
        EXPECT_EQ(host_->busy_changes, (std::vector<bool>{true, false}));
    } else {
        EXPECT_EQ(host_->rebuilds, 0);
    }
    if (row.check) row.check(*fake_, *host_);
}

// The row names become the test name suffixes, so each must be unique and usable in a test name.
INSTANTIATE_TEST_SUITE_P(Import, DecisionTable, ::testing::ValuesIn(DecisionRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- refusals before the dialog ----

TEST_F(ImportWorkflowTest, RefusesWithoutLoginOrToken) {
    // The checks run in order: login, then a selected token, then a readable one. Messages are
    // cleared between cases so texts() holds only the current call's box. Without login the dialog
    // is never shown.
    host_->logged_in = false;
    EXPECT_EQ(ImportCertificate(*host_), 0);
    EXPECT_EQ(host_->script.texts(), QStringList{"Please login"});
    EXPECT_FALSE(host_->seen_dialog);

    host_->script.messages.clear();
    host_->selection.present = false;
    EXPECT_EQ(ImportCertificate(*host_), 0);
    EXPECT_EQ(host_->script.texts(), QStringList{"Please select the token to use"});

    host_->script.messages.clear();
    host_->selection.present = true;
    host_->selection.readable = false;
    // An unreadable token returns 254 with the bare "Error" box, unlike the 0 returned by the
    // other refusals.
    EXPECT_EQ(ImportCertificate(*host_), 254);
    EXPECT_EQ(host_->script.texts(), QStringList{"Error"});
}

TEST_F(ImportWorkflowTest, DialogCancelAndOtherEnd) {
    host_->logged_in = true;
    // Cancel returns 0. A dialog result of 0, neither Cancel nor OK, returns -1 without any
    // message box.
    host_->dialog_result = kIdCancel;
    EXPECT_EQ(ImportCertificate(*host_), 0);
    host_->dialog_result = 0;
    EXPECT_EQ(ImportCertificate(*host_), -1);
    EXPECT_TRUE(host_->script.messages.isEmpty());
}

// ---- sources: chain with and without "All certificate(s)", PKCS#7, single certificate ----

TEST_F(ImportWorkflowTest, CaCertificatesOnlyWithAllCertificates) {
    // Each pass resets the fake and the wait texts, so the container name "Chain" can be reused
    // and the counters start at zero. Both passes import the key once; only the number of
    // certificates depends on all: 3 or 1.
    for (bool all : {false, true}) {
        fake_->reset();
        host_->script.waits.clear();
        Choose(FixturePath("user-chain.pfx"), "secret", 0, "Chain");
        host_->dialog.import_all_choice = all;
        EXPECT_EQ(ImportCertificate(*host_), 1);
        EXPECT_EQ(LastWait(), kSuccess);
        EXPECT_EQ(host_->import_all, all) << "the preference follows the dialog";
        EXPECT_EQ(Find(*host_, CKO_CERTIFICATE).size(), all ? 3u : 1u);
        EXPECT_EQ(fake_->calls("CPImportKey"), 1u);
    }
    // The key-pair certificate is registered in the personal store with its container.
    const auto entry = ReadPersonalStoreEntry(ReadFixture("user.der"));
    ASSERT_TRUE(entry);
    // The container path joins the reader name and the container name with backslashes.
    EXPECT_EQ(entry->container, QStringLiteral("\\\\.\\Fake Reader 0\\Chain"));
    EXPECT_EQ(entry->provider, QStringLiteral("TarnelCSP V1.0"));
    EXPECT_EQ(entry->key_spec, 1u);  // digitalSignature + keyEncipherment
}

// A byte attribute of an object; none when it cannot be read.
std::optional<std::string> Attribute(CertTestHost& host, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t) {
    CK_ATTRIBUTE a{t, nullptr, 0};
    if (host.functions()->C_GetAttributeValue(host.session(), h, &a, 1) != CKR_OK) return {};
    std::string v(a.ulValueLen, '\0');
    a.pValue = v.data();
    if (host.functions()->C_GetAttributeValue(host.session(), h, &a, 1) != CKR_OK) return {};
    return v;
}

TEST_F(ImportWorkflowTest, SingleCertificateTemplate) {
    // Identifier "<container><key spec>" and the container name, each with its zero byte.
    Choose(FixturePath("user.der"), "", 0, "ABC");
    ASSERT_EQ(ImportCertificate(*host_), 1);
    auto certs = Find(*host_, CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    // The container "ABC", the key spec 1 and a zero byte: 5 bytes.
    EXPECT_EQ(Attribute(*host_, certs[0], CKA_ID), std::string("ABC1\0", 5));
    EXPECT_EQ(Attribute(*host_, certs[0], 0x804E4353UL), std::string("ABC\0", 4));
    EXPECT_EQ(Attribute(*host_, certs[0], CKA_LABEL), "Alice's Issuing CA 2 ID");
    const auto der = ReadFixture("user.der");
    EXPECT_EQ(Attribute(*host_, certs[0], CKA_VALUE), std::string(der.begin(), der.end()));
    // The serial number as its whole DER INTEGER element.
    const auto serial = Attribute(*host_, certs[0], CKA_SERIAL_NUMBER);
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->substr(0, 3), std::string("\x02\x11\x00", 3));

    // That card system keeps single certificates with an empty container name.
    fake_->reset();
    // With the host's card_version set to this value, the container attribute of a single
    // certificate comes back empty, as the check below expects.
    host_->card_version = 0x30001;
    Choose(FixturePath("user.der"), "", 0, "ABC");
    ASSERT_EQ(ImportCertificate(*host_), 1);
    certs = Find(*host_, CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(Attribute(*host_, certs[0], 0x804E4353UL), std::string());
}

// Calls CertImporter directly, without the dialog. A single-certificate source whose certificate
// cannot be parsed and a source of kind none both return 4. An unbound importer and a zero session
// both return 5. The token stays empty in every case.
TEST_F(ImportWorkflowTest, WriteToTokenRefusesWhatItCannotDecode) {
    CertImporter importer;
    ASSERT_EQ(importer.BindLibrary(host_->library()), 0);
    EXPECT_TRUE(importer.has_provider());
    importer.source().source_kind = SourceKind::kSingleCertificate;
    importer.source().other_certificates = {{0x30, 0x03, 0x02, 0x01, 0x01}};
    EXPECT_EQ(importer.WriteToToken(1, host_->session(), 0, "X", 1, true, nullptr, 0, false), 4);
    importer.source().source_kind = SourceKind::kNone;
    EXPECT_EQ(importer.WriteToToken(1, host_->session(), 0, "X", 1, true, nullptr, 0, false), 4);
    // Not bound, or no slot or session: 5.
    CertImporter unbound;
    EXPECT_EQ(unbound.WriteToToken(1, host_->session(), 0, "X", 1, true, nullptr, 0, false), 5);
    EXPECT_EQ(importer.WriteToToken(1, 0, 0, "X", 1, true, nullptr, 0, false), 5);
    EXPECT_EQ(fake_->count(nullptr), 0u);
}

TEST_F(ImportWorkflowTest, Pkcs7RefusedWhenTheFileDoesNotFit) {
    // Capacity equal to the file's size alone is too small for the certificates plus what the
    // workflow stores with them. The call still returns 1 because the write phase was reached, and
    // it reports not enough memory with nothing left on the token.
    fake_->set("capacity", ReadFixture("chain.p7b").size());
    Choose(FixturePath("chain.p7b"), "");
    EXPECT_EQ(ImportCertificate(*host_), 1);
    EXPECT_EQ(LastWait(), kNotEnoughMemory);
    EXPECT_EQ(fake_->count(nullptr), 0u);
}

TEST_F(ImportWorkflowTest, SignatureOnlyCertificateIsRegisteredForSignature) {
    // A PFX whose certificate allows digital signature only, imported with key exchange chosen.
    EvpPkeyPtr key(EVP_RSA_gen(1024));
    ASSERT_TRUE(key);
    X509Ptr cert = MakeCertificate(key.get(), "Signer");
    ASSERT_TRUE(cert);
    X509_EXTENSION* usage =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature");
    X509_add_ext(cert.get(), usage, -1);
    X509_EXTENSION_free(usage);
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    // Password "secret" with OpenSSL's default algorithms and counts, selected by the zero
    // arguments.
    OpenSslPtr<PKCS12, PKCS12_free> p12(
        PKCS12_create("secret", nullptr, key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
    ASSERT_TRUE(p12);
    unsigned char* der = nullptr;
    // i2d_PKCS12 allocates der; it is freed with OPENSSL_free only after QByteArray has copied it.
    const int n = i2d_PKCS12(p12.get(), &der);
    ASSERT_GT(n, 0);
    const QString path = WriteFile("signer.pfx", QByteArray(reinterpret_cast<char*>(der), n));
    OPENSSL_free(der);

    Choose(path, "secret", 0, "Sig", /*key_spec=*/1);
    ASSERT_EQ(ImportCertificate(*host_), 1);
    EXPECT_EQ(LastWait(), kSuccess);
    const auto entry = ReadPersonalStoreEntry(Der(cert.get()));
    ASSERT_TRUE(entry);
    // The store entry gets spec 2, not the chosen 1, because the key usage allows signature only.
    EXPECT_EQ(entry->key_spec, 2u);
}

TEST_F(ImportWorkflowTest, Pkcs7AndSingleCertificate) {
    Choose(FixturePath("chain.p7b"), "");
    EXPECT_EQ(ImportCertificate(*host_), 1);
    EXPECT_EQ(LastWait(), kSuccess);
    const auto certs = Find(*host_, CKO_CERTIFICATE);
    // The three certificates of the PKCS#7 file.
    ASSERT_EQ(certs.size(), 3u);
    // Each in a container of its own, GUID-named, with another GUID as identifier.
    const QRegularExpression guid(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    for (CK_OBJECT_HANDLE h : certs) {
        const auto container = Attribute(*host_, h, 0x804E4353UL);
        const auto id = Attribute(*host_, h, CKA_ID);
        ASSERT_TRUE(container && id);
        // 37 bytes: 36 GUID characters plus the zero byte. c_str stops at that byte, so the regex
        // sees the 36 characters.
        ASSERT_EQ(container->size(), 37u);
        ASSERT_EQ(id->size(), 37u);
        EXPECT_TRUE(guid.match(QString::fromLatin1(container->c_str())).hasMatch());
        EXPECT_TRUE(guid.match(QString::fromLatin1(id->c_str())).hasMatch());
        EXPECT_NE(*container, *id);
    }

    // Already there: the duplicate check stops a second import of a member.
    host_->script.waits.clear();
    // root.der is one of the chain's certificates, so importing it again returns 0 with the
    // duplicate message.
    Choose(FixturePath("root.der"), "");
    EXPECT_EQ(ImportCertificate(*host_), 0);
    EXPECT_EQ(host_->script.texts(), QStringList{"There exists same certificate in the token"});
}

TEST_F(ImportWorkflowTest, PemBundleWritesEveryCertificateItHolds) {
    QByteArray bundle;
    for (const char* name : {"user.pem", "root.der"}) {
        QFile f(FixturePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        // A DER certificate starts with the SEQUENCE tag 0x30, which is the character '0'; such a
        // file is wrapped in PEM armour with its Base64 on one line.
        if (bytes.startsWith('0')) {  // DER: as PEM
            bytes = "-----BEGIN CERTIFICATE-----\n" + bytes.toBase64() +
                    "\n-----END CERTIFICATE-----\n";
        }
        bundle += bytes;
    }
    const QString path = WriteFile("bundle.pem", bundle);
    CertImporter reader;
    // Loads the same bundle directly to learn how many certificates the reader finds, then expects
    // the import to write exactly that many.
    ASSERT_EQ(reader.LoadCertificateFile(reinterpret_cast<const std::uint8_t*>(bundle.data()),
                                         bundle.size(), false, "", 0),
              0);
    Choose(path, "");
    EXPECT_EQ(ImportCertificate(*host_), 1);
    EXPECT_EQ(LastWait(), kSuccess);
    EXPECT_EQ(Find(*host_, CKO_CERTIFICATE).size(), reader.source().other_certificates.size());
}

TEST_F(ImportWorkflowTest, PersonalStoreReplacesAnExistingCopy) {
    const auto der = ReadFixture("user.der");
    KeyProviderInfo first;
    first.container = QStringLiteral("first");
    KeyProviderInfo second;
    second.container = QStringLiteral("second");
    second.key_spec = 2;
    // A second add of the same certificate replaces the first entry instead of adding another; the
    // later container and key spec win.
    ASSERT_TRUE(AddToPersonalStore(der, first));
    ASSERT_TRUE(AddToPersonalStore(der, second));
    EXPECT_EQ(PersonalStoreCertificates().size(), 1u);
    const auto entry = ReadPersonalStoreEntry(der);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->container, QStringLiteral("second"));
    EXPECT_EQ(entry->key_spec, 2u);
    // A DER value that is no certificate is refused.
    EXPECT_FALSE(AddToPersonalStore({0x30, 0x00}, first));
}

TEST_F(ImportWorkflowTest, SingleCertificateJoinsItsKeyPair) {
    // A key pair without certificate in container K: the certificate takes the key's CKA_ID.
    host_->provider = false;
    Choose(FixturePath("user.pfx"), "secret", 0, "K");
    ASSERT_EQ(ImportCertificate(*host_), 1);
    const auto certs = Find(*host_, CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    ASSERT_EQ(host_->functions()->C_DestroyObject(host_->session(), certs[0]), CKR_OK);

    host_->script.waits.clear();
    Choose(FixturePath("user.pem"), "", 1, "K");
    EXPECT_EQ(ImportCertificate(*host_), 1);
    EXPECT_EQ(LastWait(), kSuccess);
    // The expected pause total after the two imports.
    EXPECT_EQ(host_->paused_ms, 1600 + 2000);
    const auto now = Find(*host_, CKO_CERTIFICATE);
    ASSERT_EQ(now.size(), 1u);
    // A 16-byte buffer is enough for "K1" plus its zero byte; ulValueLen gives the real length of
    // 3.
    CK_BYTE id[16] = {};
    CK_ATTRIBUTE a{CKA_ID, id, sizeof id};
    ASSERT_EQ(host_->functions()->C_GetAttributeValue(host_->session(), now[0], &a, 1), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), a.ulValueLen), std::string("K1\0", 3));

    // The same certificate again into K: it would replace the existing one; No keeps it.
    host_->duplicates_allowed = true;
    host_->script.answers = {kIdNo};
    EXPECT_EQ(ImportCertificate(*host_), 0);
    ASSERT_EQ(host_->script.texts().size(), 1);
    EXPECT_EQ(host_->script.texts()[0],
              "the certificate to be imported will replace the existing certificate: Alice's "
              "Issuing CA 2 ID.\r\nContinue?");
    // Yes replaces it: still one certificate, a new object.
    host_->script.answers = {kIdYes};
    EXPECT_EQ(ImportCertificate(*host_), 1);
    const auto replaced = Find(*host_, CKO_CERTIFICATE);
    ASSERT_EQ(replaced.size(), 1u);
    // Yes destroys the old certificate and creates another, so the handle differs while the count
    // stays at one.
    EXPECT_NE(replaced[0], now[0]);
}

TEST_F(ImportWorkflowTest, SingleCertificateWithoutMatchingKeyPair) {
    // K holds a seeded key that is not the key of user.der, so the certificate has nothing to
    // join.
    fake_->add_key("K", 1);
    Choose(FixturePath("user.der"), "", 1, "K");
    EXPECT_EQ(ImportCertificate(*host_), 0);
    EXPECT_EQ(host_->script.texts(),
              QStringList{"No key pair matching the certificate is found in the container. "
                          "Please select another container or create a new container"});
}

TEST_F(ImportWorkflowTest, EcPfxGoesInAsKeyObjectsEvenWithProvider) {
    Choose(FixturePath("ec.pfx"), "secret", 0, "Ec");
    EXPECT_EQ(ImportCertificate(*host_), 1);
    EXPECT_EQ(LastWait(), kSuccess);
    // EC keys skip the provider's key import even though the provider path is on. They are written
    // as private and public key objects plus the certificate, which makes three objects in Ec.
    EXPECT_EQ(fake_->calls("CPImportKey"), 0u);
    EXPECT_EQ(Find(*host_, CKO_PRIVATE_KEY).size(), 1u);
    EXPECT_EQ(Find(*host_, CKO_PUBLIC_KEY).size(), 1u);
    EXPECT_EQ(fake_->count("Ec"), 3u);
}

TEST_F(ImportWorkflowTest, ListsContainersOfKeysOnly) {
    // The certificate from PutCertificate belongs to no seeded container, so only the two
    // containers with keys are offered; cancelling stops the workflow after the list is built.
    fake_->add_key("First", 1);
    fake_->add_key("Second", 2);
    PutCertificate(*fake_, *host_);
    host_->dialog_result = kIdCancel;
    ImportCertificate(*host_);
    EXPECT_EQ(host_->containers_offered, (QStringList{"First", "Second"}));
}

// ---- bad input ----

TEST_F(ImportWorkflowTest, BadFiles) {
    const auto pfx = ReadFixture("user-chain.pfx");
    QByteArray truncated(reinterpret_cast<const char*>(pfx.data()),
                         static_cast<int>(pfx.size() / 2));
    QByteArray bad_mac(reinterpret_cast<const char*>(pfx.data()), static_cast<int>(pfx.size()));
    // Flips one byte 30 bytes from the end, inside the PFX; the result is the decode error that a
    // wrong password also gives.
    bad_mac[bad_mac.size() - 30] = static_cast<char>(bad_mac[bad_mac.size() - 30] ^ 0x55);
    const QString big = dir_.filePath("big.pfx");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A sparse 100 MB file, refused as unrecognised.
        ASSERT_TRUE(f.resize(100ll * 1024 * 1024));  // sparse: 100 MB without writing them
    }
    struct Case {
        QString path;
        const char* password;
        QString message;
    } cases[] = {
        {WriteFile("empty.pfx", QByteArray()), "secret", kNotRecognized},
        {big, "secret", kNotRecognized},
        // Cut in half it is no PFX any more, and not a readable structure of another kind.
        {WriteFile("truncated.pfx", truncated), "secret", "Error"},
        {WriteFile("badmac.pfx", bad_mac), "secret",
         "Error occured when decoding, maybe because of invalid password is used"},
        {dir_.filePath("vanished.pfx"), "secret", "Error"},
    };
    for (const Case& c : cases) {
        host_->script.messages.clear();
        Choose(c.path, c.password);
        // Every case returns 0 with exactly one message, and nothing is written to the token.
        EXPECT_EQ(ImportCertificate(*host_), 0) << c.path.toStdString();
        EXPECT_EQ(host_->script.texts(), QStringList{c.message}) << c.path.toStdString();
    }
    EXPECT_EQ(fake_->count(nullptr), 0u);
}

TEST_F(ImportWorkflowTest, ContainerNamesThatCannotBeUsed) {
    // A backslash would split the container path; 260 characters do not fit it.
    for (const char* name : {"a\\b", "x"}) {
        host_->script.messages.clear();
        Choose(FixturePath("user.pfx"), "secret", 0,
               std::string(name) == "x" ? std::string(260, 'x').c_str() : name);
        EXPECT_EQ(ImportCertificate(*host_), 0);
        // Both names are refused with the bare "Error" box before anything is written.
        EXPECT_EQ(host_->script.texts(), QStringList{"Error"});
    }
    EXPECT_EQ(fake_->count(nullptr), 0u);
}

}  // namespace
}  // namespace tarnel::test
