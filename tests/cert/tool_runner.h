// Running the command-line tools of the interoperability tests (tarnel-softtoken, pkcs11-tool,
// softhsm2-util, openssl) with a bounded wait.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <string>

namespace tarnel::test {

struct ToolResult {
    bool ok = false;
    QString out;
    QString err;
};

inline ToolResult RunTool(const QString& program, const QStringList& args, int timeout_ms = 60000) {
    QProcess p;
    p.start(program, args);
    ToolResult r;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return r;
}

// Hex of an identifier for pkcs11-tool --id.
inline QString HexId(const std::string& id) {
    return QString::fromLatin1(QByteArray(id.data(), static_cast<qsizetype>(id.size())).toHex());
}

}  // namespace tarnel::test
