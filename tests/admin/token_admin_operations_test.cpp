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
const QString kThreeChances =
    "Incorrect user PIN\r\nYou now have 3 Chances\r\nIf user PIN is still incorrect, user will be "
    "locked";
const QString kLastChance =
    "Incorrect user PIN\r\nNow it's the last chance to try\r\nIf user PIN is still incorrect, "
    "user will be locked";

class TokenAdmin : public SoftTokenAdminTest {
protected:
    void SetUp() override {
        SoftTokenAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Reload();
    }
    void TearDown() override {
        host.reset();
        SoftTokenAdminTest::TearDown();
    }
    // A fresh slot table and host: changes made by tarnel-softtoken take effect.
    void Reload() {
        host.reset();
        monitor_.reset();
        monitor_ = std::make_unique<SlotMonitor>(module_, nullptr);
        ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
        host = std::make_unique<AdminHost>(module_, *monitor_, ui);
    }
    void Set(const QStringList& args) {
        Control(QStringList{"set", QString::fromStdString(serial_)} + args);
        Reload();
    }
    QString TokenLabel() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(module_.functions->C_GetTokenInfo(kSlot, &info), CKR_OK);
        return QString::fromUtf8(reinterpret_cast<const char*>(info.label), 32);
    }
    // Labels of every token object (the user logged in), sorted.
    QStringList ObjectLabels() {
        CK_FUNCTION_LIST* f = module_.functions;
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(
            f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
        (void)LoginWithPin(f, s, CKU_USER, kUserPin);
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}};
        EXPECT_EQ(f->C_FindObjectsInit(s, t, 1), CKR_OK);
        CK_OBJECT_HANDLE h[256];
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(s, h, 256, &n), CKR_OK);
        f->C_FindObjectsFinal(s);
        QStringList labels;
        for (CK_ULONG i = 0; i < n; ++i) {
            char label[128] = {};
            CK_OBJECT_CLASS cls = 0;
            CK_ATTRIBUTE a[] = {{CKA_LABEL, label, sizeof(label) - 1},
                                {CKA_CLASS, &cls, sizeof(cls)}};
            f->C_GetAttributeValue(s, h[i], a, 2);
            labels << QStringLiteral("%1:%2").arg(cls, 0, 16).arg(QString::fromUtf8(label));
        }
        f->C_CloseSession(s);
        labels.sort();
        return labels;
    }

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

QString Field(const QByteArray& utf8) {
    QByteArray padded = utf8;
    padded.append(32 - padded.size(), ' ');
    return QString::fromUtf8(padded);
}

const QString kDemoLabel = Field("TARNEL MERIDIAN");
const QString kEAcute16 = QString(16, QChar(0xE9));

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

void PrintTo(const RenameCase& c, std::ostream* os) {
    *os << c.name;
}

class Rename : public TokenAdmin, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(Rename, Branch) {
    const RenameCase& c = GetParam();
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
    if (c.setup == RenameSetup::kNoSelection) host->selection_override = SelectedToken{};
    if (c.setup == RenameSetup::kUnreadable)
        host->selection_override = SelectedToken{SelectedToken::State::kUnreadable, 0, {}};
    if (c.setup == RenameSetup::kRemoveInDialog)
        host->during_dialog = [this] { Control({"remove", "1"}); };
    host->settings.loginBeforeRename = c.login_required;
    host->settings.softKeyboardOffered = false;
    host->soft_keyboard_answer = true;
    if (c.pin) ui.pins.push_back({c.pin});
    host->name_result = c.dialog_result;
    host->new_name = c.new_name;

    EXPECT_EQ(RenameToken(*host), c.result);
    EXPECT_EQ(ui.texts(), c.messages);
    for (const auto& m : ui.messages) EXPECT_EQ(m.caption, kCaption);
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
    if (c.dialog_result == kIdOk && c.setup == RenameSetup::kNone && !c.login_required) {
        ASSERT_EQ(host->rename_requests.size(), 1u);
        EXPECT_EQ(host->rename_requests.front().prompt, "Change name of TARNEL MERIDIAN");
        EXPECT_EQ(host->rename_requests.front().max_length, 32);
    }
}

INSTANTIATE_TEST_SUITE_P(TokenAdmin, Rename, ::testing::ValuesIn(kRenameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenLabelField, NeverCutsACharacterInHalf) {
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
    EXPECT_EQ(Utf8Prefix(QString(31, 'x') + emoji, 32), QByteArray(31, 'x'));
    EXPECT_EQ(Utf8Prefix(QString(28, 'x') + emoji, 32), (QString(28, 'x') + emoji).toUtf8());
}

}  // namespace
}  // namespace tarnel::testing
