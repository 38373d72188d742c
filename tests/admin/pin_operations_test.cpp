// Login, change PIN, unblock and change SO PIN against the software token, answered by a script:
// every branch of the operations in one table, then the calls a login costs and a module whose
// C_Login never returns.
#include "admin/pin_operations.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "tests/admin/admin_fixture.h"
#include "token/vendor_calls.h"

namespace tarnel::testing {
namespace {

constexpr int kLogin = -1;  // the operation column: Login, or a ChangePin mode

enum class Before {
    kNothing,
    kUserSession,  // the entry's session is logged in as the user
    kSoSession,    // the entry's session is logged in as the SO
    kUserLocked,   // the user PIN is locked (one try, one wrong login)
    kNoSelection,
};

struct Case {
    const char* name;
    int operation;
    int user_tries;  // set on the token before (0: the demo's 10)
    int so_tries;
    Before before;
    // PIN answers: first PIN, new PIN (change operations), dialog result; "REMOVE" as the
    // first PIN takes the token out while the dialog is open and answers the user PIN.
    std::vector<PinScriptUserInterface::PinAnswer> pins;
    std::vector<int> answers;  // answers to the messages, in order
    int result;
    QStringList messages;
    std::vector<int> styles;  // style of each message, when checked
    bool logged_in;           // the slot entry afterwards
    int user_tries_after;     // -1: not checked
    int so_tries_after;
    const char* user_pin_after;  // a PIN that must log the user in afterwards (nullptr: none)
    const char* so_pin_after;
};

using P = PinScriptUserInterface::PinAnswer;
const QString kChances3 = "Incorrect user PIN\r\nTry again? You now have 3 Chances";
const QString kLastChance =
    "Incorrect user PIN\r\nNow it's the last chance to try.\r\nIf the user PIN is still "
    "incorrect, the token will be locked";
const QString kRemoved = "Token is removed.Please insert";

const Case kCases[] = {
    {"LoginRightPin",
     kLogin,
     0,
     0,
     Before::kNothing,
     {{kUserPin}},
     {},
     1,
     {},
     {},
     true,
     10,
     -1,
     kUserPin,
     nullptr},
    {"LoginWrongPinThreeLeftNo",
     kLogin,
     4,
     0,
     Before::kNothing,
     {{"999999"}},
     {kIdNo},
     0,
     {kChances3},
     {kStyleQuestion},
     false,
     3,
     -1,
     kUserPin,
     nullptr},
    {"LoginWrongThenRight",
     kLogin,
     4,
     0,
     Before::kNothing,
     {{"999999"}, {kUserPin}},
     {kIdYes},
     1,
     {kChances3},
     {},
     true,
     4,
     -1,
     nullptr,
     nullptr},
    {"LoginWrongPinOneLeft",
     kLogin,
     2,
     0,
     Before::kNothing,
     {{"999999"}},
     {kIdNo},
     0,
     {kLastChance},
     {0x134},
     false,
     1,
     -1,
     kUserPin,
     nullptr},
    {"LoginWrongPinLocks",
     kLogin,
     1,
     0,
     Before::kNothing,
     {{"999999"}},
     {},
     0,
     {"User has been locked"},
     {kStyleInformation},
     false,
     0,
     -1,
     nullptr,
     nullptr},
    {"LoginLockedTokenStaysLocked",
     kLogin,
     0,
     0,
     Before::kUserLocked,
     {{kUserPin}},
     {},
     0,
     {"User has been locked"},
     {},
     false,
     0,
     -1,
     nullptr,
     nullptr},
    {"LoginAlreadyLoggedInNoDialog",
     kLogin,
     0,
     0,
     Before::kUserSession,
     {},
     {},
     1,
     {},
     {},
     true,
     -1,
     -1,
     nullptr,
     nullptr},
    {"LoginSoSessionLoggedOutFirst",
     kLogin,
     0,
     0,
     Before::kSoSession,
     {{kUserPin}},
     {},
     1,
     {},
     {},
     true,
     -1,
     -1,
     nullptr,
     nullptr},
    {"LoginCancelled",
     kLogin,
     0,
     0,
     Before::kNothing,
     {{kUserPin, "", kIdCancel}},
     {},
     0,
     {},
     {},
     false,
     10,
     -1,
     nullptr,
     nullptr},
    {"LoginDialogEndedOtherwise",
     kLogin,
     0,
     0,
     Before::kNothing,
     {{kUserPin, "", 0}},
     {},
     -1,
     {},
     {},
     false,
     10,
     -1,
     nullptr,
     nullptr},
    {"LoginTokenRemovedInDialog",
     kLogin,
     0,
     0,
     Before::kNothing,
     {{"REMOVE"}},
     {},
     0,
     {kRemoved},
     {kStyleInformation},
     false,
     -1,
     -1,
     nullptr,
     nullptr},
    {"LoginNoSelection",
     kLogin,
     0,
     0,
     Before::kNoSelection,
     {},
     {},
     0,
     {"Please select the token to use"},
     {},
     false,
     -1,
     -1,
     nullptr,
     nullptr},

    {"ChangeUserPin",
     kChangeUserPin,
     0,
     0,
     Before::kNothing,
     {{kUserPin, "24681357"}},
     {},
     1,
     {"Changing user PIN Succeeded!"},
     {kStyleInformation},
     true,
     10,
     -1,
     "24681357",
     nullptr},
    {"ChangeUserPinFromSoSession",
     kChangeUserPin,
     0,
     0,
     Before::kSoSession,
     {{kUserPin, "24681357"}},
     {},
     1,
     {"Changing user PIN Succeeded!"},
     {},
     true,
     10,
     -1,
     "24681357",
     nullptr},
    {"ChangeUserPinWrongOldThreeLeft",
     kChangeUserPin,
     4,
     0,
     Before::kNothing,
     {{"999999", "24681357"}},
     {},
     0,
     {"Incorrect old user PIN\r\nYou now have 3 Chances"},
     {kStyleInformation},
     false,
     3,
     -1,
     kUserPin,
     nullptr},
    {"ChangeUserPinWrongOldOneLeft",
     kChangeUserPin,
     2,
     0,
     Before::kNothing,
     {{"999999", "24681357"}},
     {},
     0,
     {"Incorrect old user PIN\r\nNow it's the last chance to try\r\nIf user PIN is still "
      "incorrect, user will be locked"},
     {},
     false,
     1,
     -1,
     kUserPin,
     nullptr},
    {"ChangeUserPinWrongOldLocks",
     kChangeUserPin,
     1,
     0,
     Before::kNothing,
     {{"999999", "24681357"}},
     {},
     0,
     {"User is locked"},
     {},
     false,
     0,
     -1,
     nullptr,
     nullptr},
    {"ChangeUserPinRefusedNewPin",
     kChangeUserPin,
     0,
     0,
     Before::kNothing,
     {{kUserPin, "123"}},
     {},
     1,
     {"Changing user PIN Failed"},
     {},
     false,
     10,
     -1,
     kUserPin,
     nullptr},
    {"ChangeUserPinTooLongNewPin",
     kChangeUserPin,
     0,
     0,
     Before::kNothing,
     {{kUserPin, "12345678901234567"}},
     {},
     1,
     {"Changing user PIN Failed"},
     {},
     false,
     10,
     -1,
     kUserPin,
     nullptr},
    {"ChangeUserPinCancelled",
     kChangeUserPin,
     0,
     0,
     Before::kNothing,
     {{kUserPin, "24681357", kIdCancel}},
     {},
     0,
     {},
     {},
     false,
     10,
     -1,
     kUserPin,
     nullptr},
    {"ChangeUserPinTokenRemovedInDialog",
     kChangeUserPin,
     0,
     0,
     Before::kNothing,
     {{"REMOVE", "24681357"}},
     {},
     0,
     {kRemoved},
     {},
     false,
     -1,
     -1,
     nullptr,
     nullptr},
    {"UnblockResetsCounter",
     kUnblockUserPin,
     3,
     0,
     Before::kUserLocked,
     {{kSoPin, "11223344"}},
     {},
     1,
     {"Unlocking Succeeded!\r\nTo continue,Please login again"},
     {},
     false,
     3,
     10,
     "11223344",
     kSoPin},
    {"UnblockWrongSoPinFiveLeft",
     kUnblockUserPin,
     0,
     6,
     Before::kNothing,
     {{"87654321", "11223344"}},
     {},
     0,
     {"Incorrect SO PIN\r\nYou now have 5 Chances"},
     {},
     false,
     10,
     5,
     kUserPin,
     kSoPin},
    {"UnblockWrongSoPinOneLeft",
     kUnblockUserPin,
     0,
     2,
     Before::kNothing,
     {{"87654321", "11223344"}},
     {},
     0,
     {"Incorrect SO PIN\r\nNow it's the last chance to try\r\nIf SO PIN is still incorrect, SO "
      "will be locked"},
     {},
     false,
     10,
     1,
     kUserPin,
     nullptr},
    {"UnblockWrongSoPinLocksSo",
     kUnblockUserPin,
     0,
     1,
     Before::kNothing,
     {{"87654321", "11223344"}},
     {},
     0,
     {"SO is locked"},
     {},
     false,
     10,
     0,
     kUserPin,
     nullptr},
    // The SO PIN typed is checked even when the session is already in the SO state.
    {"UnblockFromSoSessionChecksSoPin",
     kUnblockUserPin,
     0,
     6,
     Before::kSoSession,
     {{"87654321", "11223344"}},
     {},
     0,
     {"Incorrect SO PIN\r\nYou now have 5 Chances"},
     {},
     false,
     10,
     5,
     kUserPin,
     nullptr},
    {"ChangeSoPin",
     kChangeSoPin,
     0,
     0,
     Before::kNothing,
     {{kSoPin, "87654321"}},
     {},
     1,
     {"Changing SO PIN Succeeded!\r\nTo continue,Please login again"},
     {},
     false,
     10,
     10,
     kUserPin,
     "87654321"},
    {"ChangeSoPinWrongOldThreeLeft",
     kChangeSoPin,
     0,
     4,
     Before::kNothing,
     {{"87654321", "11223344"}},
     {},
     0,
     {"Incorrect old SO PIN\r\nYou now have 3 Chances"},
     {},
     false,
     10,
     3,
     nullptr,
     kSoPin},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PinOperations : public SoftTokenAdminTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PinOperations, Branch) {
    const Case& c = GetParam();
    if (c.user_tries)
        Control({"set", QString::fromStdString(serial_), "--user-tries",
                 QString::number(c.user_tries)});
    if (c.so_tries)
        Control(
            {"set", QString::fromStdString(serial_), "--so-tries", QString::number(c.so_tries)});
    // Takes effect in this process at the token's next reload.
    monitor_.reset();
    monitor_ = std::make_unique<SlotMonitor>(module_, nullptr);
    ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
    host_ = std::make_unique<TestHost>(module_, *monitor_, ui_);

    switch (c.before) {
        case Before::kUserSession:
            PreLogin(CKU_USER, kUserPin);
            break;
        case Before::kSoSession:
            PreLogin(CKU_SO, kSoPin);
            break;
        case Before::kUserLocked:
            Control({"set", QString::fromStdString(serial_), "--user-tries", "1"});
            ASSERT_NE(CheckPin(CKU_USER, "999999"), CKR_OK);
            if (c.user_tries) {
                Control({"set", QString::fromStdString(serial_), "--user-tries",
                         QString::number(c.user_tries)});
                // A fresh counter, then locked again through wrong logins.
                for (int i = 0; i < c.user_tries; ++i) (void)CheckPin(CKU_USER, "999999");
            }
            ASSERT_TRUE(TokenFlags() & CKF_USER_PIN_LOCKED);
            break;
        case Before::kNoSelection:
            host_->selection = {};
            break;
        case Before::kNothing:
            break;
    }
    for (auto a : c.pins) {
        if (a.first == "REMOVE") {
            a.first = kUserPin;
            a.during = [this] { Control({"remove", "1"}); };
        }
        ui_.pins.push_back(a);
    }
    ui_.answers.assign(c.answers.begin(), c.answers.end());

    const int result = c.operation == kLogin ? Login(*host_) : ChangePin(*host_, c.operation);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ui_.texts(), c.messages);
    for (std::size_t i = 0; i < c.styles.size() && i < std::size_t(ui_.messages.size()); ++i) {
        EXPECT_EQ(ui_.messages[i].style, std::uint32_t(c.styles[i])) << "message " << i;
    }
    EXPECT_TRUE(ui_.pins.empty()) << "PIN answers left over";
    for (const auto& m : ui_.messages) {
        EXPECT_EQ(m.caption, "Tarnel PKI Manager - Admin Version");
    }
    SlotEntry* entry = monitor_->FindEntry(kSlot);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->logged_in.load() != 0, c.logged_in);
    if (c.user_tries_after >= 0) {
        EXPECT_EQ(TriesLeft(false), c.user_tries_after);
    }
    if (c.so_tries_after >= 0) {
        EXPECT_EQ(TriesLeft(true), c.so_tries_after);
    }
    if (c.user_pin_after) {
        EXPECT_EQ(CheckPin(CKU_USER, c.user_pin_after), CKR_OK);
    }
    if (c.so_pin_after) {
        EXPECT_EQ(CheckPin(CKU_SO, c.so_pin_after), CKR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(SoftToken, PinOperations, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The prompts carry the limits, the wording and the tries left before the user types.
TEST_F(SoftTokenAdminTest, PromptsShowLimitsAndTriesLeft) {
    Control({"set", QString::fromStdString(serial_), "--user-tries", "3"});
    Control({"set", QString::fromStdString(serial_), "--so-tries", "5"});
    ui_.pins = {{"999999"}};
    ui_.answers = {kIdYes};
    EXPECT_EQ(Login(*host_), 0);  // wrong, then the second dialog is cancelled
    ASSERT_EQ(ui_.prompts.size(), 2u);
    EXPECT_EQ(ui_.prompts[0].tries_left, 3);
    EXPECT_EQ(ui_.prompts[1].tries_left, 2);
    EXPECT_EQ(ui_.prompts[0].min_length, 4u);
    EXPECT_EQ(ui_.prompts[0].max_length, 16u);
    // " TARNEL MERIDIAN " is longer than 16 characters: the name is cut and marked.
    EXPECT_EQ(ui_.prompts[0].prompt.toStdString(),
              "Login to TARNEL MERIDIAN....\r\n\r\nMore functions are available after logging "
              "in");

    ui_.prompts.clear();
    EXPECT_EQ(ChangePin(*host_, kUnblockUserPin), 0);  // cancelled
    ASSERT_EQ(ui_.prompts.size(), 1u);
    EXPECT_EQ(ui_.prompts[0].kind, PinPrompt::Kind::kUnblock);
    EXPECT_EQ(ui_.prompts[0].prompt.toStdString(), "Unlock TARNEL MERIDIAN");
    EXPECT_EQ(ui_.prompts[0].tries_left, 5);
}

// What one login with the right PIN costs, through the function list (the tree update is the
// host's and not counted here).
TEST_F(SoftTokenAdminTest, CallsPerLogin) {
    CallCounter::Install(module_);
    CallCounter::Reset();
    ui_.pins = {{kUserPin}};
    ASSERT_EQ(Login(*host_), 1);
    const std::map<std::string, int> counts = CallCounter::Counts();
    std::string line;
    for (const auto& [name, n] : counts) line += name + "=" + std::to_string(n) + " ";
    RecordProperty("calls", line);
    std::printf("calls per login: %s\n", line.c_str());
    EXPECT_EQ(counts.at("C_Login"), 1);
    EXPECT_EQ(counts.at("C_OpenSession"), 1);
    EXPECT_EQ(counts.at("C_GetSessionInfo"), 1);
    EXPECT_EQ(counts.at("C_GetSlotInfo"), 1);
    EXPECT_EQ(counts.at("E_GetPinRetryInfo"), 1);  // tries left shown before typing
    EXPECT_EQ(counts.count("C_FindObjectsInit"), 0u);
}

}  // namespace
}  // namespace tarnel::testing

namespace tarnel::testing {
namespace {

// A module whose C_Login never answers: the login gives up after the host's limit with a message
// instead of holding the program for ever, and the module can still be finalized and unloaded.
TEST(HangingModule, LoginGivesUpWithAMessage) {
    Pkcs11Module module;
    ASSERT_TRUE(LoadPkcs11Module(module, ProductProfile::Instance(), HANGING_MODULE))
        << module.FailureText().toStdString();
    auto monitor = std::make_unique<SlotMonitor>(module, nullptr);
    ASSERT_EQ(monitor->Enumerate(), CKR_OK);
    PinScriptUserInterface ui;
    TestHost host(module, *monitor, ui);
    host.selection.text = "HANGING";
    host.limit = std::chrono::milliseconds(300);
    ui.pins = {{kUserPin}};

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Login(host), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0].text.toStdString(),
              "The token did not answer. Please remove it, insert it again and retry");
    EXPECT_EQ(ui.messages[0].style, kStyleError);
    EXPECT_EQ(ui.waits, QStringList{"Logging in.Please wait..."});
    EXPECT_EQ(monitor->FindEntry(1)->logged_in.load(), 0u);

    ui.messages.clear();
    ui.pins = {{kUserPin, "24681357"}};
    EXPECT_EQ(ChangePin(host, kChangeUserPin), 0);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0].style, kStyleError);

    // C_Finalize releases the hung calls; the monitor and the library go as usual.
    module.Finalize();
    monitor.reset();
}

}  // namespace
}  // namespace tarnel::testing
