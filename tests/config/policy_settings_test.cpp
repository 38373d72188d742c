// Policy settings: defaults when unavailable, section and key rules, the function mask, the
// registry lookup of the file and the save that never creates a section.
#include "config/policy_settings.h"

#include <gtest/gtest.h>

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

TEST_F(Policy, SaveWritesSwitchesIntoExistingSectionsOnly) {
    const QString path =
        Write("; comment\r\n[PIN]\r\nsoft_keyboard_mgr=1\r\nlang_id=0\r\n[Others]\r\nx=\\t\r\n");
    PolicySettings p(&language_);
    ASSERT_TRUE(p.LoadFile(path));
    p.softKeyboardOffered = false;
    p.strengthCheckOffered = true;
    p.importCertChain = true;
    ASSERT_TRUE(p.Save());
    QString text;
    ASSERT_TRUE(ReadConfigFile(path, &text));
    EXPECT_EQ(text,
              "[Others]\r\nx=\t\r\n[PIN]\r\nintensity_check=1\r\nlang_id=0\r\nsec_desktop_mgr=0\r\n"
              "soft_keyboard_mgr=0\r\n");

    // No PIN and no Applications section: none is added.
    const QString bare = Write("[Fucntions]\r\nadm_view=1\r\n");
    PolicySettings q(&language_);
    ASSERT_TRUE(q.LoadFile(bare));
    q.ApplyDefaults();
    ASSERT_TRUE(q.Save());
    ASSERT_TRUE(ReadConfigFile(bare, &text));
    EXPECT_EQ(text, "[Fucntions]\r\nadm_view=1\r\n");

    // Nothing loaded, or the file gone: nothing written.
    PolicySettings r(&language_);
    EXPECT_FALSE(r.Save());
    ASSERT_TRUE(QFile::remove(bare));
    EXPECT_FALSE(q.Save());
    EXPECT_FALSE(QFile::exists(bare));
}

}  // namespace
}  // namespace tarnel
