// Reads the installation values from the settings file that stands for the vendor key.
#include "config/install_registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

namespace tarnel {
namespace {

// Larger settings files are not read: the file holds a handful of values.
constexpr qint64 kMaxSettingsBytes = 1024 * 1024;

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

// The system-wide settings file of the vendor key, as QSettings places it.
QString SystemSettingsFile(const QString& vendor_key_path) {
    const auto [organization, application] = SplitVendorKey(vendor_key_path);
    if (organization.isEmpty()) return {};
    return QSettings(QSettings::NativeFormat, QSettings::SystemScope, organization, application)
        .fileName();
}

int HexValue(QChar c) {
    if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
    return -1;
}

// A value in double quotes with QSettings' backslash escapes; nullopt when text is not one whole
// quoted string.
std::optional<QString> Unquote(QStringView text) {
    if (text.size() < 2 || text.front() != u'"') return std::nullopt;
    QString out;
    qsizetype i = 1;
    for (; i < text.size() && text[i] != u'"'; ++i) {
        if (text[i] != u'\\' || i + 1 >= text.size()) {
            out.append(text[i]);
            continue;
        }
        const QChar c = text[++i];
        switch (c.unicode()) {
            case u'a':
                out.append(u'\a');
                break;
            case u'b':
                out.append(u'\b');
                break;
            case u'f':
                out.append(u'\f');
                break;
            case u'n':
                out.append(u'\n');
                break;
            case u'r':
                out.append(u'\r');
                break;
            case u't':
                out.append(u'\t');
                break;
            case u'v':
                out.append(u'\v');
                break;
            case u'x': {
                // Up to four hex digits give one UTF-16 unit.
                char16_t unit = 0;
                int digits = 0;
                while (digits < 4 && i + 1 < text.size() && HexValue(text[i + 1]) >= 0) {
                    unit = static_cast<char16_t>(unit * 16 + HexValue(text[++i]));
                    ++digits;
                }
                out.append(QChar(unit));
                break;
            }
            default:
                out.append(c);
                break;  // \\, \", \' and \? stand for themselves
        }
    }
    if (i != text.size() - 1) return std::nullopt;  // no closing quote, or text after it
    return out;
}

// The values of the [General] section (keys before any section header belong to it too), each
// as written: the key and value trimmed of blanks, nothing else interpreted; a later line with
// the same key wins, as with QSettings.
std::optional<std::map<QString, QString>> ReadGeneralValues(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.read(kMaxSettingsBytes + 1);
    if (bytes.size() > kMaxSettingsBytes) return std::nullopt;
    std::map<QString, QString> values;
    bool general = true;
    const QString text = QString::fromUtf8(bytes);
    for (QStringView line : QStringView(text).split(u'\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.front() == u';' || line.front() == u'#') continue;
        if (line.front() == u'[') {
            const qsizetype close = line.indexOf(u']');
            general = close > 0 && line.sliced(1, close - 1) == u"General";
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!general || eq <= 0) continue;
        const QStringView value = line.sliced(eq + 1).trimmed();
        values[line.first(eq).trimmed().toString()] = Unquote(value).value_or(value.toString());
    }
    return values;
}

}  // namespace

InstallRegistry::~InstallRegistry() = default;
InstallRegistry::InstallRegistry(InstallRegistry&&) noexcept = default;
InstallRegistry& InstallRegistry::operator=(InstallRegistry&&) noexcept = default;

QString InstallRegistry::SettingsFileFor(const QString& vendor_key_path) {
    return SystemSettingsFile(vendor_key_path);
}

std::optional<InstallRegistry> InstallRegistry::OpenLocalMachine(const QString& vendor_key_path) {
    const QString file = SystemSettingsFile(vendor_key_path);
    if (file.isEmpty()) return std::nullopt;
    if (QFileInfo::exists(file)) return OpenFile(file);
    return OpenInstalledDefaults(vendor_key_path);
}

std::optional<InstallRegistry> InstallRegistry::OpenInstalledDefaults(
    const QString& vendor_key_path) {
#ifdef TARNEL_DATA_DIR_FROM_BINDIR
    if (!QCoreApplication::instance()) return std::nullopt;
    const QString folder = QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                                           QStringLiteral(TARNEL_DATA_DIR_FROM_BINDIR));
    const QString name = QFileInfo(SystemSettingsFile(vendor_key_path)).fileName();
    auto registry = OpenFile(folder + u'/' + name);
    // The copy lies in the installation folder itself, wherever the installation was moved.
    if (registry) registry->values_[QStringLiteral("Path")] = folder + u'/';
    return registry;
#else
    (void)vendor_key_path;
    return std::nullopt;
#endif
}

std::optional<InstallRegistry> InstallRegistry::OpenFile(const QString& settings_path) {
    const QFileInfo info(settings_path);
    if (!info.isFile() || !info.isReadable()) return std::nullopt;
    auto values = ReadGeneralValues(settings_path);
    if (!values) return std::nullopt;
    return InstallRegistry(std::move(*values));
}

std::optional<QString> InstallRegistry::ReadString(const QString& name, qsizetype max_chars) const {
    const auto it = values_.find(name);
    if (it == values_.end() || it->second.size() > max_chars) return std::nullopt;
    return it->second;
}

}  // namespace tarnel
