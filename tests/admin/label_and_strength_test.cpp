// The shortened token names of the PIN prompts and the PIN strength rule.
#include <gtest/gtest.h>

#include <string>

#include "admin/pin_strength.h"
#include "admin/token_label.h"

namespace tarnel {
namespace {

TEST(TokenLabel, ShortenedForThePrompts) {
    struct Row {
        const char* name;
        const char* login;
        const char* change;
    };
    const Row rows[] = {
        {"ALICE", " ALICE ", "ALICE"},
        {"FOURTEEN CHARS", " FOURTEEN CHARS ", "FOURTEEN CHARS"},
        // 15 characters fit the change prompt but not the login prompt with its blanks.
        {"FIFTEEN CHARSXY", "FIFTEEN CHARSXY...", "FIFTEEN CHARSXY"},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP...", "ABCDEFGHIJKLMNOP..."},
        // A dot among the kept characters: cut back to just before it.
        {"ab.defghijklmnopqr", "ab...", "ab..."},
        {"", "  ", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(LoginPromptLabel(QString::fromUtf8(r.name)).toStdString(), r.login) << r.name;
        EXPECT_EQ(PinChangePromptLabel(QString::fromUtf8(r.name)).toStdString(), r.change)
            << r.name;
    }
}

TEST(PinStrength, Table) {
    struct Row {
        std::string pin;
        int strength;
    };
    const Row rows[] = {
        {"", kPinWeak},
        {"abc", kPinWeak},
        {"!@#", kPinWeak},  // three characters are weak whatever they are
        {"abcd", kPinWeak},
        {"1234", kPinWeak},
        {"123456", kPinWeak},
        {"abcd1234", kPinMedium},
        {"abcD1234", kPinStrong},
        {"Ab!c", kPinMedium},
        {"Ab!cd", kPinStrong},
        {"12345678901234567", kPinMedium},  // 17 digits
        {"1234567890123456", kPinWeak},
        {"!!!!", kPinMedium},
        {"!!!!!!!!!!!!!!!!!", kPinStrong},
        {"1234!", kPinMedium},
        {"1234!6789", kPinStrong},
        {"a1B2", kPinStrong},
        {"\xC3\xA9\xC3\xA9", kPinWeak},  // characters outside ASCII belong to no class
    };
    for (const Row& r : rows) {
        EXPECT_EQ(EvaluatePinStrength(reinterpret_cast<const std::uint8_t*>(r.pin.data()),
                                      static_cast<int>(r.pin.size())),
                  r.strength)
            << r.pin;
    }
    EXPECT_EQ(EvaluatePinStrength(nullptr, 5), kPinWeak);
}

}  // namespace
}  // namespace tarnel
