// The installation values "Path" and "InstallLanguageId" under the vendor key. The vendor key path
// "Software\HDL\Tarnel Meridian" maps to the system-wide settings of organization "HDL" and
// application "Tarnel Meridian", i.e. $XDG_CONFIG_DIRS/HDL/Tarnel Meridian.conf (by default under
// /etc/xdg), an INI file whose values sit in its [General] section (or before any section). Values
// are read as the administrator wrote them: commas and semicolons are part of a value, not list
// separators or comments; a value in double quotes, as QSettings writes one, loses its quotes and
// escapes.
#pragma once

#include <QString>
#include <map>
#include <optional>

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
    explicit InstallRegistry(std::map<QString, QString> values) : values_(std::move(values)) {}
    // The values of the [General] section by name.
    std::map<QString, QString> values_;
};

}  // namespace tarnel
