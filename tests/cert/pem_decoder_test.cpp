// Tests of Base64 decoding with and without PEM armour.
#include "cert/pem_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/cert/fixture_files.h"

namespace tarnel {
namespace {

using test::ReadFixture;

long Decode(const std::string& text, std::vector<std::uint8_t>* out, std::size_t capacity = 0) {
    out->assign(capacity ? capacity : text.size() * 3 / 4 + 1, 0xEE);
    const long n = DecodePemOrBase64(text.data(), text.size(), out->data(), out->size());
    if (n > 0) out->resize(static_cast<std::size_t>(n));
    return n;
}

TEST(DecodePemOrBase64, ArmouredAndBareTextGiveTheDer) {
    const auto der = ReadFixture("user.der");
    for (const char* file : {"user.pem", "user.b64"}) {
        const auto text = ReadFixture(file);
        std::vector<std::uint8_t> out;
        ASSERT_EQ(Decode(std::string(text.begin(), text.end()), &out),
                  static_cast<long>(der.size()))
            << file;
        EXPECT_EQ(out, der) << file;
    }
    // CRLF line breaks and blanks inside the body vanish.
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Decode("-----BEGIN X-----\r\n\r\nQU JD\r\nRA==\r\n-----END X-----\r\n", &out), 4);
    EXPECT_EQ(out, test::Bytes("ABCD"));
}

TEST(DecodePemOrBase64, Results) {
    struct Case {
        const char* text;
        long expected;
        const char* bytes;
    };
    const Case cases[] = {
        {"QUJD", 3, "ABC"},
        {"QUI=", 2, "AB"},
        {"QQ==", 1, "A"},
        {"QUJD\n\n\t ", 3, "ABC"},  // trailing non-Base64 dropped
        {"-----BEGIN CERTIFICATE\nQUJD\n-----END CERTIFICATE-----", -1, nullptr},
        {"-----BEGIN ONLY", -1, nullptr},        // no closing dashes at all
        {"-----BEGIN X----- QUJD", 0, nullptr},  // body must start at a Base64 character
        {"-----BEGIN X-----\n*QUJD", 0, nullptr},
        {"-----BEGIN X-----\n", 0, nullptr},  // no body
        {"QUJ", -1, nullptr},                 // not a multiple of four
        {"QUJDR", -1, nullptr},
        {"Q===", -1, nullptr},  // more padding than a group allows
        {"====", -1, nullptr},
        // "=" inside the body: the old reading decoded these to other bytes.
        {"QQ==QUJD", -1, nullptr},
        {"QUI=QUJD", -1, nullptr},
        {"QU=D", -1, nullptr},
        {"QUJD\nQQ==\nQUJD", -1, nullptr},
        {"-----BEGIN X-----\nQQ==\nQUJD\n-----END X-----", -1, nullptr},
        // What PEM readers accept around the armour and the body.
        {"-----BEGIN X-----  \t\r\nQUJD\n-----END X-----", 3, "ABC"},
        {"-----BEGIN X-----\n  QUJD\n\tRA==\n-----END X-----", 4, "ABCD"},
        {"note ----- before\n-----BEGIN X-----\nQUJD\n-----END X-----", 3, "ABC"},
        {"0 note\n-----BEGIN X-----\nQUJD\n-----END X-----", 3, "ABC"},
        {"  QUJD\n", 3, "ABC"},
        {"", 0, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out;
        EXPECT_EQ(Decode(c.text, &out), c.expected) << c.text;
        if (c.bytes) {
            EXPECT_EQ(out, test::Bytes(c.bytes)) << c.text;
        }
    }
}

TEST(DecodePemOrBase64, NeverWritesPastTheCapacity) {
    const std::string text = "QUJDREVG";  // 6 bytes
    std::vector<std::uint8_t> out(8, 0xEE);
    EXPECT_EQ(DecodePemOrBase64(text.data(), text.size(), out.data(), 5), 0);
    EXPECT_EQ(out, std::vector<std::uint8_t>(8, 0xEE));
    EXPECT_EQ(DecodePemOrBase64(text.data(), text.size(), out.data(), 6), 6);
    EXPECT_EQ(out[6], 0xEE);
    EXPECT_EQ(DecodePemOrBase64(nullptr, 4, out.data(), 6), 0);
    EXPECT_EQ(DecodePemOrBase64(text.data(), text.size(), nullptr, 6), 0);
}

}  // namespace
}  // namespace tarnel
