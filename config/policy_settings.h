// The administrator's policy: which main-window buttons are shown, PIN-entry aids, login
// requirements, certificate renewal notice, display mode and language. Loaded once from the
// encrypted configuration file in the installation folder; a few switches are saved back at exit.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

#include "config/ini_document.h"

namespace tarnel {

class InstallRegistry;
class LanguageManager;

// Bits of PolicySettings::functionMask; each keeps one main-window button shown.
enum FunctionBit : std::uint32_t {
    kFunctionLogin = 0x001,      // always set
    kFunctionTokenName = 0x002,  // adm_token_name
    kFunctionView = 0x004,       // adm_view
    kFunctionUserPin = 0x008,    // adm_user_pin
    kFunctionImport = 0x010,     // adm_import
    kFunctionExport = 0x020,     // adm_export
    kFunctionDelete = 0x040,     // adm_delete
    kFunctionInit = 0x100,       // adm_init
    kFunctionUnlock = 0x200,     // adm_unlock
    kFunctionSoPin = 0x400,      // adm_so_pin
};
inline constexpr std::uint32_t kAllFunctions = 0x77F;

// A main-window button governed by the function mask.
struct FunctionButton {
    std::uint32_t bit;
    const char* key;      // key in the "Fucntions" section; nullptr for the login button
    int controlId;        // control id of the button
    const char* caption;  // English caption
};
// In bit order.
extern const std::array<FunctionButton, 10> kFunctionButtons;

// Section names exactly as configuration files spell them.
inline const QString kSectionOthers = QStringLiteral("Others");
inline const QString kSectionPin = QStringLiteral("PIN");
inline const QString kSectionFunctions = QStringLiteral("Fucntions");
inline const QString kSectionApplications = QStringLiteral("Applications");

class PolicySettings {
public:
    // A positive lang_id is handed to language (nullptr: to nobody).
    explicit PolicySettings(LanguageManager* language);
    PolicySettings();

    // Finds the file through "Path" under the vendor key and loads it. False (nothing assigned)
    // when the key, "Path" or the file is missing or the file does not decrypt; the caller then
    // calls ApplyDefaults.
    bool Load();
    // The same with an already opened registry (nullptr: the key could not be opened).
    bool LoadFrom(const InstallRegistry* registry);
    // Loads a given configuration file (tools and tests); remembers it for Save.
    bool LoadFile(const QString& path);
    // The values used when no configuration could be loaded (importCertChain is left as it is).
    void ApplyDefaults();
    // Writes back the switches this run changed since the load (softKeyboardOffered,
    // secureDesktop, strengthCheckOffered into an existing "PIN" section, importCertChain into an
    // existing "Applications" section) where the file, read again now, holds another value. The
    // administrator's text is edited in place: only those values change (an absent key is added
    // to its section), every other byte stays, and no section is created. Nothing is written
    // when nothing needs to change, when the file does not read completely or would lose bytes
    // on the way through the text, or when this user may not write it. True when written.
    bool Save();

    const QString& ConfigPath() const { return config_path_; }
    // The document parsed at load time.
    const IniDocument& Document() const { return document_; }
    // Whether the configuration text parsed to its end at load time.
    bool ParsedWhole() const { return parsed_whole_; }

    std::uint32_t functionMask = 0;     // FunctionBit set: buttons shown ("Fucntions" adm_*)
    bool displayDetailed = false;       // main window shows its "view" box, ticked (display_mode 1)
    bool displaySimple = true;          // main window starts in simple display (display_mode != 1)
    bool duplicateCertAllowed = false;  // skip the duplicate certificate checks on import
    bool enumerateBeforeLogin = false;  // tree lists a token's objects before login
    int certUpdateNoticeDays = 0;       // mark certificates expiring within N days; < 0: never
    int languageId = 0;                 // lang_id; > 0 overrides the installation language
    bool softKeyboardOffered = false;   // PIN dialogs offer the soft keyboard
    bool secureDesktop = false;         // read and written back only
    bool strengthCheckOffered = false;  // change-PIN dialog offers "Check Intensity"
    bool loginBeforeDelete = false;     // deletion first asks for the PIN
    bool loginBeforeRename = false;     // renaming first asks for the PIN
    bool importCertChain = false;       // import dialog starts on "All certificate(s)"

private:
    // The switches Save may write back, as loaded or last saved.
    struct SavedSwitches {
        bool soft_keyboard = false;
        bool secure_desktop = false;
        bool strength_check = false;
        bool import_chain = false;
    };
    void ApplyDocument();
    SavedSwitches CurrentSwitches() const;

    LanguageManager* language_;
    QString config_path_;
    IniDocument document_;
    bool parsed_whole_ = false;
    std::optional<SavedSwitches> loaded_switches_;
};

}  // namespace tarnel
