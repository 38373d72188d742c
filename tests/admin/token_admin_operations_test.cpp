// Renaming, deletion and initialization against the software token, answered by a script: one
// table per operation for the branches, then the cases that need a fixture of their own (a module
// whose C_DestroyObject fails part-way, the initialization record as the token receives it).
#include "admin/token_admin_operations.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <cstring>
#include <set>

#include "tests/admin/token_admin_fixture.h"
#include "token/vendor_calls.h"

namespace tarnel::testing {
namespace {

const QString kCaption = "Tarnel PKI Manager";
// Expected after one wrong PIN when the token allows 4 user tries (4 − 1 = 3 left). kLastChance is
// the same case with 2 tries (2 − 1 = 1 left).
const QString kThreeChances =
    "Incorrect user PIN\r\nYou now have 3 Chances\r\nIf user PIN is still incorrect, user will be "
    "locked";
const QString kLastChance =
    "Incorrect user PIN\r\nNow it's the last chance to try\r\nIf user PIN is still incorrect, "
    "user will be locked";

class TokenAdmin : public SoftTokenAdminTest {
protected:
    // A skipped or already failed base setup leaves no software token to load, so Reload is not
    // attempted.
    void SetUp() override {
        SoftTokenAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Reload();
    }
    void TearDown() override {
        // The host holds references to the module and the monitor, so it is destroyed before the
        // base class tears them down.
        host.reset();
        SoftTokenAdminTest::TearDown();
    }
    // A fresh slot table and host: changes made by tarnel-softtoken take effect.
    void Reload() {
        // The host refers to the monitor, so it goes first. The monitor is replaced before a new
        // host is built over it.
        host.reset();
        monitor_.reset();
        monitor_ = std::make_unique<SlotMonitor>(module_, nullptr);
        // ASSERT in a void function only returns from Reload. A failed enumeration leaves `host`
        // null and marks the test as failed.
        ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
        host = std::make_unique<AdminHost>(module_, *monitor_, ui);
    }
    void Set(const QStringList& args) {
        // The control tool is told to change the token with this serial; the reload makes the
        // monitor and the tree see the result.
        Control(QStringList{"set", QString::fromStdString(serial_)} + args);
        Reload();
    }
    QString TokenLabel() {
        CK_TOKEN_INFO info{};
        // The label field is read whole, all 32 bytes with trailing blanks, so it can be compared
        // with Field().
        EXPECT_EQ(module_.functions->C_GetTokenInfo(kSlot, &info), CKR_OK);
        return QString::fromUtf8(reinterpret_cast<const char*>(info.label), 32);
    }
    // Labels of every token object (the user logged in), sorted.
    QStringList ObjectLabels() {
        // A fresh read-write session is used. The login result is ignored, so an application that
        // is already logged in still lists private objects.
        CK_FUNCTION_LIST* f = module_.functions;
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(
            f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
        (void)LoginWithPin(f, s, CKU_USER, kUserPin);
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}};
        EXPECT_EQ(f->C_FindObjectsInit(s, t, 1), CKR_OK);
        // A single C_FindObjects call fetches at most 256 handles, which is enough for the 142
        // objects of the largest test.
        CK_OBJECT_HANDLE h[256];
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(s, h, 256, &n), CKR_OK);
        f->C_FindObjectsFinal(s);
        QStringList labels;
        for (CK_ULONG i = 0; i < n; ++i) {
            // One byte of the buffer is kept back, so the label stays zero-terminated whatever
            // length the token returns.
            char label[128] = {};
            CK_OBJECT_CLASS cls = 0;
            CK_ATTRIBUTE a[] = {{CKA_LABEL, label, sizeof(label) - 1},
                                {CKA_CLASS, &cls, sizeof(cls)}};
            f->C_GetAttributeValue(s, h[i], a, 2);
            // The class is printed in hex before the label; under PKCS#11 a data object gives
            // "0:Demo data" and a certificate "1:…".
            labels << QStringLiteral("%1:%2").arg(cls, 0, 16).arg(QString::fromUtf8(label));
        }
        f->C_CloseSession(s);
        labels.sort();
        return labels;
    }

    // The host is given this interface by reference in Reload, so scripted PINs, answers and
    // recorded messages all go through it.
    ActingUserInterface ui;
    std::unique_ptr<AdminHost> host;
};

// ---------------------------------------------------------------------------------------------
// Renaming

enum class RenameSetup {
    kNone,
    kNoSelection,
    kUnreadable,
    kRemoveInDialog,
    kWriteProtected,
    kUserTries4,
    kUserTries2
};

// `result` is RenameToken's return value, and `messages` lists the texts of every message shown,
// in order. An empty `label_after` skips the label check, which the removed-token case needs.
struct RenameCase {
    const char* name;
    RenameSetup setup;
    bool login_required;
    const char* pin;  // answer of the login dialog (nullptr: cancelled)
    int dialog_result;
    QString new_name;
    int result;
    QStringList messages;
    QString label_after;  // the 32-byte field, blanks included
};

// The UTF-8 bytes are padded with blanks to 32 and decoded again, e.g. "Office Key" is 10 bytes
// plus 22 blanks.
QString Field(const QByteArray& utf8) {
    QByteArray padded = utf8;
    padded.append(32 - padded.size(), ' ');
    return QString::fromUtf8(padded);
}

// The software token's label before any test changes it.
const QString kDemoLabel = Field("TARNEL MERIDIAN");
// 16 characters of 2 bytes each fill the 32-byte field exactly, leaving no blanks.
const QString kEAcute16 = QString(16, QChar(0xE9));

// The UTF-8 cases check the cut. 17 two-byte characters need 34 bytes, so the seventeenth is
// dropped whole and kEAcute16 remains. 31 'a' plus a 3-byte character need 34 bytes, so the
// character is dropped and one blank pads the field. SameName returns 0 without a message, and a
// dialog result other than kIdOk or kIdCancel comes back as the result, here -1.
const RenameCase kRenameCases[] = {
    {"NoSelection",
     RenameSetup::kNoSelection,
     false,
     nullptr,
     kIdOk,
     "X",
     0,
     {"Please select the token to use"},
     kDemoLabel},
    {"UnreadableItem",
     RenameSetup::kUnreadable,
     false,
     nullptr,
     kIdOk,
     "X",
     0,
     {"Changind token name Error"},
     kDemoLabel},
    {"Cancelled", RenameSetup::kNone, false, nullptr, kIdCancel, "X", 0, {}, kDemoLabel},
    {"DialogEndedOtherwise", RenameSetup::kNone, false, nullptr, -1, "X", -1, {}, kDemoLabel},
    {"SameName", RenameSetup::kNone, false, nullptr, kIdOk, "TARNEL MERIDIAN", 0, {}, kDemoLabel},
    {"Ascii", RenameSetup::kNone, false, nullptr, kIdOk, "Office Key", 1, {}, Field("Office Key")},
    {"ThirtyTwoBytesOfTwoByteCharacters",
     RenameSetup::kNone,
     false,
     nullptr,
     kIdOk,
     kEAcute16,
     1,
     {},
     kEAcute16},
    {"ThirtyThreeBytesCutAtACharacter",
     RenameSetup::kNone,
     false,
     nullptr,
     kIdOk,
     QString(17, QChar(0xE9)),
     1,
     {},
     kEAcute16},
    {"ThreeByteCharacterAtTheEdge",
     RenameSetup::kNone,
     false,
     nullptr,
     kIdOk,
     QString(31, 'a') + QChar(0x20AC),
     1,
     {},
     Field(QByteArray(31, 'a'))},
    {"TokenRemovedInDialog",
     RenameSetup::kRemoveInDialog,
     false,
     nullptr,
     kIdOk,
     "X",
     0,
     {"The token has been removed"},
     QString()},
    {"TokenIgnoresTheCall",
     RenameSetup::kWriteProtected,
     false,
     nullptr,
     kIdOk,
     "X",
     0,
     {"Changind token name Failed"},
     kDemoLabel},
    {"LoginFirstRightPin",
     RenameSetup::kNone,
     true,
     kUserPin,
     kIdOk,
     "Checked",
     1,
     {},
     Field("Checked")},
    {"LoginFirstCancelled", RenameSetup::kNone, true, nullptr, kIdOk, "Checked", 0, {}, kDemoLabel},
    {"LoginFirstWrongPinThreeLeft",
     RenameSetup::kUserTries4,
     true,
     "999999",
     kIdOk,
     "Checked",
     0,
     {kThreeChances},
     kDemoLabel},
    {"LoginFirstWrongPinOneLeft",
     RenameSetup::kUserTries2,
     true,
     "999999",
     kIdOk,
     "Checked",
     0,
     {kLastChance},
     kDemoLabel},
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const RenameCase& c, std::ostream* os) {
    *os << c.name;
}

class Rename : public TokenAdmin, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(Rename, Branch) {
    const RenameCase& c = GetParam();
    // These setups change the token through the control tool, and Set reloads the host, so they
    // must come before Select.
    switch (c.setup) {
        case RenameSetup::kWriteProtected:
            Set({"--write-protect"});
            break;
        case RenameSetup::kUserTries4:
            Set({"--user-tries", "4"});
            break;
        case RenameSetup::kUserTries2:
            Set({"--user-tries", "2"});
            break;
        default:
            break;
    }
    ASSERT_NE(host->Select(QString()), nullptr);
    // The overrides are applied after Select, so a real item stays selected while the operation
    // sees no token or an unreadable one.
    if (c.setup == RenameSetup::kNoSelection) host->selection_override = SelectedToken{};
    if (c.setup == RenameSetup::kUnreadable)
        host->selection_override = SelectedToken{SelectedToken::State::kUnreadable, 0, {}};
    // The token is removed while the rename dialog is open, so the operation must notice the
    // removal after the dialog returns.
    if (c.setup == RenameSetup::kRemoveInDialog)
        host->during_dialog = [this] { Control({"remove", "1"}); };
    host->settings.loginBeforeRename = c.login_required;
    // Offered starts false and the login dialog answers true. The flag therefore shows whether the
    // dialog's choice was carried over.
    host->settings.softKeyboardOffered = false;
    host->soft_keyboard_answer = true;
    if (c.pin) ui.pins.push_back({c.pin});
    host->name_result = c.dialog_result;
    host->new_name = c.new_name;

    EXPECT_EQ(RenameToken(*host), c.result);
    EXPECT_EQ(ui.texts(), c.messages);
    for (const auto& m : ui.messages) EXPECT_EQ(m.caption, kCaption);
    // A removed token has no label to read, so those cases leave `label_after` empty.
    if (!c.label_after.isEmpty()) {
        EXPECT_EQ(TokenLabel(), c.label_after);
    }
    if (c.result == 1) {
        // The tree shows the label read back, without its padding.
        QStandardItem* token = host->tree().FindTokenItem(kSlot);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(token->text(), c.label_after.trimmed());
    }
    if (c.login_required) {
        ASSERT_EQ(host->login_prompts.size(), 1u);
        EXPECT_EQ(host->login_prompts.front(), "Please login the token first");
        // The check leaves the token as it found it: logged out.
        EXPECT_EQ(monitor_->FindEntry(kSlot)->logged_in.load(), 0u);
        EXPECT_EQ(CheckPin(CKU_USER, kUserPin) == CKR_OK, true);
        // The soft-keyboard choice of the login dialog carries over, once it was confirmed.
        EXPECT_EQ(host->settings.softKeyboardOffered, c.pin != nullptr);
    }
    // Only plain cases in which the dialog was answered with OK reach the dialog without a login
    // step, so the request is checked there.
    if (c.dialog_result == kIdOk && c.setup == RenameSetup::kNone && !c.login_required) {
        ASSERT_EQ(host->rename_requests.size(), 1u);
        EXPECT_EQ(host->rename_requests.front().prompt, "Change name of TARNEL MERIDIAN");
        EXPECT_EQ(host->rename_requests.front().max_length, 32);
    }
}

INSTANTIATE_TEST_SUITE_P(TokenAdmin, Rename, ::testing::ValuesIn(kRenameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenLabelField, NeverCutsACharacterInHalf) {
    // An empty name gives 32 blanks, and "Meridian" (8 bytes) is followed by 24 blanks.
    EXPECT_EQ(PaddedTokenLabel(""), QByteArray(32, ' '));
    EXPECT_EQ(PaddedTokenLabel("Meridian"), QByteArray("Meridian") + QByteArray(24, ' '));
    // 10 three-byte characters and 3 bytes of room: the eleventh does not fit, blanks do.
    const QString euros(11, QChar(0x20AC));
    const QByteArray field = PaddedTokenLabel(QStringLiteral("ab") + euros);
    EXPECT_EQ(field.size(), 32);
    EXPECT_EQ(QString::fromUtf8(field).trimmed(),
              QStringLiteral("ab") + QString(10, QChar(0x20AC)));
    // A four-byte character (two UTF-16 units) is kept whole or left out whole.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x94\x91");
    // 31 bytes plus a 4-byte character make 35, more than 32, so the character is left out and
    // only the 31 'x' remain.
    EXPECT_EQ(Utf8Prefix(QString(31, 'x') + emoji, 32), QByteArray(31, 'x'));
    // 28 + 4 = 32 bytes fit exactly, so the character is kept.
    EXPECT_EQ(Utf8Prefix(QString(28, 'x') + emoji, 32), (QString(28, 'x') + emoji).toUtf8());
}

// ---------------------------------------------------------------------------------------------
// Deletion

enum class DeleteSetup { kNone, kNotLoggedIn, kWriteProtected, kUserTries4, kRemoveAfterYes };

// `answers` are the scripted replies to the questions, in order. `removed` holding "*" means every
// object must be gone. `last_wait` is the text of the last wait window.
struct DeleteCase {
    const char* name;
    bool container_layout;
    DeleteSetup setup;
    QString select;  // tree line "<kind> <text>"
    bool login_required;
    const char* pin;
    std::vector<int> answers;
    int result;
    QStringList messages;
    QString last_wait;      // empty: no wait window
    QStringList removed;    // "class:label" of the objects that must be gone; all others stay
    QStringList tree_gone;  // tree lines that must be gone afterwards (others may stay)
};

// The certificate, public key and private key labelled Alice Example (PKCS#11 classes 1, 2 and 3).
const QStringList kAlice = {"1:Alice Example", "2:Alice Example", "3:Alice Example"};
const QString kContinue = "\r\nContinue?";
const QString kOneObject = "Delete the selected 1 object(s)" + kContinue;
const QString kContainerQuestion =
    "Delete selected container and data within.\r\nAll certificates and keys in the container "
    "would not be available any more" +
    kContinue;
const QString kAllQuestion =
    "Delete date within selected token.\r\nAll containers, certificates and keys in the token "
    "would not be available any more" +
    kContinue;
const QString kComplete = "Deleting Complete!";

// "none" leaves nothing selected, and "0 Token List" is the root, whose kind is 0. In the
// write-protected case the result is 1 while nothing is removed and the last wait text reports the
// protection. The wrong-PIN case has no answers, since it fails at the login before any question
// is asked. NotLoggedIn gets the question first and only then the login message.
const DeleteCase kDeleteCases[] = {
    // The root belongs to no token.
    {"RootSelected",
     false,
     DeleteSetup::kNone,
     "0 Token List",
     false,
     nullptr,
     {},
     0,
     {"Please select the token to use"},
     {},
     {},
     {}},
    {"NothingSelected",
     false,
     DeleteSetup::kNone,
     "none",
     false,
     nullptr,
     {},
     0,
     {"Error"},
     {},
     {},
     {}},
    {"OneDataObject",
     false,
     DeleteSetup::kNone,
     "6 Demo data",
     false,
     nullptr,
     {kIdYes},
     1,
     {kOneObject},
     kComplete,
     {"0:Demo data"},
     {"6 Demo data", "9 Data"}},
    {"AnsweredNo",
     false,
     DeleteSetup::kNone,
     "6 Demo data",
     false,
     nullptr,
     {kIdNo},
     0,
     {kOneObject},
     {},
     {},
     {}},
    {"QuestionEndedOtherwise",
     false,
     DeleteSetup::kNone,
     "6 Demo data",
     false,
     nullptr,
     {kIdOk},
     -1,
     {kOneObject},
     {},
     {},
     {}},
    {"NotLoggedIn",
     false,
     DeleteSetup::kNotLoggedIn,
     "2 TARNEL MERIDIAN",
     false,
     nullptr,
     {kIdYes},
     0,
     {kAllQuestion, "Please login"},
     {},
     {},
     {}},
    {"CertificateWithItsKeys",
     false,
     DeleteSetup::kNone,
     "5 Alice Example's Tarnel Demo Root CA ID",
     false,
     nullptr,
     {kIdYes},
     1,
     {"Delete the selected 3 object(s)" + kContinue},
     kComplete,
     kAlice,
     {"5 Alice Example's Tarnel Demo Root CA ID"}},
    {"Container",
     true,
     DeleteSetup::kNone,
     "9 Alice Key Exchange",
     false,
     nullptr,
     {kIdYes},
     1,
     {kContainerQuestion},
     kComplete,
     kAlice + QStringList{"8043544e:Alice Key Exchange"},
     {"9 Alice Key Exchange"}},
    {"ObjectsWithoutContainer",
     true,
     DeleteSetup::kNone,
     "9 -",
     false,
     nullptr,
     {kIdYes},
     1,
     {kContainerQuestion},
     kComplete,
     {"1:Tarnel Demo Root CA", "1:Bob Expiring Soon", "1:Carol Expired"},
     {"9 -"}},
    {"KeyPairNodeOfAContainer",
     true,
     DeleteSetup::kNone,
     "5 Signature(Signature/Validation only)",
     false,
     nullptr,
     {kIdYes},
     1,
     {"Delete the selected 3 object(s)" + kContinue},
     kComplete,
     {"1:Alice Example (signing)", "2:Alice Example (signing)", "3:Alice Example (signing)"},
     {"5 Signature(Signature/Validation only)"}},
    {"AllData",
     true,
     DeleteSetup::kNone,
     "2 TARNEL MERIDIAN",
     false,
     nullptr,
     {kIdYes},
     1,
     {kAllQuestion},
     kComplete,
     {"*"},
     {"9 Alice Key Exchange", "9 Alice Signature", "9 -"}},
    {"WriteProtected",
     false,
     DeleteSetup::kWriteProtected,
     "6 Demo data",
     false,
     nullptr,
     {kIdYes},
     1,
     {kOneObject},
     "Deleting Operation failed! The card is written-protected",
     {},
     {}},
    {"TokenRemovedAfterYes",
     false,
     DeleteSetup::kRemoveAfterYes,
     "6 Demo data",
     false,
     nullptr,
     {kIdYes},
     0,
     {kOneObject, "Token is removed.Please insert"},
     {},
     {},
     {}},
    {"LoginFirstWrongPin",
     false,
     DeleteSetup::kUserTries4,
     "6 Demo data",
     true,
     "999999",
     {},
     0,
     {kThreeChances},
     {},
     {},
     {}},
    {"LoginFirstRightPin",
     false,
     DeleteSetup::kNotLoggedIn,
     "6 Demo data",
     true,
     kUserPin,
     {kIdYes},
     1,
     {kOneObject},
     kComplete,
     {"0:Demo data"},
     {"6 Demo data"}},
};

void PrintTo(const DeleteCase& c, std::ostream* os) {
    *os << c.name;
}

class Delete : public TokenAdmin, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(Delete, Branch) {
    const DeleteCase& c = GetParam();
    // The token is reconfigured and the host rebuilt before the object list is taken, so `before`
    // describes the token as the test runs it.
    if (c.setup == DeleteSetup::kWriteProtected) Set({"--write-protect"});
    if (c.setup == DeleteSetup::kUserTries4) Set({"--user-tries", "4"});
    const QStringList before = ObjectLabels();
    // The software token starts with 12 token objects; the removal checks below are computed from
    // this list.
    ASSERT_EQ(before.size(), 12);
    // The tree lists a token's objects only after login (or with enum_before_login).
    host->settings.enumerateBeforeLogin = true;
    if (c.setup != DeleteSetup::kNotLoggedIn && c.setup != DeleteSetup::kUserTries4) {
        // Every case except the two that need a logged-out token starts logged in as the user.
        PreLogin(CKU_USER, kUserPin);
    }
    // displaySimple is true for the container layout, where containers ("9 …" items) group the
    // objects.
    host->settings.displaySimple = c.container_layout;
    host->settings.loginBeforeDelete = c.login_required;
    if (c.select != "none") {
        ASSERT_NE(host->Select(c.select), nullptr) << c.select.toStdString();
    }
    if (c.setup == DeleteSetup::kRemoveAfterYes)
        ui.during_message[0] = [this] { Control({"remove", "1"}); };
    if (c.pin) ui.pins.push_back({c.pin});
    ui.answers.assign(c.answers.begin(), c.answers.end());

    EXPECT_EQ(DeleteSelection(*host), c.result);
    EXPECT_EQ(ui.texts(), c.messages);
    if (c.last_wait.isEmpty()) {
        // Without a wait window there must also be no busy changes, so slot events were never held
        // back.
        EXPECT_TRUE(ui.waits.isEmpty()) << ui.waits.join('|').toStdString();
        EXPECT_TRUE(host->busy_changes.empty());
    } else {
        ASSERT_GE(ui.waits.size(), 2);
        EXPECT_EQ(ui.waits.front(), "Deleting...");
        EXPECT_EQ(ui.waits.back(), c.last_wait);
        // Slot events are held back while the token is being changed, then released.
        ASSERT_FALSE(host->busy_changes.empty());
        EXPECT_TRUE(host->busy_changes.front());
        EXPECT_FALSE(host->busy_changes.back());
    }
    // The removed token can no longer be read, so the object and tree checks are skipped.
    if (c.setup == DeleteSetup::kRemoveAfterYes) return;
    QStringList expected;
    if (!c.removed.contains("*")) {
        for (const QString& o : before)
            if (!c.removed.contains(o)) expected << o;
    }
    EXPECT_EQ(ObjectLabels(), expected);
    const QStringList lines = host->Lines();
    for (const QString& gone : c.tree_gone) {
        // Describe indents its lines by depth, so each line is trimmed before comparing.
        for (const QString& line : lines) EXPECT_NE(line.trimmed(), gone);
    }
    // When nothing was deleted, the selected item must still be in the rebuilt tree. The root and
    // "none" have no item to look for.
    if (c.removed.isEmpty() && c.select != "none" && c.select != "0 Token List") {
        bool kept = false;
        for (const QString& line : lines) kept = kept || line.trimmed() == c.select;
        EXPECT_TRUE(kept) << "the item of an object that was not deleted left the tree";
    }
    if (c.login_required && c.result == 1) {
        // A required login stays after the deletion.
        EXPECT_NE(monitor_->FindEntry(kSlot)->logged_in.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(TokenAdmin, Delete, ::testing::ValuesIn(kDeleteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A module whose C_DestroyObject fails for the object of its third call, then and every time after
// (the object stays); every other call goes to the software token.
CK_FUNCTION_LIST* g_destroy_real = nullptr;
int g_destroy_calls = 0;
CK_OBJECT_HANDLE g_stuck = CK_INVALID_HANDLE;
// The call counter counts every destroy call. The third call's handle is remembered, and that
// handle then fails on every later call while other handles reach the software token. A group of 5
// thus ends with 2 deleted and 3 not, and a 12-object deletion that tries all of them leaves only
// the stuck one.
CK_RV FailingThirdDestroy(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    if (++g_destroy_calls == 3) g_stuck = object;
    if (object == g_stuck) return CKR_DEVICE_ERROR;
    return g_destroy_real->C_DestroyObject(session, object);
}

class DeleteFaults : public TokenAdmin {
protected:
    // The globals are reset on each install, so counting starts at the first destroy call made
    // after this point.
    void InstallFault() {
        g_destroy_real = module_.functions;
        g_destroy_calls = 0;
        g_stuck = CK_INVALID_HANDLE;
        faulty_ = *module_.functions;
        faulty_.C_DestroyObject = &FailingThirdDestroy;
        module_.functions = &faulty_;
    }
    void TearDown() override {
        // faulty_ dies with the fixture, so the module must point back at the real list before the
        // base teardown uses it.
        if (module_.functions == &faulty_) module_.functions = g_destroy_real;
        TokenAdmin::TearDown();
    }
    // The monitor's session for the slot is used, so the slot must already be logged in (PreLogin)
    // before objects are added.
    void AddDataObject(const char* label) {
        CK_SESSION_HANDLE s = monitor_->FindEntry(kSlot)->session.load();
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                            {CKA_VALUE, const_cast<char*>("x"), 1}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(module_.functions->C_CreateObject(s, t, 4, &h), CKR_OK);
    }
    CK_FUNCTION_LIST faulty_{};
};

TEST_F(DeleteFaults, GroupOfFiveStopsAtTheThirdAndKeepsTheRest) {
    PreLogin(CKU_USER, kUserPin);
    // "Demo data" plus f1..f4 makes the five members of the Data group.
    for (const char* label : {"f1", "f2", "f3", "f4"}) AddDataObject(label);
    host->settings.displaySimple = false;
    QStandardItem* group = host->Select("9 Data");
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->rowCount(), 5);
    const QStringList before = ObjectLabels();
    // The first two children, read before the fault is installed, are the two expected to be
    // deleted before the stuck third.
    QStringList first_two = {"0:" + group->child(0)->text(), "0:" + group->child(1)->text()};
    InstallFault();
    ui.answers = {kIdYes};

    EXPECT_EQ(DeleteSelection(*host), 1);
    ASSERT_EQ(ui.texts().size(), 2);
    // The "Data" group has the container kind; it holds the objects themselves.
    EXPECT_EQ(ui.texts()[0], kContainerQuestion);
    EXPECT_EQ(ui.texts()[1], "Deleting Failed!\r\n2 object(s) deleted, 3 not deleted");
    EXPECT_EQ(ui.waits.back(), "Deleting Failed!");
    QStringList expected = before;
    for (const QString& gone : first_two) expected.removeOne(gone);
    EXPECT_EQ(ObjectLabels(), expected);
    // The tree keeps exactly the three objects that are still there.
    group = host->tree().FindTokenItem(kSlot);
    ASSERT_NE(group, nullptr);
    QStringList left;
    for (int r = 0; r < group->rowCount(); ++r) {
        if (group->child(r)->text() != "Data") continue;
        for (int i = 0; i < group->child(r)->rowCount(); ++i)
            left << "0:" + group->child(r)->child(i)->text();
    }
    left.sort();
    QStringList data_left;
    for (const QString& o : expected)
        if (o.startsWith("0:")) data_left << o;
    EXPECT_EQ(left, data_left);
}

TEST_F(DeleteFaults, AllDataReportsWhatIsLeftAndTheTreeShowsIt) {
    // The all-data path tries every object, so with one stuck handle 11 of 12 are deleted.
    PreLogin(CKU_USER, kUserPin);
    host->settings.displaySimple = true;
    ASSERT_NE(host->Select(""), nullptr);
    InstallFault();
    ui.answers = {kIdYes};

    EXPECT_EQ(DeleteSelection(*host), 1);
    const QStringList left = ObjectLabels();
    ASSERT_EQ(left.size(), 1) << left.join(", ").toStdString();
    ASSERT_EQ(ui.texts().size(), 2);
    EXPECT_EQ(ui.texts()[1], "Deleting Failed!\r\n11 object(s) deleted, 1 not deleted");
    EXPECT_EQ(ui.waits.back(), "Deleting Failed!");
    // The token's branch was rebuilt from what the token holds.
    EXPECT_EQ(host->refreshed, std::vector<CK_SLOT_ID>{kSlot});
}

TEST_F(DeleteFaults, EmptyGroupLeavesTheTreeWithoutAQuestion) {
    PreLogin(CKU_USER, kUserPin);
    QStandardItem* token = host->Select("");
    ASSERT_NE(token, nullptr);
    const int rows = token->rowCount();
    // A group item with no children holds no objects. Deleting it must ask no question, remove
    // only the empty row (the row count returns to `rows`) and leave the token untouched.
    auto* empty = new QStandardItem("Private Key");
    WriteTokenTreeItem(empty, {kImageGroup, kImageGroup, kSlot});
    token->appendRow(empty);
    host->fake.SelectItem(empty);
    const QStringList before = ObjectLabels();
    EXPECT_EQ(DeleteSelection(*host), 1);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_EQ(token->rowCount(), rows);
    EXPECT_EQ(ObjectLabels(), before);
}

TEST_F(DeleteFaults, MoreThan128ObjectsGoInSeveralPasses) {
    PreLogin(CKU_USER, kUserPin);
    // 12 objects plus 130 added make 142, more than the 128 in the test's name.
    for (int i = 0; i < 130; ++i) AddDataObject(("bulk" + std::to_string(i)).c_str());
    ASSERT_EQ(ObjectLabels().size(), 142);
    host->settings.displaySimple = false;
    ASSERT_NE(host->Select(""), nullptr);
    ui.answers = {kIdYes};
    EXPECT_EQ(DeleteSelection(*host), 1);
    EXPECT_EQ(ui.waits.back(), "Deleting Complete!");
    EXPECT_TRUE(ObjectLabels().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Initialization

enum class InitSetup {
    kNone,
    kNoSelection,
    kUnreadable,
    kTwoTokens,
    kInsertInDialog,
    kWriteProtected
};

// `result` is InitializeToken's return value. `initialized` decides whether the new PINs and
// settings are checked or the old state is.
struct InitCase {
    const char* name;
    InitSetup setup;
    int dialog_result;
    int result;
    QStringList messages;
    bool initialized;  // the new PINs work, the old ones fail
};

const QString kKeepOne = "Please keep the token to be initialized and remove all others";

// The write-protected token still returns 1, but with an error-style message, and its state is not
// checked afterwards.
const InitCase kInitCases[] = {
    {"NoSelection", InitSetup::kNoSelection, kIdOk, 0, {"Please select the token to use"}, false},
    {"UnreadableItem", InitSetup::kUnreadable, kIdOk, 0, {"Initializing Error"}, false},
    {"TwoTokens", InitSetup::kTwoTokens, kIdOk, 0, {kKeepOne}, false},
    {"SecondTokenInsertedInDialog", InitSetup::kInsertInDialog, kIdOk, 0, {kKeepOne}, false},
    {"Cancelled", InitSetup::kNone, kIdCancel, 0, {}, false},
    {"DialogEndedOtherwise", InitSetup::kNone, -1, -1, {}, false},
    {"Initialized",
     InitSetup::kNone,
     kIdOk,
     1,
     {"Initializing Success!\r\nTo continue,Please login again"},
     true},
    {"TokenRefuses", InitSetup::kWriteProtected, kIdOk, 1, {"Initializing Failed!"}, false},
};

void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.name;
}

class Initialize : public TokenAdmin, public ::testing::WithParamInterface<InitCase> {};

TEST_P(Initialize, Branch) {
    const InitCase& c = GetParam();
    // A second token in reader 2. For kTwoTokens it exists before the host is built; for
    // kInsertInDialog it appears while the dialog is open, without a reload.
    const QStringList second = {"create",     "--label", "Other",    "--so-pin", kSoPin,
                                "--user-pin", kUserPin,  "--reader", "2"};
    if (c.setup == InitSetup::kWriteProtected) Set({"--write-protect"});
    if (c.setup == InitSetup::kTwoTokens) {
        Control(second);
        Reload();
    }
    // The login is made so the test can see that initialization ends it.
    PreLogin(CKU_USER, kUserPin);
    ASSERT_NE(host->Select(QString()), nullptr);
    if (c.setup == InitSetup::kNoSelection) host->selection_override = SelectedToken{};
    if (c.setup == InitSetup::kUnreadable)
        host->selection_override = SelectedToken{SelectedToken::State::kUnreadable, 0, {}};
    if (c.setup == InitSetup::kInsertInDialog) host->during_dialog = [&] { Control(second); };
    host->init_result = c.dialog_result;
    host->user_attempts = 3;
    // Five minutes are expected back from the token as 5 × 60000 = 300000 ms.
    host->timeout_minutes = 5;

    EXPECT_EQ(InitializeToken(*host), c.result);
    EXPECT_EQ(ui.texts(), c.messages);
    if (!ui.messages.isEmpty() && c.result == 1) {
        EXPECT_EQ(ui.messages.back().style, c.initialized ? kStyleInformation : kStyleError);
    }
    if (c.initialized) {
        EXPECT_EQ(CheckPin(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
        EXPECT_EQ(CheckPin(CKU_SO, kSoPin), CKR_PIN_INCORRECT);
        EXPECT_EQ(CheckPin(CKU_USER, "654321"), CKR_OK);
        EXPECT_EQ(CheckPin(CKU_SO, "87654321"), CKR_OK);
        std::uint32_t timeout = 0;
        EXPECT_EQ(GetTokenTimeout(module_, kSlot, &timeout), CKR_OK);
        EXPECT_EQ(timeout, 5u * 60000u);
        EXPECT_EQ(TriesLeft(false), 3);
        // Three wrong PINs use up the 3 tries, so the right PIN is then refused as locked.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(CheckPin(CKU_USER, "999999"), CKR_PIN_INCORRECT);
        EXPECT_EQ(CheckPin(CKU_USER, "654321"), CKR_PIN_LOCKED);
        EXPECT_EQ(TokenLabel(), Field("Fresh"));
        // No login afterwards (the sessions of before are gone); the tree shows the token anew.
        SlotEntry* entry = monitor_->FindEntry(kSlot);
        EXPECT_EQ(entry->logged_in.load(), 0u);
        ASSERT_FALSE(host->refreshed.empty());
        EXPECT_EQ(host->refreshed.back(), kSlot);
        EXPECT_EQ(host->tree().FindTokenItem(kSlot)->text(), "Fresh");
    } else if (c.setup != InitSetup::kWriteProtected) {
        EXPECT_EQ(CheckPin(CKU_USER, kUserPin), CKR_OK);
        EXPECT_EQ(TokenLabel(), kDemoLabel);
    }
    // The request carries what the token reported: its label, 10 tries each, the timeout shown and
    // a user PIN of 4 to 16 characters.
    if (c.setup == InitSetup::kNone) {
        ASSERT_EQ(host->init_requests.size(), 1u);
        const InitTokenRequest& r = host->init_requests.front();
        EXPECT_EQ(r.name, "TARNEL MERIDIAN");
        EXPECT_EQ(r.so_attempts, 10);
        EXPECT_EQ(r.user_attempts, 10);
        EXPECT_TRUE(r.show_timeout);
        EXPECT_FALSE(r.standard_module);
        EXPECT_EQ(r.user_min, 4);
        EXPECT_EQ(r.user_max, 16);
    }
}

INSTANTIATE_TEST_SUITE_P(TokenAdmin, Initialize, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The record as the token receives it.
struct SeenRecord {
    QByteArray label;
    std::string so_pin, user_pin, global_key;
    int version = 0, so_attempts = 0, user_attempts = 0, third = 0;
    std::uint32_t timeout_ms = 0, global_key_length = 0;
    bool global_key_null = false;
};
// CaptureInit fills this record; each test clears it before the call.
SeenRecord g_seen;
AuxFunctionList* g_real_aux = nullptr;
// Every field is copied and the call is then passed to the real E_InitToken, so the token is still
// initialized. The label is read as 33 bytes, the 32-byte field plus its terminator. The key bytes
// are copied only when the pointer is non-null.
CK_RV CaptureInit(CK_SLOT_ID slot, const TarnelInitTokenRecord* r) {
    g_seen.version = r->version;
    g_seen.label = QByteArray(r->label, 33);
    g_seen.so_pin = r->so_pin;
    g_seen.user_pin = r->user_pin;
    g_seen.so_attempts = r->so_pin_attempts;
    g_seen.user_attempts = r->user_pin_attempts;
    g_seen.third = r->third_attempts;
    g_seen.timeout_ms = r->timeout_ms;
    g_seen.global_key_length = r->global_key_length;
    g_seen.global_key_null = r->global_key == nullptr;
    if (r->global_key) g_seen.global_key.assign(r->global_key, r->global_key_length);
    return g_real_aux->E_InitToken(slot, r);
}

// `token_options` are applied with the control tool before the host is rebuilt. `third` is the
// expected third_attempts, and `label` the expected 32-byte field.
struct RecordCase {
    const char* name;
    QStringList token_options;  // tarnel-softtoken set options
    QString name_in;
    std::string global_key;
    QByteArray label;
    int third;
    bool show_timeout;
};

// By this table, third_attempts is 10 by default and with both mechanisms, and 6 when only the
// first is advertised. The card-version option hides the timeout and sends the key. 16 two-byte
// characters fill the field with no blanks.
const RecordCase kRecordCases[] = {
    {"SevenAsciiCharacters",
     {},
     "Meridia",
     "",
     QByteArray("Meridia") + QByteArray(25, ' '),
     10,
     true},
    {"OnlyMechanism24GivesSix",
     {"--vendor-mechanisms", "0x80000024"},
     "Meridia",
     "",
     QByteArray("Meridia") + QByteArray(25, ' '),
     6,
     true},
    {"BothMechanismsGiveTen",
     {"--vendor-mechanisms", "0x80000024,0x8000002B"},
     "Meridia",
     "",
     QByteArray("Meridia") + QByteArray(25, ' '),
     10,
     true},
    {"GlobalKeyToken",
     {"--card-version", "0x00030001"},
     "Key",
     "s3cret",
     QByteArray("Key") + QByteArray(29, ' '),
     10,
     false},
    {"MultiByteName",
     {},
     QString(16, QChar(0xE9)),
     "",
     QString(16, QChar(0xE9)).toUtf8(),
     10,
     true},
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class InitRecord : public TokenAdmin, public ::testing::WithParamInterface<RecordCase> {
protected:
    void TearDown() override {
        // capturing_ dies with the fixture, so the real extension list is put back before the base
        // teardown.
        if (g_real_aux) module_.extensions = g_real_aux;
        g_real_aux = nullptr;
        TokenAdmin::TearDown();
    }
    AuxFunctionList capturing_{};
};

TEST_P(InitRecord, Fields) {
    const RecordCase& c = GetParam();
    if (!c.token_options.isEmpty()) Set(c.token_options);
    ASSERT_NE(host->Select(QString()), nullptr);
    g_real_aux = module_.extensions;
    capturing_ = *module_.extensions;
    // Only E_InitToken is replaced; every other extension call still goes to the real list.
    capturing_.E_InitToken = &CaptureInit;
    module_.extensions = &capturing_;
    g_seen = {};
    host->init_name = c.name_in;
    // Zero SO attempts and an empty global key must reach the token as 0, and as a null pointer
    // with length 0.
    host->so_attempts = 0;
    host->user_attempts = 3;
    host->timeout_minutes = c.show_timeout ? 5 : 0;
    host->global_key = c.global_key;

    ASSERT_EQ(InitializeToken(*host), 1);
    ASSERT_EQ(host->init_requests.size(), 1u);
    EXPECT_EQ(host->init_requests.front().show_timeout, c.show_timeout);
    EXPECT_EQ(g_seen.version, 1);
    EXPECT_EQ(g_seen.label, c.label + QByteArray(1, '\0'));
    EXPECT_EQ(g_seen.so_pin, "87654321");
    EXPECT_EQ(g_seen.user_pin, "654321");
    EXPECT_EQ(g_seen.so_attempts, 0);
    EXPECT_EQ(g_seen.user_attempts, 3);
    EXPECT_EQ(g_seen.third, c.third);
    EXPECT_EQ(g_seen.timeout_ms, c.show_timeout ? 5u * 60000u : 0u);
    EXPECT_EQ(g_seen.global_key_length, c.global_key.size());
    EXPECT_EQ(g_seen.global_key_null, c.global_key.empty());
    EXPECT_EQ(g_seen.global_key, c.global_key);
    EXPECT_EQ(ui.texts(), QStringList{"Initializing Success!\r\nTo continue,Please login again"});
}

INSTANTIATE_TEST_SUITE_P(TokenAdmin, InitRecord, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnel::testing
