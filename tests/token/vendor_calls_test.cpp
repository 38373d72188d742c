// The PIN wrappers (ANSI -> UTF-16 -> UTF-8, empty PIN as a null pointer, conversion failures)
// and the vendor extension calls, forwarded to a module's table or answered by the fallbacks
// when the module has none.
#include "token/vendor_calls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/token/token_test_support.h"
#include "token/pin_encoding.h"
#include "token/pkcs11_module.h"
#include "token/product_profile.h"

namespace tarnel {
namespace {

using test::FakeModule;

// The fixture declares fake_ before module_, so the test module is opened and reset before the
// binding loads it, and it is unloaded only after module_ is destroyed. Its recorded PINs and call
// counts therefore outlive the binding's own load and unload.
class PinWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), FAKE_MODULE));
    }
    FakeModule fake_{FAKE_MODULE};
    Pkcs11Module module_;
};

// Pairs the bytes a caller passes as an 8-bit PIN with what the test module should record for it.
struct PinCase {
    const char* name;
    std::string ansi;
    std::optional<std::string> received;  // nullopt: a null pointer
};

// The embedded-nul case splits the literal so that "\0" is not read together with "34" as one
// octal escape. It passes the length 5 so the bytes after the nul are kept. The empty case expects
// the module to receive a null pointer, not a zero-length buffer.
const PinCase kPins[] = {
    {"ascii", "123456", "123456"},
    // The locale's 8-bit encoding is UTF-8 here, so text outside ASCII arrives byte for byte.
    {"outside ascii", "p\xC3\xAFn\xE2\x82\xAC\xF0\x9F\x94\x91",
     "p\xC3\xAFn\xE2\x82\xAC\xF0\x9F\x94\x91"},
    {"embedded nul",
     std::string("12\0"
                 "34",
                 5),
     std::string("12\0"
                 "34",
                 5)},
    {"empty", "", std::nullopt},
};

// Session handle 1 is used without opening a session; only the bytes forwarded matter. LastPin(0)
// is the first PIN argument of the last call, and LastPin(1) is the second, which is SetPin's new
// PIN.
TEST_F(PinWrappers, PinsReachTheModuleAsUtf8WithTheUtf8Length) {
    for (const auto& c : kPins) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoginWithPin(module_.functions, 1, CKU_USER, c.ansi), CKR_OK);
        EXPECT_EQ(fake_.LastPin(0), c.received);
        EXPECT_EQ(InitPin(module_.functions, 1, c.ansi), CKR_OK);
        EXPECT_EQ(fake_.LastPin(0), c.received);
        EXPECT_EQ(SetPin(module_.functions, 1, c.ansi, "new"), CKR_OK);
        EXPECT_EQ(fake_.LastPin(0), c.received);
        EXPECT_EQ(fake_.LastPin(1), std::optional<std::string>("new"));
    }
}

// With UTF-8 as the locale encoding, 0xFF and 0xFE cannot start a character, so the conversion
// yields nothing. Every wrapper returns CKR_ARGUMENTS_BAD, including SetPin when either its old or
// its new PIN fails. The summed call counts show that none of them reached the module.
TEST_F(PinWrappers, BytesInvalidInTheCodePageSendNothing) {
    const std::string invalid = "12\xFF\xFE";
    EXPECT_FALSE(AnsiPinToUtf8(invalid).has_value());
    EXPECT_EQ(LoginWithPin(module_.functions, 1, CKU_USER, invalid), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(InitPin(module_.functions, 1, invalid), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(SetPin(module_.functions, 1, "1234", invalid), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(SetPin(module_.functions, 1, invalid, "1234"), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(fake_.Calls("C_Login") + fake_.Calls("C_InitPIN") + fake_.Calls("C_SetPIN"), 0u);
}

// fake_set_login_result fixes what the module's C_Login returns. Only CKR_USER_ALREADY_LOGGED_IN
// is turned into CKR_OK.
TEST_F(PinWrappers, AlreadyLoggedInCountsAsSuccessOtherResultsPassThrough) {
    const auto set_result = fake_.Fn<FakeSetLoginResultFn>("fake_set_login_result");
    set_result(CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(LoginWithPin(module_.functions, 1, CKU_USER, "1234"), CKR_OK);
    set_result(CKR_PIN_INCORRECT);
    EXPECT_EQ(LoginWithPin(module_.functions, 1, CKU_USER, "1234"), CKR_PIN_INCORRECT);
}

// The values for slot 1 are set before the binding loads the module, and they are read back below
// through GetTokenTimeout and ReadCardSystemVersion.
TEST(VendorCalls, ForwardToTheModulesTable) {
    FakeModule fake(FAKE_MODULE);
    fake.Fn<FakeSetSlotValuesFn>("fake_set_slot_values")(1, 60000, 0x30001);
    Pkcs11Module module;
    ASSERT_TRUE(LoadPkcs11Module(module, ProductProfile::Instance(), FAKE_MODULE));

    std::uint8_t retry[TARNEL_PIN_RETRY_INFO_SIZE] = {};
    ASSERT_EQ(GetPinRetryInfo(module, 1, retry), CKR_OK);
    EXPECT_EQ(retry[1], 5);
    EXPECT_EQ(retry[3], 3);
    // Preset to 7 so that a result of 0 shows the call really wrote the value.
    std::uint32_t value = 7;
    ASSERT_EQ(GetTokenTimeout(module, 1, &value), CKR_OK);
    EXPECT_EQ(value, 60000u);
    ASSERT_EQ(GetTokenState(module, 1, &value), CKR_OK);  // the module checks the length word
    EXPECT_EQ(value, 0u);
    std::uint32_t version = 0;
    ASSERT_TRUE(ReadCardSystemVersion(module.extensions, 1, &version));
    EXPECT_EQ(version, 0x30001u);
    EXPECT_FALSE(ReadCardSystemVersion(module.extensions, 2, &version));  // empty slot

    // args starts as 9s so that the zeros prove the module wrote them. The label's UTF-8 bytes
    // arrive unchanged, with slot 1 as the first argument.
    ASSERT_EQ(SetTokenLabel(module.extensions, 1, "Nouveau \xC3\xA9tiquette"), CKR_OK);
    char label[64];
    CK_ULONG args[3] = {9, 9, 9};
    fake.Fn<FakeLastLabelFn>("fake_last_label")(label, sizeof label, args);
    EXPECT_STREQ(label, "Nouveau \xC3\xA9tiquette");
    EXPECT_EQ(args[0], 1u);
    EXPECT_EQ(args[1], 0u);
    EXPECT_EQ(args[2], 0u);
    const TarnelInitTokenRecord record{};
    EXPECT_EQ(InitTokenEx(module, 1, &record), CKR_OK);
    EXPECT_EQ(fake.Calls("E_InitToken"), 1u);
    // Missing arguments never reach the module.
    EXPECT_EQ(InitTokenEx(module, 1, nullptr), CKR_ARGUMENTS_BAD);
    // E_InitToken's count staying at 1 and E_SetTokenLabel's at 1 show that the null arguments
    // were rejected in the wrapper.
    EXPECT_EQ(SetTokenLabel(module.extensions, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(GetTokenTimeout(module, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(fake.Calls("E_InitToken"), 1u);
    EXPECT_EQ(fake.Calls("E_SetTokenLabel"), 1u);
}

TEST(VendorCalls, WithoutTheTableFallBackToStandardInformation) {
    FakeModule fake(FAKE_MODULE_NOAUX);
    Pkcs11Module module;
    ASSERT_TRUE(LoadPkcs11Module(module, ProductProfile::Instance(), FAKE_MODULE_NOAUX));
    ASSERT_EQ(module.extensions, nullptr);

    struct Case {
        CK_FLAGS flags;
        CK_RV rv;
        std::uint8_t so, user;
    };
    const std::uint8_t unknown = kRetryCountUnknown;
    // A count is known only from a final-try flag (1) or a locked flag (0), and locked wins when
    // both are set. With neither flag for either PIN, or only COUNT_LOW, the call reports
    // CKR_FUNCTION_NOT_SUPPORTED. The SO and user sides are derived independently.
    const Case cases[] = {
        {0, CKR_FUNCTION_NOT_SUPPORTED, unknown, unknown},
        {CKF_USER_PIN_COUNT_LOW, CKR_FUNCTION_NOT_SUPPORTED, unknown, unknown},
        {CKF_USER_PIN_FINAL_TRY, CKR_OK, unknown, 1},
        {CKF_USER_PIN_LOCKED, CKR_OK, unknown, 0},
        {CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, CKR_OK, unknown, 0},
        {CKF_SO_PIN_FINAL_TRY, CKR_OK, 1, unknown},
        {CKF_SO_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, CKR_OK, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        fake.Fn<FakeSetTokenFlagsFn>("fake_set_token_flags")(c.flags);
        std::uint8_t record[TARNEL_PIN_RETRY_INFO_SIZE] = {};
        EXPECT_EQ(GetPinRetryInfo(module, 1, record), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(record[1], c.so);
            EXPECT_EQ(record[3], c.user);
        }
    }
    // Slot 2 holds no token in this module, so the fallback answers CKR_TOKEN_NOT_PRESENT.
    std::uint8_t record[TARNEL_PIN_RETRY_INFO_SIZE] = {};
    EXPECT_EQ(GetPinRetryInfo(module, 2, record), CKR_TOKEN_NOT_PRESENT);

    std::uint32_t value = 7;
    EXPECT_EQ(GetTokenTimeout(module, 1, &value), CKR_OK);
    EXPECT_EQ(value, 0u);
    value = 7;
    EXPECT_EQ(GetTokenState(module, 1, &value), CKR_OK);
    EXPECT_EQ(value, 0u);
    // InitTokenEx returns CKR_FUNCTION_NOT_SUPPORTED even with a null record. So without the
    // table, the missing-table answer comes before the argument check seen in the forwarding test.
    std::uint8_t info_ex[TARNEL_TOKEN_INFO_EX_SIZE] = {1, 1};
    EXPECT_EQ(GetTokenInfoEx(module, 1, info_ex), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(InitTokenEx(module, 1, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(SetTokenLabel(module.extensions, 1, "x"), CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace
}  // namespace tarnel
