// Policy settings: defaults when unavailable, section and key rules, the function mask, the
// registry lookup of the file and the save that never creates a section.
#include "config/policy_settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <functional>

#include "config/config_cipher.h"
#include "config/install_registry.h"
#include "config/language_manager.h"
#include "tests/config/test_util.h"

namespace tarnel {
namespace {

class Policy : public ::testing::Test {
protected:
    QString Write(const QString& text) {
        const QString path = dir_.filePath("nCard4101.ini");
        EXPECT_TRUE(WriteConfigFile(path, text));
        return path;
    }
    QTemporaryDir dir_;
    LanguageManager language_;
};

TEST_F(Policy, UnavailableConfigurationGetsDefaults) {
    PolicySettings p(&language_);
    EXPECT_FALSE(p.LoadFile(dir_.filePath("missing.ini")));
    p.importCertChain = true;
    p.ApplyDefaults();
    EXPECT_EQ(p.functionMask, 0x77Fu);
    EXPECT_FALSE(p.displayDetailed);
    EXPECT_TRUE(p.displaySimple);
    EXPECT_TRUE(p.enumerateBeforeLogin);
    EXPECT_FALSE(p.duplicateCertAllowed);
    EXPECT_EQ(p.certUpdateNoticeDays, 0);
    EXPECT_EQ(p.languageId, 0);
    EXPECT_TRUE(p.secureDesktop);
    EXPECT_TRUE(p.softKeyboardOffered);
    EXPECT_TRUE(p.strengthCheckOffered);
    EXPECT_FALSE(p.loginBeforeDelete);
    EXPECT_FALSE(p.loginBeforeRename);
    EXPECT_TRUE(p.importCertChain);  // left as it was

    // A plain-text file in place of the encrypted one is unavailable too.
    ASSERT_TRUE(test::WriteBytes(dir_.filePath("plain.ini"), "[Fucntions]\r\nadm_import=1\r\n"));
    EXPECT_FALSE(p.LoadFile(dir_.filePath("plain.ini")));
}

TEST_F(Policy, FunctionMask) {
    struct Case {
        const char* text;
        std::uint32_t mask;
    } cases[] = {
        {"[PIN]\r\nsoft_keyboard_mgr=1\r\n", 0x001},
        {"[Fucntions]\r\nadm_import=1\r\n", 0x011},
        {"[Functions]\r\nadm_import=1\r\n", 0x001},
        {"[fucntions]\r\nadm_import=1\r\n", 0x001},
        {"[Fucntions]\r\nadm_import=1\r\nadm_export=1\r\nadm_delete=1\r\nadm_view=1\r\n"
         "adm_user_pin=1\r\nadm_token_name=1\r\nadm_init=1\r\nadm_unlock=1\r\nadm_so_pin=1\r\n",
         0x77F},
        {"[Fucntions]\r\nadm_init= 1 \r\nadm_unlock=yes\r\nadm_so_pin=2\r\n", 0x101},
        // Reading stops at the repeated key; what came before it applies.
        {"[Fucntions]\r\nadm_import=1\r\nadm_import=0\r\nadm_view=1\r\n", 0x011},
    };
    for (const Case& c : cases) {
        PolicySettings p(&language_);
        ASSERT_TRUE(p.LoadFile(Write(c.text))) << c.text;
        EXPECT_EQ(p.functionMask, c.mask) << c.text;
    }
}

TEST_F(Policy, SectionsAndKeys) {
    struct Case {
        const char* text;
        bool detailed, simple, enumerate;
        int notice_days;
        bool soft_keyboard, login_before_rename, chain;
    } cases[] = {
        // "Others" missing, "PIN" present: the display fields keep their start values.
        {"[PIN]\r\nsoft_keyboard_mgr=1\r\n", false, true, false, 0, true, false, false},
        {"[Others]\r\ndisplay_mode=1\r\nenum_before_login=1\r\ncert_update_note=30\r\n", true,
         false, true, 30, false, false, false},
        {"[Others]\r\ndisplay_mode=2\r\ncert_update_note=-1\r\n", false, true, false, -1, false,
         false, false},
        {"[PIN]\r\nrequired_if_change_name_mgr=1\r\n[Applications]\r\nimport_cert_chain=1\r\n",
         false, true, false, 0, false, true, true},
    };
    for (const Case& c : cases) {
        PolicySettings p(&language_);
        ASSERT_TRUE(p.LoadFile(Write(c.text))) << c.text;
        EXPECT_EQ(p.displayDetailed, c.detailed) << c.text;
        EXPECT_EQ(p.displaySimple, c.simple) << c.text;
        EXPECT_EQ(p.enumerateBeforeLogin, c.enumerate) << c.text;
        EXPECT_EQ(p.certUpdateNoticeDays, c.notice_days) << c.text;
        EXPECT_EQ(p.softKeyboardOffered, c.soft_keyboard) << c.text;
        EXPECT_EQ(p.loginBeforeRename, c.login_before_rename) << c.text;
        EXPECT_EQ(p.importCertChain, c.chain) << c.text;
    }
}

TEST_F(Policy, PositiveLanguageIdGoesToTheLanguageManager) {
    language_.SetLanguageFolder(dir_.path() + "/");
    language_.SetLanguageFileBase("lang\\tkmgr");
    language_.SetLanguageId(1065);
    PolicySettings p(&language_);
    ASSERT_TRUE(p.LoadFile(Write("[PIN]\r\nlang_id=0\r\n")));
    EXPECT_TRUE(language_.LanguageFilePath().endsWith("/lang/tkmgr_1065.lng"));
    ASSERT_TRUE(p.LoadFile(Write("[PIN]\r\nlang_id=9\r\n")));
    EXPECT_EQ(p.languageId, 9);
    EXPECT_TRUE(language_.LanguageFilePath().endsWith("/lang/tkmgr_0009.lng"));
}

TEST_F(Policy, FileFoundThroughInstallPath) {
    const QString conf = dir_.filePath("Tarnel Meridian.conf");
    Write("[Fucntions]\r\nadm_export=1\r\n");
    struct Case {
        QByteArray conf;
        bool ok;
    } cases[] = {
        {"[General]\nPath=" + dir_.path().toUtf8() + "\n", true},
        {"[General]\nPath=" + dir_.path().toUtf8() + "/\n", true},
        {"[General]\nPath=\n", false},
        {"[General]\nInstallLanguageId=1033\n", false},
        {"[General]\nPath=" + dir_.path().toUtf8() + "/nowhere\n", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new file each time: settings files are cached by name and modification time.
        const QString conf_n = conf + QString::number(++n);
        ASSERT_TRUE(test::WriteBytes(conf_n, c.conf));
        const auto registry = InstallRegistry::OpenFile(conf_n);
        ASSERT_TRUE(registry.has_value());
        PolicySettings p(&language_);
        EXPECT_EQ(p.LoadFrom(&*registry), c.ok) << c.conf.toStdString();
        if (c.ok) {
            EXPECT_EQ(p.functionMask, 0x021u);
        }
    }
    PolicySettings p(&language_);
    EXPECT_FALSE(p.LoadFrom(nullptr));
    EXPECT_FALSE(InstallRegistry::OpenFile(dir_.filePath("none.conf")).has_value());
}

// The exit-time save changes only the switches this run changed, in place, and keeps every
// other byte of the administrator's text; a text it cannot keep whole is not written at all.
TEST_F(Policy, SaveKeepsTheAdministratorsText) {
    auto toggle_keyboard = [](PolicySettings& p) {
        p.softKeyboardOffered = !p.softKeyboardOffered;
    };
    struct Case {
        const char* name;
        QByteArray plain;                          // the administrator's text
        std::function<void(PolicySettings&)> run;  // what this run changes
        QByteArray expected;                       // empty: the file is not written
        QByteArray meanwhile = {};                 // written by someone else before the save
    } cases[] = {
        // Texts that do not parse completely are never written.
        {"key_before_section", "lang=1\r\n[PIN]\r\nsoft_keyboard_mgr=1\r\n", toggle_keyboard, {}},
        {"repeated_key",
         "[Others]\r\ndisplay_mode=1\r\ndisplay_mode=1\r\n[PIN]\r\nsoft_keyboard_mgr=1\r\n"
         "[Fucntions]\r\nadm_import=1\r\n",
         toggle_keyboard,
         {}},
        {"mixed_line_ends", "[PIN]\nsoft_keyboard_mgr=1\r\nlang_id=0\r\n", toggle_keyboard, {}},
        {"text_after_nul",
         QByteArray("[PIN]\r\nsoft_keyboard_mgr=1\r\n\0[Others]\r\nx=1\r\n", 44),
         toggle_keyboard,
         {}},
        {"not_utf8",
         "[Others]\r\nname=\xFF\xFE\r\n[PIN]\r\nsoft_keyboard_mgr=1\r\n",
         toggle_keyboard,
         {}},
        // Comments, blank lines, order, blanks and escapes stay as written.
        {"comments_and_escapes",
         "; policy 2026\r\n[PIN]\r\n# aids\r\nsoft_keyboard_mgr = 1 \r\nlang_id=0\r\n\r\n"
         "[Others]\r\nfolder=C:\\\\new\r\n",
         toggle_keyboard,
         "; policy 2026\r\n[PIN]\r\n# aids\r\nsoft_keyboard_mgr = 0 \r\nlang_id=0\r\n\r\n"
         "[Others]\r\nfolder=C:\\\\new\r\n"},
        // An absent key goes after the last key of its section, with the file's line ends.
        {"key_added_in_its_section",
         "[PIN]\nlang_id=0\n\n; applications\n[Applications]\nimport_cert_chain=0\n",
         [](PolicySettings& p) {
             p.strengthCheckOffered = true;
             p.importCertChain = true;
         },
         "[PIN]\nlang_id=0\nintensity_check=1\n\n; applications\n[Applications]\n"
         "import_cert_chain=1\n"},
        {"last_line_without_line_end", "[PIN]\r\nlang_id=0",
         [](PolicySettings& p) { p.strengthCheckOffered = true; },
         "[PIN]\r\nlang_id=0\r\nintensity_check=1"},
        // Nothing to change: no write.
        {"nothing_changed", "[PIN]\r\nsoft_keyboard_mgr=1\r\n", [](PolicySettings&) {}, {}},
        {"no_section_is_created",
         "[Fucntions]\r\nadm_view=1\r\n",
         [](PolicySettings& p) {
             p.ApplyDefaults();
             p.importCertChain = true;
         },
         {}},
        // What the administrator changed while the manager ran is not overwritten.
        {"changed_on_disk_meanwhile",
         "[PIN]\r\nsoft_keyboard_mgr=1\r\n",
         [](PolicySettings& p) { p.importCertChain = true; },
         {},
         "[PIN]\r\nsoft_keyboard_mgr=0\r\n; changed by the administrator\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir_.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(test::WriteBytes(path, test::EncryptRawConfig(c.plain)));
        PolicySettings p(&language_);
        ASSERT_TRUE(p.LoadFile(path));
        c.run(p);
        if (!c.meanwhile.isEmpty()) {
            ASSERT_TRUE(test::WriteBytes(path, test::EncryptRawConfig(c.meanwhile)));
        }
        const test::FileStamp before = test::Stamp(path);
        EXPECT_EQ(p.Save(), !c.expected.isEmpty());
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(test::Stamp(path) == before) << "the file was written";
        } else {
            EXPECT_EQ(test::ReadBytes(path), test::EncryptRawConfig(c.expected));
        }
    }
    // Nothing loaded, or the file gone: nothing written.
    PolicySettings none(&language_);
    EXPECT_FALSE(none.Save());
    const QString gone = dir_.filePath("gone");
    ASSERT_TRUE(WriteConfigFile(gone, QStringLiteral("[PIN]\r\nsoft_keyboard_mgr=1\r\n")));
    PolicySettings p(&language_);
    ASSERT_TRUE(p.LoadFile(gone));
    p.softKeyboardOffered = false;
    ASSERT_TRUE(QFile::remove(gone));
    EXPECT_FALSE(p.Save());
    EXPECT_FALSE(QFile::exists(gone));
}

// A file this user may not write is left alone even where its folder would allow replacing it;
// a writable file in a folder this user may not write to is edited in place.
TEST_F(Policy, SaveFollowsFilePermissions) {
    const QByteArray plain = "[PIN]\r\nsoft_keyboard_mgr=1\r\n";
    ASSERT_TRUE(test::Own(dir_.path(), 0755));
    const QString open_dir = dir_.filePath("open");
    const QString closed_dir = dir_.filePath("closed");
    ASSERT_TRUE(QDir().mkpath(open_dir) && QDir().mkpath(closed_dir));
    const QString foreign = open_dir + "/nCard4101.ini";
    const QString own = closed_dir + "/nCard4101.ini";
    ASSERT_TRUE(test::WriteBytes(foreign, test::EncryptRawConfig(plain)));
    ASSERT_TRUE(test::WriteBytes(own, test::EncryptRawConfig(plain)));
    ASSERT_TRUE(test::Own(open_dir, 0755));
    ASSERT_TRUE(test::Own(own, 0644));
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0444), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(closed_dir).constData(), 0555), 0);
    const test::FileStamp foreign_before = test::Stamp(foreign);

    auto toggle_and_save = [this](const QString& path) {
        PolicySettings p(&language_);
        if (!p.LoadFile(path)) return false;
        p.softKeyboardOffered = false;
        return p.Save();
    };
    EXPECT_EQ(test::RunAsTestUser([&] { return toggle_and_save(foreign); }), false);
    EXPECT_TRUE(test::Stamp(foreign) == foreign_before) << "a read-only file was replaced";
    EXPECT_EQ(test::RunAsTestUser([&] { return toggle_and_save(own); }), true);
    EXPECT_EQ(test::ReadBytes(own), test::EncryptRawConfig("[PIN]\r\nsoft_keyboard_mgr=0\r\n"));
    ::chmod(QFile::encodeName(closed_dir).constData(), 0755);
}

}  // namespace
}  // namespace tarnel
