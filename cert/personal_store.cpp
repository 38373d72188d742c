// The personal certificate store folder.
#include "cert/personal_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

#include "cert/openssl_ptr.h"

namespace tarnel {

namespace {

// Upper-case hex of the SHA-1 over the DER bytes, 40 characters, used as the file stem. The same
// certificate always maps to the same names, so adding it again overwrites its earlier files.
QString Thumbprint(const std::vector<std::uint8_t>& der) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(der.data(), static_cast<qsizetype>(der.size())),
                                 QCryptographicHash::Sha1)
            .toHex()
            .toUpper());
}

// QSaveFile writes to a temporary file and replaces the target only on commit. A short write
// cancels it, so a failed write leaves any earlier file untouched.
bool WriteAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace

QString PersonalStoreFolder() {
    // An unset or empty XDG_DATA_HOME falls back to ~/.local/share.
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/TarnelMeridian/certstore/MY");
}

bool AddToPersonalStore(const std::vector<std::uint8_t>& der, const KeyProviderInfo& info) {
    // DER that DecodeCertificate rejects is refused before any folder or file is created.
    if (!DecodeCertificate(der.data(), der.size())) return false;
    const QString folder = PersonalStoreFolder();
    // mkpath creates missing parent folders and also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) return false;
    const QString stem = folder + QLatin1Char('/') + Thumbprint(der);

    QByteArray text;
    QTextStream out(&text);
    // Values are written unquoted. The reader splits each line at its first "=", so a value may
    // itself contain "=".
    out << "[KeyProvInfo]\n"
        << "Container=" << info.container << '\n'
        << "Provider=" << info.provider << '\n'
        << "ProviderType=" << info.provider_type << '\n'
        << "Flags=" << info.flags << '\n'
        << "KeySpec=" << info.key_spec << '\n';
    // Pushes the stream's buffered output into text before it is written.
    out.flush();
    // The provider information first: a certificate file never stands without it.
    return WriteAtomically(stem + QStringLiteral(".keyprov"), text) &&
           WriteAtomically(stem + QStringLiteral(".cer"),
                           QByteArray(reinterpret_cast<const char*>(der.data()),
                                      static_cast<qsizetype>(der.size())));
}

// Only a .keyprov file that cannot be opened yields none. A file without the section still yields
// the defaults: provider_type 1, flags 0, key_spec 1.
std::optional<KeyProviderInfo> ReadPersonalStoreEntry(const std::vector<std::uint8_t>& der) {
    QFile file(PersonalStoreFolder() + QLatin1Char('/') + Thumbprint(der) +
               QStringLiteral(".keyprov"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    KeyProviderInfo info;
    bool in_section = false;
    QTextStream in(&file);
    for (QString line = in.readLine(); !line.isNull(); line = in.readLine()) {
        if (line.startsWith(QLatin1Char('['))) {
            // Any other header turns reading off until the next [KeyProvInfo]. Lines before the
            // first header are ignored.
            in_section = line == QStringLiteral("[KeyProvInfo]");
            continue;
        }
        // Keys are matched case-sensitively and untrimmed, and a repeated key takes its last
        // value. toUInt gives 0 for text that is not a number.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!in_section || eq < 0) continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        if (key == QStringLiteral("Container")) info.container = value;
        if (key == QStringLiteral("Provider")) info.provider = value;
        if (key == QStringLiteral("ProviderType")) info.provider_type = value.toUInt();
        if (key == QStringLiteral("Flags")) info.flags = value.toUInt();
        if (key == QStringLiteral("KeySpec")) info.key_spec = value.toUInt();
    }
    return info;
}

std::vector<std::vector<std::uint8_t>> PersonalStoreCertificates() {
    std::vector<std::vector<std::uint8_t>> out;
    QDir dir(PersonalStoreFolder());
    // Names are thumbprints, so name order is thumbprint order. The matching .keyprov files are
    // not listed.
    const QStringList names = dir.entryList({QStringLiteral("*.cer")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        QFile f(dir.filePath(name));
        // Files over 1 MiB, or files that do not open, are skipped without notice. The bytes are
        // not decoded here.
        if (f.size() > 1024 * 1024 || !f.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = f.readAll();
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

}  // namespace tarnel
