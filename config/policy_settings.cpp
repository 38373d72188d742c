// Loading and saving the policy from the encrypted configuration file.
#include "config/policy_settings.h"

#include "config/config_cipher.h"
#include "config/install_registry.h"
#include "config/language_manager.h"
#include "token/product_profile.h"

namespace tarnel {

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

bool PolicySettings::Load() {
    const auto registry =
        InstallRegistry::OpenLocalMachine(ProductProfile::Instance().VendorRegistryKey());
    return LoadFrom(registry ? &*registry : nullptr);
}

bool PolicySettings::LoadFrom(const InstallRegistry* registry) {
    if (!registry) return false;
    const auto folder = registry->ReadString(QStringLiteral("Path"));
    if (!folder || folder->isEmpty()) return false;
    QString path = *folder;
    if (!path.endsWith(u'/')) path += u'/';
    return LoadFile(path + ProductProfile::Instance().ConfigFileName());
}

bool PolicySettings::LoadFile(const QString& path) {
    config_path_ = path;
    QString text;
    if (!ReadConfigFile(path, &text, kConfigTextCapacity)) return false;
    // A line that does not parse only cuts the configuration short.
    parsed_whole_ = document_.Parse(text);
    ApplyDocument();
    return true;
}

void PolicySettings::ApplyDocument() {
    if (const IniSection* others = document_.FindSection(kSectionOthers)) {
        const bool detailed = others->GetInt(QStringLiteral("display_mode")) == 1;
        displayDetailed = detailed;
        displaySimple = !detailed;
        duplicateCertAllowed = others->GetBool(QStringLiteral("duplicate_cert_mgr"));
        enumerateBeforeLogin = others->GetBool(QStringLiteral("enum_before_login"));
        certUpdateNoticeDays = others->GetInt(QStringLiteral("cert_update_note"));
    }
    if (const IniSection* pin = document_.FindSection(kSectionPin)) {
        languageId = pin->GetInt(QStringLiteral("lang_id"));
        if (languageId > 0 && language_) language_->SetLanguageId(languageId);
        softKeyboardOffered = pin->GetBool(QStringLiteral("soft_keyboard_mgr"));
        secureDesktop = pin->GetBool(QStringLiteral("sec_desktop_mgr"));
        strengthCheckOffered = pin->GetBool(QStringLiteral("intensity_check"));
        loginBeforeDelete = pin->GetBool(QStringLiteral("required_if_delete_mgr"));
        loginBeforeRename = pin->GetBool(QStringLiteral("required_if_change_name_mgr"));
    }
    functionMask = kFunctionLogin;
    if (const IniSection* functions = document_.FindSection(kSectionFunctions)) {
        static constexpr std::array<std::uint32_t, 9> kOrder{
            kFunctionImport,    kFunctionExport, kFunctionDelete, kFunctionView, kFunctionUserPin,
            kFunctionTokenName, kFunctionUnlock, kFunctionInit,   kFunctionSoPin};
        for (std::uint32_t bit : kOrder) {
            for (const FunctionButton& b : kFunctionButtons) {
                if (b.bit == bit && b.key && functions->GetBool(QString::fromLatin1(b.key))) {
                    functionMask |= bit;
                }
            }
        }
    }
    if (const IniSection* apps = document_.FindSection(kSectionApplications)) {
        importCertChain = apps->GetBool(QStringLiteral("import_cert_chain"));
    }
}

void PolicySettings::ApplyDefaults() {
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
    if (config_path_.isEmpty()) return false;
    QString text;
    if (!ReadConfigFile(config_path_, &text, kConfigTextCapacity)) return false;
    document_.Parse(text);
    if (IniSection* pin = document_.FindSection(kSectionPin)) {
        pin->SetBool(QStringLiteral("soft_keyboard_mgr"), softKeyboardOffered);
        pin->SetBool(QStringLiteral("sec_desktop_mgr"), secureDesktop);
        pin->SetBool(QStringLiteral("intensity_check"), strengthCheckOffered);
    }
    if (IniSection* apps = document_.FindSection(kSectionApplications)) {
        apps->SetBool(QStringLiteral("import_cert_chain"), importCertChain);
    }
    return WriteConfigFile(config_path_, document_.ToText());
}

}  // namespace tarnel
