// The installation values "Path" and "InstallLanguageId" under the vendor key. The vendor key path
// "Software\HDL\Tarnel Meridian" maps to the system-wide settings of organization "HDL" and
// application "Tarnel Meridian", i.e. $XDG_CONFIG_DIRS/HDL/Tarnel Meridian.conf (by default under
// /etc/xdg), an INI file whose values sit in its [General] section.
#pragma once

#include <QString>
#include <memory>
#include <optional>

class QSettings;

namespace tarnel {

class InstallRegistry {
public:
    ~InstallRegistry();
    InstallRegistry(InstallRegistry&&) noexcept;
    InstallRegistry& operator=(InstallRegistry&&) noexcept;

    // Opens the vendor key for reading; nullopt when its settings file does not exist or cannot
    // be read (the key cannot be opened). An installed program without that file falls back to
    // the copy installed in its own data folder (OpenInstalledDefaults).
    static std::optional<InstallRegistry> OpenLocalMachine(const QString& vendor_key_path);
    // The values installed beside the program's data ("../share/tarnel-pki-manager" from the
    // program's folder); their "Path" is that folder, wherever the installation lies.
    static std::optional<InstallRegistry> OpenInstalledDefaults(const QString& vendor_key_path);
    // Opens a given settings file instead (tools and tests).
    static std::optional<InstallRegistry> OpenFile(const QString& settings_path);
    // The settings file that stands for a vendor key path.
    static QString SettingsFileFor(const QString& vendor_key_path);

    // A string value of at most max_chars characters; nullopt when absent or longer.
    std::optional<QString> ReadString(const QString& name, qsizetype max_chars = 259) const;

private:
    explicit InstallRegistry(std::unique_ptr<QSettings> settings);
    std::unique_ptr<QSettings> settings_;
    QString install_folder_;  // set for the installed defaults: the folder that holds them
};

}  // namespace tarnel
