// Loading and saving the policy from the encrypted configuration file.
#include "config/policy_settings.h"

#include <QFile>
#include <algorithm>
#include <iterator>

#include "config/config_cipher.h"
#include "config/ini_value_editor.h"
#include "config/install_registry.h"
#include "config/language_manager.h"
#include "token/product_profile.h"

namespace tarnel {

// Entries are ordered by ascending bit. The login entry has no key, so ApplyDocument never looks
// it up in the file, and its bit is set on every load.
const std::array<FunctionButton, 10> kFunctionButtons{{
    {kFunctionLogin, nullptr, 1015, "login"},
    {kFunctionTokenName, "adm_token_name", 1008, "Change Token Name"},
    {kFunctionView, "adm_view", 1005, "Certificate View"},
    {kFunctionUserPin, "adm_user_pin", 1006, "Change User PIN"},
    {kFunctionImport, "adm_import", 1037, "Import..."},
    {kFunctionExport, "adm_export", 1012, "Export"},
    {kFunctionDelete, "adm_delete", 1007, "Delete..."},
    {kFunctionInit, "adm_init", 1011, "&Initialize"},
    {kFunctionUnlock, "adm_unlock", 1013, "&Unblock"},
    {kFunctionSoPin, "adm_so_pin", 1014, "Chan&ge SO PIN"},
}};

PolicySettings::PolicySettings(LanguageManager* language) : language_(language) {}
PolicySettings::PolicySettings() : PolicySettings(&LanguageManager::Instance()) {}

// A local-machine key that cannot be opened is passed on as nullptr, which LoadFrom turns into
// false.
bool PolicySettings::Load() {
    const auto registry =
        InstallRegistry::OpenLocalMachine(ProductProfile::Instance().VendorRegistryKey());
    return LoadFrom(registry ? &*registry : nullptr);
}

bool PolicySettings::LoadFrom(const InstallRegistry* registry) {
    if (!registry) return false;
    const auto folder = registry->ReadString(QStringLiteral("Path"));
    // An absent or empty "Path" fails the load before any member is touched.
    if (!folder || folder->isEmpty()) return false;
    QString path = *folder;
    // The folder is joined to the file name with exactly one separator, e.g. "/opt/x" becomes
    // "/opt/x/" followed by the configuration file name.
    if (!path.endsWith(u'/')) path += u'/';
    return LoadFile(path + ProductProfile::Instance().ConfigFileName());
}

bool PolicySettings::LoadFile(const QString& path) {
    // The path is remembered and the snapshot dropped before reading. After a failed read, Save
    // therefore refuses, because it needs the snapshot.
    config_path_ = path;
    loaded_switches_.reset();
    QString text;
    // On failure, document_ and every public field keep their previous values; calling
    // ApplyDefaults is left to the caller.
    if (!ReadConfigFile(path, &text, kConfigTextCapacity)) return false;
    // A line that does not parse only cuts the configuration short.
    parsed_whole_ = document_.Parse(text);
    ApplyDocument();
    // The snapshot is taken after ApplyDocument, so Save later compares against the values exactly
    // as loaded.
    loaded_switches_ = CurrentSwitches();
    return true;
}

PolicySettings::SavedSwitches PolicySettings::CurrentSwitches() const {
    return {softKeyboardOffered, secureDesktop, strengthCheckOffered, importCertChain};
}

void PolicySettings::ApplyDocument() {
    if (const IniSection* others = document_.FindSection(kSectionOthers)) {
        // Only display_mode 1 selects detailed display; any other value selects simple display, so
        // the two flags are always opposite.
        const bool detailed = others->GetInt(QStringLiteral("display_mode")) == 1;
        displayDetailed = detailed;
        displaySimple = !detailed;
        duplicateCertAllowed = others->GetBool(QStringLiteral("duplicate_cert_mgr"));
        enumerateBeforeLogin = others->GetBool(QStringLiteral("enum_before_login"));
        certUpdateNoticeDays = others->GetInt(QStringLiteral("cert_update_note"));
    }
    if (const IniSection* pin = document_.FindSection(kSectionPin)) {
        languageId = pin->GetInt(QStringLiteral("lang_id"));
        // A zero or negative lang_id leaves the installation language in force. A positive one
        // makes the language manager forget its previous load.
        if (languageId > 0 && language_) language_->SetLanguageId(languageId);
        softKeyboardOffered = pin->GetBool(QStringLiteral("soft_keyboard_mgr"));
        secureDesktop = pin->GetBool(QStringLiteral("sec_desktop_mgr"));
        strengthCheckOffered = pin->GetBool(QStringLiteral("intensity_check"));
        loginBeforeDelete = pin->GetBool(QStringLiteral("required_if_delete_mgr"));
        loginBeforeRename = pin->GetBool(QStringLiteral("required_if_change_name_mgr"));
    }
    // The mask is reset even when the section is missing. A file without "Fucntions" then shows
    // only the login button. Other fields keep their values when their section is missing.
    functionMask = kFunctionLogin;
    if (const IniSection* functions = document_.FindSection(kSectionFunctions)) {
        static constexpr std::array<std::uint32_t, 9> kOrder{
            kFunctionImport,    kFunctionExport, kFunctionDelete, kFunctionView, kFunctionUserPin,
            kFunctionTokenName, kFunctionUnlock, kFunctionInit,   kFunctionSoPin};
        // Bits are ORed, so the order of kOrder does not change the result. For example,
        // adm_import=1 and adm_view=1 give 0x001|0x010|0x004 = 0x015.
        for (std::uint32_t bit : kOrder) {
            for (const FunctionButton& b : kFunctionButtons) {
                if (b.bit == bit && b.key && functions->GetBool(QString::fromLatin1(b.key))) {
                    functionMask |= bit;
                }
            }
        }
    }
    // importCertChain is assigned only when this section exists.
    if (const IniSection* apps = document_.FindSection(kSectionApplications)) {
        importCertChain = apps->GetBool(QStringLiteral("import_cert_chain"));
    }
}

void PolicySettings::ApplyDefaults() {
    // 0x77F is the OR of every FunctionBit: 0x07F for the seven low bits plus 0x700 for init,
    // unlock and SO PIN.
    functionMask = kAllFunctions;
    displayDetailed = false;
    displaySimple = true;
    enumerateBeforeLogin = true;
    duplicateCertAllowed = false;
    certUpdateNoticeDays = 0;
    languageId = 0;
    secureDesktop = true;
    softKeyboardOffered = true;
    strengthCheckOffered = true;
    loginBeforeDelete = false;
    loginBeforeRename = false;
}

bool PolicySettings::Save() {
    // Saving requires a successful LoadFile: a remembered path and a snapshot.
    if (config_path_.isEmpty() || !loaded_switches_) return false;
    struct Switch {
        const QString& section;
        const char* key;
        bool value;
        bool loaded;
    };
    const SavedSwitches& loaded = *loaded_switches_;
    const Switch switches[] = {
        {kSectionPin, "soft_keyboard_mgr", softKeyboardOffered, loaded.soft_keyboard},
        {kSectionPin, "sec_desktop_mgr", secureDesktop, loaded.secure_desktop},
        {kSectionPin, "intensity_check", strengthCheckOffered, loaded.strength_check},
        {kSectionApplications, "import_cert_chain", importCertChain, loaded.import_chain},
    };
    // Only what this run changed: a value the administrator changed in the file meanwhile stays.
    if (std::none_of(std::begin(switches), std::end(switches),
                     [](const Switch& s) { return s.value != s.loaded; })) {
        // If no switch differs from its loaded value, the file is not even opened.
        return false;
    }

    QFile file(config_path_);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // Reading one byte past the limit reveals an oversized file, which is then refused.
    const QByteArray data = file.read(kConfigFileMaxBytes + 1);
    file.close();
    QString text;
    if (data.size() > kConfigFileMaxBytes ||
        DecryptConfigData(data, &text, kConfigTextCapacity) != ConfigReadStatus::kOk) {
        return false;
    }
    // The text is written back through the code page: only one that encrypts to the very same
    // bytes again (no NUL inside, nothing the code page cannot decode) can be edited without
    // losing any of them.
    if (EncryptConfigText(text) != data) return false;
    IniDocument current;
    // The text must parse to its end; a partial parse could misplace the edits.
    if (!current.Parse(text)) return false;

    std::vector<IniValueEdit> edits;
    for (const Switch& s : switches) {
        const IniSection* section = current.FindSection(s.section);
        const QString key = QString::fromLatin1(s.key);
        // A switch is skipped when it is unchanged this run, when its section is absent (no
        // section is created), or when the file already holds the new value. For example, loaded
        // 1, switched off to 0, file still 1: the edit writes "0".
        if (s.value == s.loaded || !section || section->GetBool(key) == s.value) continue;
        edits.push_back({s.section, key, s.value ? QStringLiteral("1") : QStringLiteral("0")});
    }
    // Every remaining difference was already present in the file, so nothing is written.
    if (edits.empty()) return false;
    const std::optional<QString> edited = EditIniValues(text, edits);
    // On failure the snapshot is not updated, so a later Save tries again.
    if (!edited || *edited == text || !WriteConfigFile(config_path_, *edited)) return false;
    // The snapshot now matches, so a second Save without further changes writes nothing.
    loaded_switches_ = CurrentSwitches();
    return true;
}

}  // namespace tarnel
