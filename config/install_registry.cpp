// Reads the installation values through QSettings.
#include "config/install_registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

namespace tarnel {
namespace {

// "Software\HDL\Tarnel Meridian" -> ("HDL", "Tarnel Meridian").
std::pair<QString, QString> SplitVendorKey(const QString& vendor_key_path) {
    QStringList parts = vendor_key_path.split(u'\\', Qt::SkipEmptyParts);
    if (!parts.isEmpty() && parts.front().compare(u"Software", Qt::CaseInsensitive) == 0) {
        parts.removeFirst();
    }
    if (parts.isEmpty()) return {};
    const QString organization = parts.takeFirst();
    return {organization, parts.join(u'/')};
}

std::unique_ptr<QSettings> SystemSettings(const QString& vendor_key_path) {
    const auto [organization, application] = SplitVendorKey(vendor_key_path);
    if (organization.isEmpty()) return nullptr;
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::SystemScope,
                                       organization, application);
}

}  // namespace

InstallRegistry::InstallRegistry(std::unique_ptr<QSettings> settings)
    : settings_(std::move(settings)) {}
InstallRegistry::~InstallRegistry() = default;
InstallRegistry::InstallRegistry(InstallRegistry&&) noexcept = default;
InstallRegistry& InstallRegistry::operator=(InstallRegistry&&) noexcept = default;

QString InstallRegistry::SettingsFileFor(const QString& vendor_key_path) {
    const auto settings = SystemSettings(vendor_key_path);
    return settings ? settings->fileName() : QString();
}

std::optional<InstallRegistry> InstallRegistry::OpenLocalMachine(const QString& vendor_key_path) {
    auto settings = SystemSettings(vendor_key_path);
    if (!settings) return std::nullopt;
    const QFileInfo info(settings->fileName());
    if (info.isFile() && info.isReadable()) return InstallRegistry(std::move(settings));
    return OpenInstalledDefaults(vendor_key_path);
}

std::optional<InstallRegistry> InstallRegistry::OpenInstalledDefaults(
    const QString& vendor_key_path) {
#ifdef TARNEL_DATA_DIR_FROM_BINDIR
    if (!QCoreApplication::instance()) return std::nullopt;
    const QString folder = QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                                           QStringLiteral(TARNEL_DATA_DIR_FROM_BINDIR));
    const QString file = folder + u'/' + QFileInfo(SettingsFileFor(vendor_key_path)).fileName();
    auto registry = OpenFile(file);
    // The copy lies in the installation folder itself, wherever the installation was moved.
    if (registry) registry->install_folder_ = folder + u'/';
    return registry;
#else
    (void)vendor_key_path;
    return std::nullopt;
#endif
}

std::optional<InstallRegistry> InstallRegistry::OpenFile(const QString& settings_path) {
    const QFileInfo info(settings_path);
    if (!info.isFile() || !info.isReadable()) return std::nullopt;
    return InstallRegistry(std::make_unique<QSettings>(settings_path, QSettings::IniFormat));
}

std::optional<QString> InstallRegistry::ReadString(const QString& name, qsizetype max_chars) const {
    if (!install_folder_.isEmpty() && name == QLatin1String("Path")) {
        if (install_folder_.size() > max_chars) return std::nullopt;
        return install_folder_;
    }
    const QVariant v = settings_->value(name);
    if (!v.isValid()) return std::nullopt;
    // An unquoted value with commas reads as a list; join it back.
    const QString s =
        v.typeId() == QMetaType::QStringList ? v.toStringList().join(u", ") : v.toString();
    if (s.size() > max_chars) return std::nullopt;
    return s;
}

}  // namespace tarnel
