// INI text: line splitting, headers, comments, key rules, unescaping, ordering, typed getters,
// serialization and file decoding by byte-order mark.
#include "config/ini_document.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "tests/config/test_util.h"

namespace tarnel {
namespace {

struct Value {
    QString section, key, value;
};
// failed_line is 0 when the parse succeeds. serialized is checked even after a failure, so it
// records which entries were kept up to the failing line.
struct ParseCase {
    const char* name;
    QString text;
    bool ok;
    int failed_line;
    QString serialized;         // the whole document after the parse
    std::vector<Value> values;  // extra value checks
};

// Lets gtest print the case name rather than the raw bytes of the struct in failure messages.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class IniParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IniParse, AcceptsAndKeeps) {
    const ParseCase& c = GetParam();
    IniDocument doc;
    EXPECT_EQ(doc.Parse(c.text), c.ok);
    EXPECT_EQ(doc.FailedLine(), c.failed_line);
    EXPECT_EQ(doc.ToText(), c.serialized);
    for (const Value& v : c.values) {
        const IniSection* s = doc.FindSection(v.section);
        ASSERT_NE(s, nullptr) << v.section.toStdString();
        EXPECT_EQ(s->GetString(v.key), v.value) << v.key.toStdString();
    }
}

// U+10000 is stored as the surrogate pair D800 DC00, and U+FF00 as the single unit FF00. Sorting
// by UTF-16 code unit compares 0xD800 with 0xFF00 and puts the surrogate header first, which is
// the reverse of code point order.
const QString kSurrogate = QString::fromUtf16(u"\U00010000");
const QString kFullwidth = QString::fromUtf16(u"\uFF00");

INSTANTIATE_TEST_SUITE_P(
    Cases, IniParse,
    ::testing::Values(
        ParseCase{"BlanksAroundKeyAndValue",
                  "[s]\r\n  key \t=  1 \r\n",
                  true,
                  0,
                  "[s]\r\nkey=  1 \r\n",
                  {{"s", "key", "  1 "}}},
        ParseCase{"KeyBeforeHeaderFails", "a=1\r\n[s]\r\nb=2\r\n", false, 1, "", {}},
        ParseCase{"CommentsBeforeHeader",
                  "; c\r\n  # d=1\r\n[s]\r\n;x=1\r\na=1",
                  true,
                  0,
                  "[s]\r\na=1\r\n",
                  {}},
        ParseCase{"DuplicateKeyStopsAndKeepsFirst",
                  "[s]\r\na=1\r\nb=3\r\na=2\r\nc=4",
                  false,
                  4,
                  "[s]\r\na=1\r\nb=3\r\n",
                  {}},
        ParseCase{"HeaderRunsToLastBracket", "[a]b]tail\r\nk=v", true, 0, "[a]b]\r\nk=v\r\n", {}},
        ParseCase{
            "HeaderWithoutBracketRunsToEnd", " [abc \r\nk=v", true, 0, "[abc ]\r\nk=v\r\n", {}},
        ParseCase{"EmptyHeaderFails", "[s]\r\nk=v\r\n[]\r\nj=w", false, 3, "[s]\r\nk=v\r\n", {}},
        ParseCase{"CaseSensitiveSectionsSortedByCodeUnit",
                  "[pin]\r\nb=1\r\na=2\r\n[PIN]\r\nz=1\r\n",
                  true,
                  0,
                  "[PIN]\r\nz=1\r\n[pin]\r\na=2\r\nb=1\r\n",
                  {}},
        ParseCase{"SurrogatesSortBeforeHighBmp",
                  "[" + kFullwidth + "]\r\n[" + kSurrogate + "]",
                  true,
                  0,
                  "[" + kSurrogate + "]\r\n[" + kFullwidth + "]\r\n",
                  {}},
        ParseCase{"SplitAtFirstEquals", "[s]\r\na = b=c", true, 0, "[s]\r\na= b=c\r\n", {}},
        ParseCase{"LineWithoutEqualsIgnored",
                  "[s]\r\njunk\r\n\r\n   \r\nk=v",
                  true,
                  0,
                  "[s]\r\nk=v\r\n",
                  {}},
        ParseCase{"LfOnlyLines", "[s]\nk=v\nj=w", true, 0, "[s]\r\nj=w\r\nk=v\r\n", {}},
        ParseCase{"LoneLfBeforeCrLfStaysInLine",
                  "[s]\r\nk=v\nj=w\r\n",
                  true,
                  0,
                  "[s]\r\nk=v\nj=w\r\n",
                  {{"s", "k", "v\nj=w"}}},
        ParseCase{"HeaderJoinedByLoneLf", "[s]\nk=v]\r\n", true, 0, "[s]\nk=v]\r\n", {}},
        ParseCase{"TextEndsAtNul",
                  QStringLiteral("[s]\r\nk=v") + QChar(0) + "\r\nj=w",
                  true,
                  0,
                  "[s]\r\nk=v\r\n",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each raw value is parsed as k in [s]. The expected values are not those of one left-to-right
// escape scan: four backslashes give one, and a lone U+0001 gives a backslash followed by r. In
// C:\dir\new only \n is turned into a newline.
TEST(IniUnescape, StepsInOrder) {
    struct Case {
        QString raw, value;
    } cases[] = {
        {"a\\tb", "a\tb"},
        {"a\\\\tb", "a\\tb"},
        {"\\\\\\\\", "\\"},
        {"\\r\\n", "\r\n"},
        {"x\\\\r y\\\\n", "x\\r y\\n"},
        {QString(QChar(1)), "\\r"},
        {"\\\\\\t", "\\t"},
        {"C:\\dir\\new", "C:\\dir\new"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        IniDocument doc;
        ASSERT_TRUE(doc.Parse("[s]\r\nk=" + c.raw));
        EXPECT_EQ(doc.FindSection("s")->GetString("k"), c.value) << c.raw.toStdString();
    }
}

// GetInt reads a leading integer after blanks and stops at the first other character. Out-of-range
// values saturate, for example 99999999999 gives INT_MAX. GetBool is true only when the trimmed
// value is exactly "1", so "01" and "true" are false while "\t1\r" is true.
TEST(IniSection, TypedGetters) {
    IniSection s("s");
    struct Case {
        QString value;
        int as_int;
        bool as_bool;
    } cases[] = {
        {"42abc", 42, false},
        {" -7 ", -7, false},
        {"abc", 0, false},
        {"+5", 5, false},
        {"1 ", 1, true},
        {"\t1\r", 1, true},
        {"01", 1, false},
        {"true", 0, false},
        {"99999999999", INT_MAX, false},
        {"-99999999999", INT_MIN, false},
    };
    for (const Case& c : cases) {
        s.SetString("k", c.value);
        EXPECT_EQ(s.GetInt("k"), c.as_int) << c.value.toStdString();
        EXPECT_EQ(s.GetBool("k"), c.as_bool) << c.value.toStdString();
    }
    EXPECT_EQ(s.GetString("absent"), kMissingValue);
    EXPECT_EQ(s.GetInt("absent"), 0);
    EXPECT_FALSE(s.GetBool("absent"));
    // TrimBlanks returns a string made only of blanks unchanged rather than empty.
    EXPECT_EQ(TrimBlanks(" \t "), " \t ");
    EXPECT_EQ(TrimBlanks(" a b\r"), "a b");

    // Insert adds a key only when it is absent and keeps the first value. SetString and SetBool
    // overwrite, and SetBool false stores "0".
    EXPECT_TRUE(s.Insert("new", "1"));
    EXPECT_FALSE(s.Insert("new", "2"));
    EXPECT_EQ(s.GetString("new"), "1");
    s.SetBool("new", false);
    EXPECT_EQ(s.GetString("new"), "0");
}

TEST(IniDocument, SectionsAreFoundOrCreated) {
    IniDocument doc;
    EXPECT_EQ(doc.FindSection("a"), nullptr);
    EXPECT_TRUE(doc.IsEmpty());
    // An empty section name is refused. Asking again for an existing name returns the same
    // pointer, not a new section.
    EXPECT_EQ(doc.GetOrCreateSection(""), nullptr);
    IniSection* a = doc.GetOrCreateSection("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(doc.GetOrCreateSection("a"), a);
    EXPECT_EQ(doc.FindSection("a"), a);
    doc.Clear();
    EXPECT_EQ(doc.FindSection("a"), nullptr);
}

// Without a buffer Serialize returns the needed length in UTF-16 units including the closing NUL.
// An empty document returns 0. Here that length is 5 for "[S]\r\n", 5004 for the long a line and 5
// for "b=2\r\n", plus 1, which is 5015. A buffer one unit short gets nothing written and the call
// returns 0.
TEST(IniDocument, SerializeTwoCallRule) {
    IniDocument doc;
    EXPECT_EQ(doc.Serialize(), 0);
    IniSection* s = doc.GetOrCreateSection("S");
    s->SetString("b", "2");
    s->SetString("a", QString(5000, u'x'));
    const qsizetype needed = doc.Serialize();
    EXPECT_EQ(needed, (1 + 4) + (1 + 5000 + 3) + (1 + 1 + 3) + 1);
    std::vector<char16_t> buffer(needed + 1, u'#');
    EXPECT_EQ(doc.Serialize(buffer.data(), needed - 1), 0);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(doc.Serialize(buffer.data(), needed), needed);
    EXPECT_EQ(buffer[needed - 1], 0);
    EXPECT_EQ(buffer[needed], u'#');
    const QString text = QString::fromUtf16(buffer.data(), needed - 1);
    EXPECT_EQ(text, "[S]\r\na=" + QString(5000, u'x') + "\r\nb=2\r\n");
}

struct FileCase {
    const char* name;
    QByteArray bytes;
    bool ok;
    QString value;  // of [s] k when ok
};

// The mark chooses the decoding. FF FE means UTF-16LE, and an odd last byte is still read, here as
// 'A'. FE FF is refused. A UTF-8 mark or no mark both decode as UTF-8. A NUL byte ends the text.
// body.mid(7) skips the 7 characters of "[s]\r\nk=".
TEST(IniDocument, LoadFileByByteOrderMark) {
    const QString body = QString::fromUtf16(u"[s]\r\nk=Zo\u00EB \u4E2D");
    const FileCase cases[] = {
        {"Utf16Le", "\xFF\xFE" + test::Utf16Le(body), true, body.mid(7)},
        {"Utf16LeOddTail", "\xFF\xFE" + test::Utf16Le(body) + "A", true, body.mid(7) + "A"},
        {"Utf16Be", QByteArray("\xFE\xFF\0[\0s\0]", 8), false, {}},
        {"Utf8Bom", "\xEF\xBB\xBF" + body.toUtf8(), true, body.mid(7)},
        {"AnsiIsUtf8Here", body.toUtf8(), true, body.mid(7)},
        {"EndsAtNulByte", QByteArray("[s]\r\nk=ab\0cd", 12), true, "ab"},
        {"Empty", QByteArray(), false, {}},
        {"OnlyMark", "\xFF\xFE", false, {}},
        {"KeyBeforeSection", "k=v\r\n", false, {}},
    };
    QTemporaryDir dir;
    for (const FileCase& c : cases) {
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(test::WriteBytes(path, c.bytes));
        IniDocument doc;
        EXPECT_EQ(doc.LoadFile(path), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(doc.FindSection("s")->GetString("k"), c.value) << c.name;
        }
    }
}

// A missing file, a big-endian mark and a folder all fail without clearing the previously parsed
// [keep] section.
TEST(IniDocument, FailedLoadLeavesDocumentAlone) {
    QTemporaryDir dir;
    IniDocument doc;
    ASSERT_TRUE(doc.Parse(QStringLiteral("[keep]\r\nk=v")));
    EXPECT_FALSE(doc.LoadFile(dir.filePath("missing.lng")));
    ASSERT_TRUE(test::WriteBytes(dir.filePath("be"), "\xFE\xFF"));
    EXPECT_FALSE(doc.LoadFile(dir.filePath("be")));
    EXPECT_FALSE(doc.LoadFile(dir.path()));  // a folder
    EXPECT_NE(doc.FindSection("keep"), nullptr);
}

TEST(IniDocument, ManyKeysParseQuickly) {
    // 100,000 LF-terminated keys: the line scan must stay linear.
    QString text = QStringLiteral("[strings]\n");
    for (int i = 0; i < 100000; ++i) text += QString::number(i) + QStringLiteral("=text\n");
    IniDocument doc;
    ASSERT_TRUE(doc.Parse(text));
    EXPECT_EQ(doc.FindSection("strings")->Entries().size(), 100000u);
    // Reading the last key confirms that the scan reached the end of the 100,000 lines.
    EXPECT_EQ(doc.FindSection("strings")->GetString("99999"), "text");
}

}  // namespace
}  // namespace tarnel
