// The language files shipped with the manager: each one loads as the program loads it, names its
// own language, and keeps what the program fills into or reads out of the English texts
// (placeholders, accelerator markers, line breaks).
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <algorithm>

#include "config/ini_document.h"
#include "config/language_manager.h"
#include "tests/config/test_util.h"

namespace tarnel {
namespace {

// English texts of the program whose translation must keep something: printf-style placeholders
// that the program replaces in order, "&" accelerator markers, or "\r\n" line breaks.
struct EnglishText {
    // Key of the text in a file's [strings] section, written there in decimal.
    int id;
    // The text as the program has it, ASCII only, so QString::fromLatin1 reads it unchanged.
    const char* english;
};
// Every shipped file must translate each of these ids, and only the keys listed here may hold a
// "%" or an "&" accelerator in any file.
const EnglishText kEnglishTexts[] = {
    {101, "&About Tarnel PKI Manager..."},
    {1011, "&Initialize"},
    {1013, "&Unblock"},
    {1014, "Chan&ge SO PIN"},
    {1108, "Pin length(%d - %d bytes)"},
    {1110, "(%d - %d)"},
    {1111, "no more than %d minutes;0 as no timeout"},
    {30035, "Login to %s.\r\n\r\nMore functions are available after logging in"},
    {30036, "Change user PIN of %s"},
    {30037, "Change SO PIN of %s"},
    {30040, "Unlock %s"},
    {30056, "Change name of %s"},
    {33009, "Delete the selected %d object(s)"},
    {33010,
     "Delete selected container and data within.\r\nAll certificates and keys in the container "
     "would not be available any more"},
    {33011,
     "Delete date within selected token.\r\nAll containers, certificates and keys in the token "
     "would not be available any more"},
    {33012, "Try again? You now have %d Chances"},
    {33019,
     "Now it's the last chance to try.\r\nIf the user PIN is still incorrect, the token will be "
     "locked"},
    {33025, "Please install %s correctly before using the manager"},
    {33034, "Please input %d - %d bytes SO PIN"},
    {33035, "Please input %d - %d bytes user PIN"},
    {33061,
     "Initialize the selected token\r\nAll data in the token will be cleared ,including "
     "contentcontainers, certificates and keys"},
    {33063, "the certificate to be imported will replace the existing certificate: %s."},
    {33075, "You now have %d Chances"},
    {33084, "Token supports RSA key pairs is %ld bits - %ld bits  only!"},
    {34122, "%d tries left"},
    {34130,
     "Failed\r\nThis token does not support renaming: its module can only set a name when the "
     "token is initialized"},
    {34131, "%d object(s) deleted, %d not deleted"},
};

// Lists the printf-style conversions of a text in order, so comparing two lists catches a dropped,
// added, reordered or retyped placeholder: for 33084 the English gives ["%ld", "%ld"], and a
// translation with "%d" or "%s" there fails.
QStringList Placeholders(const QString& text) {
    // Static, so the pattern is compiled once for all calls; it accepts flags, width, precision
    // and an ll, l or h length before the conversion letter, and "%%" matches as one token, so
    // "50%%" yields ["%%"].
    static const QRegularExpression kPattern(
        QStringLiteral("%[-+ #0]*[0-9]*(?:\\.[0-9]+)?(?:ll|l|h)?[diouxXsScfgeEp%]"));
    QStringList found;
    // globalMatch walks non-overlapping matches from left to right, which keeps the order in which
    // the program fills them in.
    for (auto it = kPattern.globalMatch(text); it.hasNext();) found << it.next().captured();
    return found;
}

// The accelerator markers of a caption ("&&" is a literal ampersand).
int Accelerators(QString text) {
    // Literal ampersands go first so they are not counted: "Chan&ge SO PIN" gives 1, "A&&B" gives
    // 0, and "&&&x" leaves "&x" and gives 1.
    text.remove(QStringLiteral("&&"));
    return static_cast<int>(text.count(QLatin1Char('&')));
}

// The macro is a string literal joined with "/lang" at compile time; every test reads the shipped
// files from here.
const QString kLangDir = QStringLiteral(TARNEL_RESOURCES_DIR "/lang");

QStringList ShippedFiles() {
    // Returns bare names matching tkmgr_*.lng, sorted by name; callers join them to kLangDir, and
    // the sort keeps the order of traced failures stable.
    return QDir(kLangDir).entryList({QStringLiteral("tkmgr_*.lng")}, QDir::Files, QDir::Name);
}

TEST(LanguageFiles, AreShipped) {
    // The other tests loop over this list and would pass with nothing checked if it were empty;
    // the directory is printed to show where the search looked.
    EXPECT_FALSE(ShippedFiles().isEmpty()) << kLangDir.toStdString();
}

TEST(LanguageFiles, AreUtf8WithByteOrderMarkAndCrLfLines) {
    for (const QString& name : ShippedFiles()) {
        SCOPED_TRACE(name.toStdString());
        // Raw bytes are read so the byte order mark and line ends are checked as stored, before
        // any decoding could change them.
        const QByteArray bytes = test::ReadBytes(kLangDir + u'/' + name);
        // The UTF-8 byte order mark must open the file, and the last line must be ended.
        EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
        EXPECT_TRUE(bytes.endsWith("\r\n"));
        // A lone LF would join two lines into one value; a lone CR would end up inside a value.
        qsizetype lone = -1;
        // The loop stops at the first lone byte, so only that byte's offset is reported.
        for (qsizetype i = 0; i < bytes.size() && lone < 0; ++i) {
            // An LF at offset 0 has no CR before it and counts as lone.
            const bool lone_lf = bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r');
            // A CR that is the last byte has nothing after it and counts as lone.
            const bool lone_cr =
                bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n');
            if (lone_lf || lone_cr) lone = i;
        }
        EXPECT_EQ(lone, -1) << "offset of a lone line-end byte";
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8(bytes);
        // hasError is set by any invalid sequence met while decoding, and the whole file has been
        // decoded at this point.
        EXPECT_FALSE(utf8.hasError()) << "not valid UTF-8";
        EXPECT_FALSE(text.isEmpty());
    }
}

TEST(LanguageFiles, LoadAsTheLanguageOfTheirFileName) {
    // Anchored, with exactly four digits: tkmgr_1065.lng gives 1065, while a name such as
    // tkmgr_65.lng fails to match.
    static const QRegularExpression kName(QStringLiteral("^tkmgr_([0-9]{4})\\.lng$"));
    for (const QString& name : ShippedFiles()) {
        SCOPED_TRACE(name.toStdString());
        const QRegularExpressionMatch match = kName.match(name);
        // ASSERT returns from the test body, so a misnamed file also stops the checks of every
        // file sorted after it.
        ASSERT_TRUE(match.hasMatch());
        const int id = match.captured(1).toInt();

        IniDocument document;
        // FailedLine tells which line of the file the document could not read.
        ASSERT_TRUE(document.LoadFile(kLangDir + u'/' + name)) << "line " << document.FailedLine();
        const IniSection* settings = document.FindSection(QStringLiteral("settings"));
        ASSERT_NE(settings, nullptr);
        // The CodePage setting must equal the number in the file name; the manager is later asked
        // for the same number.
        EXPECT_EQ(settings->GetInt(QStringLiteral("CodePage")), id);
        const QString language = settings->GetString(QStringLiteral("Language"));
        EXPECT_NE(language, kMissingValue);
        // A Language made only of blanks fails here, even though the key is present.
        EXPECT_FALSE(language.trimmed().isEmpty());
        EXPECT_NE(settings->GetString(QStringLiteral("FontFace")), kMissingValue);
        EXPECT_GT(settings->GetInt(QStringLiteral("FontHeight")), 0);
        const IniSection* strings = document.FindSection(QStringLiteral("strings"));
        ASSERT_NE(strings, nullptr);
        // Keys must be plain decimal: after the round trip "0100" becomes "100" and "12a" becomes
        // "0", so both fail.
        for (const auto& [key, value] : strings->Entries()) {
            EXPECT_EQ(QString::number(key.toInt()), key) << "key is not a text id";
        }

        // A fresh manager uses the same folder and backslash base as the manager tests, so the
        // file it loads for this id is the one just checked.
        LanguageManager manager;
        manager.SetLanguageFolder(QStringLiteral(TARNEL_RESOURCES_DIR "/"));
        manager.SetLanguageFileBase(QStringLiteral("lang\\tkmgr"));
        manager.SetLanguageId(id);
        EXPECT_EQ(manager.GetLanguageCodePage(), id);
        // IsLoaded must hold, because a file the manager rejects would otherwise look fine through
        // the English fallbacks.
        EXPECT_TRUE(manager.IsLoaded());
        EXPECT_EQ(manager.LanguageName(), language);
        // TranslateText returns its second argument when a key is missing, so this fails for a
        // file that does not translate 30028.
        EXPECT_NE(manager.TranslateText(30028, QStringLiteral("Token List")),
                  QStringLiteral("Token List"));
    }
}

TEST(LanguageFiles, KeepWhatTheProgramFillsIn) {
    for (const QString& name : ShippedFiles()) {
        SCOPED_TRACE(name.toStdString());
        IniDocument document;
        ASSERT_TRUE(document.LoadFile(kLangDir + u'/' + name));
        const IniSection* strings = document.FindSection(QStringLiteral("strings"));
        ASSERT_NE(strings, nullptr);

        for (const EnglishText& text : kEnglishTexts) {
            SCOPED_TRACE(text.id);
            const QString english = QString::fromLatin1(text.english);
            // Looked up by the id in decimal, which is how the keys are written.
            const QString translated = strings->GetString(QString::number(text.id));
            ASSERT_NE(translated, kMissingValue) << "no translation";
            // The lists must match element by element: for 1108, a translation must have "%d" and
            // then "%d", in that order.
            EXPECT_EQ(Placeholders(translated), Placeholders(english)) << translated.toStdString();
            EXPECT_EQ(Accelerators(translated), Accelerators(english)) << translated.toStdString();
            // Counts CR LF pairs in the value as the document returns it, so a translation must
            // keep as many line breaks as the English.
            EXPECT_EQ(translated.count(QStringLiteral("\r\n")),
                      english.count(QStringLiteral("\r\n")))
                << translated.toStdString();
        }

        // Elsewhere the program fills nothing in and has no accelerator, so a "%" or "&" would be
        // shown as it stands; and a backslash left after unescaping is an escape written wrongly.
        for (const auto& [key, value] : strings->Entries()) {
            SCOPED_TRACE(key.toStdString());
            // A key counts as listed when some entry of kEnglishTexts has that id in decimal.
            const bool listed =
                std::any_of(std::begin(kEnglishTexts), std::end(kEnglishTexts),
                            [&](const EnglishText& t) { return QString::number(t.id) == key; });
            if (!listed) {
                // Even "%%" fails here, since any percent sign counts.
                EXPECT_FALSE(value.contains(u'%')) << value.toStdString();
                EXPECT_EQ(Accelerators(value), 0) << value.toStdString();
            }
            // Applies to every key, whether listed or not.
            EXPECT_FALSE(value.contains(u'\\')) << value.toStdString();
        }
    }
}

}  // namespace
}  // namespace tarnel
