// Fuzzes the encrypted configuration reader on arbitrary file contents, both through a real file
// (ReadConfigFile) and in memory; whatever decrypts must encrypt back to the same bytes and parse
// without harm.
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

#include "config/config_cipher.h"
#include "config/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("nCard4101.ini"));
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
    }
    QString from_file;
    const tarnel::ConfigReadStatus file_status = tarnel::ReadConfigFileStatus(path, &from_file);
    QString text;
    const tarnel::ConfigReadStatus status = tarnel::DecryptConfigData(bytes, &text);
    if (bytes.size() <= tarnel::kConfigFileMaxBytes &&
        (file_status != status || from_file != text)) {
        std::abort();
    }
    if (status != tarnel::ConfigReadStatus::kOk) return 0;
    tarnel::IniDocument doc;
    doc.Parse(text);
    (void)doc.ToText();
    const QByteArray again = tarnel::EncryptConfigText(text);
    QString back;
    if (tarnel::DecryptConfigData(again, &back, text.size() + 1) != tarnel::ConfigReadStatus::kOk ||
        back != text) {
        std::abort();
    }
    return 0;
}
