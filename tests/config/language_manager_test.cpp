// Localization: file name, required keys, fallbacks to English, the reload rule, the length cut,
// installation values, the locale mapping and translation of dialog texts by control id.
#include "config/language_manager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QObject>
#include <QVariant>

#include "config/install_registry.h"
#include "config/ui_language.h"
#include "tests/config/test_util.h"

namespace tarnel {
namespace {

// Each test gets its own temporary folder with a lang subfolder and a manager pointed at it, so
// files written by one test never reach another.
class Language : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir(dir_.path()).mkpath("lang"));
        // Together, this folder and base make the manager read lang/tkmgr_NNNN.lng under the
        // temporary folder, which is the name WriteLanguage writes.
        lm_.SetLanguageFolder(dir_.path() + "/");
        lm_.SetLanguageFileBase("lang\\tkmgr");
    }
    void WriteLanguage(int id, const QByteArray& bytes) {
        // The id is zero-padded to four digits, so id 9 is written as lang/tkmgr_0009.lng.
        ASSERT_TRUE(
            test::WriteBytes(dir_.filePath(QString::asprintf("lang/tkmgr_%04d.lng", id)), bytes));
    }
    QTemporaryDir dir_;
    LanguageManager lm_;
};

// A valid file with no byte order mark and no FontFace or FontHeight, whose CodePage matches the
// id it is written under; tests append lines to it or edit it.
const QByteArray kFarsi =
    "[settings]\r\nCodePage=1065\r\nLanguage=Farsi\r\n[strings]\r\n33001=Translated\r\n"
    "1015=Login FA\r\n";

TEST_F(Language, NoFileMeansEnglish) {
    // No file was written for 1065, so every query falls back.
    lm_.SetLanguageId(1065);
    EXPECT_EQ(lm_.TranslateText(33001, "Hello"), "Hello");
    // 1033 is the number reported for English, the same number the locale test maps en_US to.
    EXPECT_EQ(lm_.GetLanguageCodePage(), 1033);
    EXPECT_EQ(lm_.LanguageName(), "English");
    EXPECT_FALSE(lm_.IsLoaded());
}

TEST_F(Language, TranslatesFromTheFileOfTheLanguage) {
    // This time the file carries a UTF-8 byte order mark and an empty value for 33002.
    WriteLanguage(1065, "\xEF\xBB\xBF" + kFarsi + "33002=\r\n");
    lm_.SetLanguageId(1065);
    EXPECT_EQ(lm_.TranslateText(33001, "Hello"), "Translated");
    EXPECT_EQ(lm_.TranslateText(33003, "Absent"), "Absent");
    // An empty value counts as a translation and is returned as it stands, unlike an absent key.
    EXPECT_EQ(lm_.TranslateText(33002, "Empty"), "");
    // Dialogs, controls and messages share one key space.
    EXPECT_EQ(lm_.TranslateText(1015, "login"), "Login FA");
    EXPECT_EQ(lm_.GetLanguageCodePage(), 1065);
    EXPECT_EQ(lm_.LanguageName(), "Farsi");
    // The file names no font, so these are the values used in its place.
    EXPECT_EQ(lm_.FontFace(), "Tahoma");
    EXPECT_EQ(lm_.FontHeight(), 8);

    // The id is set before its file exists, yet the lookup below reads the file: loading waits for
    // the first query after a setter, not for the setter itself.
    lm_.SetLanguageId(9);
    WriteLanguage(9,
                  "[settings]\r\nCodePage=9\r\nLanguage=Nine\r\nFontFace=Sans\r\n"
                  "FontHeight=11\r\n[strings]\r\n1=one\r\n");
    EXPECT_EQ(lm_.TranslateText(1, "x"), "one");
    EXPECT_EQ(lm_.FontFace(), "Sans");
    EXPECT_EQ(lm_.FontHeight(), 11);
}

TEST_F(Language, InvalidFilesFallBackToEnglish) {
    // Each text differs from a valid file in the one respect noted beside it: section names are
    // matched with their case, a repeated key makes its line unreadable, and a text opened by the
    // big-endian UTF-16 mark is rejected.
    const QByteArray cases[] = {
        "[settings]\r\nCodePage=1065\r\n[strings]\r\n33001=x\r\n",                   // no Language
        "[settings]\r\nCodePage=-1\r\nLanguage=L\r\n[strings]\r\n33001=x\r\n",       // CodePage -1
        "[settings]\r\nLanguage=L\r\n[strings]\r\n33001=x\r\n",                      // no CodePage
        "[Settings]\r\nCodePage=1065\r\nLanguage=L\r\n[strings]\r\n33001=x\r\n",     // no settings
        "[settings]\r\nCodePage=1065\r\nLanguage=L\r\n[Strings]\r\n33001=x\r\n",     // no strings
        "[settings]\r\nCodePage=1065\r\nLanguage=L\r\n[strings]\r\n1=a\r\n1=b\r\n",  // bad line
        "\xFE\xFF" + test::Utf16Le(QString::fromLatin1(kFarsi)),                     // UTF-16BE
        QByteArray(),
    };
    // Ids start at 2001, so each case is written and selected under its own number.
    int id = 2000;
    for (const QByteArray& bytes : cases) {
        WriteLanguage(++id, bytes);
        lm_.SetLanguageId(id);
        // Streaming the id names the failing case.
        EXPECT_EQ(lm_.TranslateText(33001, "Hello"), "Hello") << id;
        EXPECT_EQ(lm_.GetLanguageCodePage(), 1033) << id;
        EXPECT_FALSE(lm_.IsLoaded()) << id;
    }
}

TEST_F(Language, LongTranslationsAreCut) {
    // A UTF-16LE text with its byte order mark is read, unlike the big-endian one above.
    WriteLanguage(
        1065, "\xFF\xFE" + test::Utf16Le(QString::fromLatin1(kFarsi) + "1=" + QString(5000, u'a') +
                                         "\r\n2=" + QString(3500, u'b') + "\r\n"));
    lm_.SetLanguageId(1065);
    // A 5000-character value comes back as its first 3499 characters, while a 3500-character value
    // comes back whole.
    EXPECT_EQ(lm_.TranslateText(1, "x"), QString(3499, u'a'));
    EXPECT_EQ(lm_.TranslateText(2, "x"), QString(3500, u'b'));
}

TEST_F(Language, ReloadsOnlyWhenASetterChangesItsValue) {
    WriteLanguage(1065, kFarsi);
    lm_.SetLanguageId(1065);
    EXPECT_EQ(lm_.TranslateText(33001, "Hello"), "Translated");
    // The file changes on disk, but only a setter that changes its value makes the manager read it
    // again.
    WriteLanguage(1065, QByteArray(kFarsi).replace("Translated", "Second"));
    lm_.SetLanguageId(1065);  // the loaded file's CodePage: unchanged
    // These are the same folder and base SetUp gave, so nothing changes and nothing is reloaded.
    lm_.SetLanguageFolder(dir_.path() + "/");
    lm_.SetLanguageFileBase("lang\\tkmgr");
    EXPECT_EQ(lm_.TranslateText(33001, "Hello"), "Translated");
    // These are two real changes; the second restores the old base, so the next query reads the
    // edited file.
    lm_.SetLanguageFileBase("lang\\other");
    lm_.SetLanguageFileBase("lang\\tkmgr");
    EXPECT_EQ(lm_.TranslateText(33001, "Hello"), "Second");

    // A failed load is not retried until a setter changes something.
    lm_.SetLanguageId(1041);
    // There is no file for 1041, so the load fails and the manager falls back to English.
    EXPECT_EQ(lm_.TranslateText(33001, "Hello"), "Hello");
    WriteLanguage(1041, QByteArray(kFarsi).replace("1065", "1041"));
    EXPECT_EQ(lm_.TranslateText(33001, "Hello"), "Hello");
    lm_.SetLanguageId(1041);  // after the failure the id reads 1033: this is a change
    EXPECT_EQ(lm_.TranslateText(33001, "Hello"), "Translated");
}

TEST_F(Language, ManyKeys) {
    // The file uses LF line ends only and holds 100000 keys; the last key written must still be
    // found.
    QByteArray text = "[settings]\nCodePage=1065\nLanguage=L\n[strings]\n";
    for (int i = 0; i < 100000; ++i)
        text += QByteArray::number(i) + "=t" + QByteArray::number(i) + "\n";
    WriteLanguage(1065, text);
    lm_.SetLanguageId(1065);
    EXPECT_EQ(lm_.TranslateText(99999, "x"), "t99999");
}

TEST_F(Language, InitFromInstallationValues) {
    const QString conf = dir_.filePath("Tarnel Meridian.conf");
    const QByteArray path_line = "Path=" + dir_.path().toUtf8() + "\n";
    // Read once, so every case compares against the same default.
    const int user_default = UserDefaultUiLanguageId();
    // A numeric id is used as written, and "9abc" reads as 9 from its leading digits; a value of
    // 0, a value without digits, or no key at all gives the user's default.
    struct Case {
        QByteArray conf;
        int language;
    } cases[] = {
        {"[General]\n" + path_line + "InstallLanguageId=1031\n", 1031},
        {"[General]\n" + path_line + "InstallLanguageId=9abc\n", 9},
        {"[General]\n" + path_line + "InstallLanguageId=0\n", user_default},
        {"[General]\n" + path_line + "InstallLanguageId=abc\n", user_default},
        {"[General]\n" + path_line, user_default},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new file each time: settings files are cached by name and modification time.
        const QString conf_n = conf + QString::number(++n);
        ASSERT_TRUE(test::WriteBytes(conf_n, c.conf));
        const auto registry = InstallRegistry::OpenFile(conf_n);
        LanguageManager lm;
        lm.InitLanguageFrom(&*registry, "lang\\tkmgr");
        // The path is Path, then lang/tkmgr_ with the four-digit id, so the second case expects
        // .../lang/tkmgr_0009.lng.
        EXPECT_EQ(lm.LanguageFilePath(),
                  dir_.path() + QString::asprintf("/lang/tkmgr_%04d.lng", c.language))
            << c.conf.toStdString();
    }
    // Without the key: the user's default language, folder and file base left as they were.
    LanguageManager lm;
    // Passes no registry and an empty base.
    lm.InitLanguageFrom(nullptr, "");
    // Even with folder and base empty, the path still carries the leading separator and the
    // underscore.
    EXPECT_EQ(lm.LanguageFilePath(), QString::asprintf("/_%04d.lng", user_default));
    // Without "Path": nothing is set.
    ASSERT_TRUE(test::WriteBytes(conf, "[General]\nInstallLanguageId=1031\n"));
    const auto registry = InstallRegistry::OpenFile(conf);
    LanguageManager none;
    // InstallLanguageId is present, yet without Path even the id stays unset.
    none.InitLanguageFrom(&*registry, "lang\\tkmgr");
    // kUnsetLanguage, formatted as the four-digit id, shows that no id was stored.
    EXPECT_EQ(none.LanguageFilePath(),
              QString::asprintf("/_%04d.lng", LanguageManager::kUnsetLanguage));
}

// Locales outside the table, such as sw_KE, and the C locale map to 1033, the same as en_US.
TEST(UiLanguage, LocaleToLanguageNumber) {
    struct Case {
        const char* locale;
        int id;
    } cases[] = {{"en_US", 1033}, {"zh_CN", 2052}, {"zh_TW", 1028}, {"de_DE", 1031},
                 {"fr_FR", 1036}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"ru_RU", 1049},
                 {"fa_IR", 1065}, {"C", 1033},     {"sw_KE", 1033}};
    for (const Case& c : cases) {
        EXPECT_EQ(LanguageIdForLocale(QLocale(QString::fromLatin1(c.locale))), c.id) << c.locale;
    }
}

// TranslateDialog sets the window title from the key of the dialog's id, and each descendant's
// text from the key of its controlId.
TEST_F(Language, TranslatesObjectTitleAndControlTexts) {
    WriteLanguage(1065, kFarsi + "100=Dialog FA\r\n1016=Label FA\r\n");
    lm_.SetLanguageId(1065);
    QObject dialog;
    dialog.setProperty("windowTitle", "Dialog");
    // Children are owned by dialog and freed with it; an id of 0 leaves controlId unset.
    auto make = [&dialog](int id, const char* text) {
        auto* o = new QObject(&dialog);
        if (id) o->setProperty("controlId", id);
        o->setProperty("text", text);
        return o;
    };
    QObject* login = make(1015, "login");
    QObject* nested = make(1016, "label");
    // The label is moved under a container with no controlId, so the search must descend through
    // objects it does not translate itself.
    nested->setParent(make(0, "container"));
    // 1099 has no key in the file, so its text stays as it is.
    QObject* untranslated = make(1099, "keep");
    QObject* no_id = make(0, "keep");
    lm_.TranslateDialog(&dialog, 100);
    EXPECT_EQ(dialog.property("windowTitle").toString(), "Dialog FA");
    EXPECT_EQ(login->property("text").toString(), "Login FA");
    EXPECT_EQ(nested->property("text").toString(), "Label FA");
    EXPECT_EQ(untranslated->property("text").toString(), "keep");
    EXPECT_EQ(no_id->property("text").toString(), "keep");
    lm_.TranslateDialog(nullptr, 100);  // no window: nothing happens
}

}  // namespace
}  // namespace tarnel

namespace tarnel {
namespace {

TEST(InstallRegistry, VendorKeyMapsToSystemSettingsFile) {
    // The system-wide settings folder comes from XDG_CONFIG_DIRS, read once per process; no
    // other test of this program opens the system settings.
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_DIRS", dir.path().toUtf8());
    const QString key = QStringLiteral("Software\\HDL\\Tarnel Meridian");
    // The part of the key after Software becomes a path under that folder, with .conf added to its
    // last part.
    EXPECT_EQ(InstallRegistry::SettingsFileFor(key), dir.path() + "/HDL/Tarnel Meridian.conf");
    // The folder exists but the file does not, so there is nothing to open.
    EXPECT_FALSE(InstallRegistry::OpenLocalMachine(key).has_value());
    ASSERT_TRUE(QDir(dir.path()).mkpath("HDL"));
    ASSERT_TRUE(test::WriteBytes(dir.filePath("HDL/Tarnel Meridian.conf"),
                                 "[General]\nPath=/opt/tarnel\nInstallLanguageId=2052\n"));
    const auto registry = InstallRegistry::OpenLocalMachine(key);
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(registry->ReadString("Path"), QStringLiteral("/opt/tarnel"));
    EXPECT_EQ(registry->ReadString("InstallLanguageId"), QStringLiteral("2052"));
    // An absent key reads as no value rather than as an empty string.
    EXPECT_EQ(registry->ReadString("Missing"), std::nullopt);
    EXPECT_EQ(registry->ReadString("Path", 5), std::nullopt);  // longer than the caller allows
}

// The install values read as the administrator wrote them: commas and semicolons are part of a
// path, not list separators or comments; a quoted value (as QSettings writes one) is unquoted.
TEST(InstallRegistry, ValuesReadAsWritten) {
    QTemporaryDir dir;
    // Blanks around key and value are trimmed, keys before any section belong to General while
    // other sections are ignored, lines starting with ; or # are comments, and UTF-8 bytes are
    // decoded.
    struct Case {
        QByteArray conf;
        std::optional<QString> path;
    } cases[] = {
        {"[General]\nPath=/opt/a,b\n", "/opt/a,b"},
        {"[General]\nPath=/opt/a, b,c\n", "/opt/a, b,c"},
        {"[General]\nPath=/opt/a;b\n", "/opt/a;b"},
        {"[General]\r\nPath = /opt/tarnel \r\n", "/opt/tarnel"},
        {"Path=/opt/before-any-section\n[Other]\nPath=/no\n", "/opt/before-any-section"},
        {"[General]\nPath=\"/opt/a,b;c \\\"q\\\" \\\\x\"\n", "/opt/a,b;c \"q\" \\x"},
        {"[General]\nPath=/opt/\xC3\xA9t\xC3\xA9\n", QString::fromUtf8("/opt/\xC3\xA9t\xC3\xA9")},
        {"; Path=/commented\n[General]\n# Path=/x\n", std::nullopt},
        {"[Other]\nPath=/not/general\n", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own file: 1.conf, 2.conf and so on.
        const QString conf = dir.filePath(QString::number(++n) + ".conf");
        ASSERT_TRUE(test::WriteBytes(conf, c.conf));
        const auto registry = InstallRegistry::OpenFile(conf);
        // A file that exists opens even when it holds no Path.
        ASSERT_TRUE(registry.has_value());
        EXPECT_EQ(registry->ReadString("Path"), c.path) << c.conf.toStdString();
    }
}

// TranslateText and GetLanguageCodePage here are the free functions, not the members of a
// fixture's manager.
TEST(LanguageManagerInstance, FreeFunctionsFallBackToEnglish) {
    // No installation values: the program's own folder and name give the file, which is absent.
    EXPECT_EQ(TranslateText(33001, "Hello"), "Hello");
    EXPECT_EQ(GetLanguageCodePage(), 1033);
}

}  // namespace
}  // namespace tarnel
