// Helpers shared by the configuration tests: files in a fresh temporary folder.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <ostream>

#include "config/config_cipher.h"

// Readable QStrings in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace tarnel::test {

inline bool WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QByteArray Utf16Le(const QString& s) {
    QByteArray out;
    for (QChar c : s) {
        out.append(static_cast<char>(c.unicode() & 0xFF));
        out.append(static_cast<char>(c.unicode() >> 8));
    }
    return out;
}

// Encrypts raw plain-text bytes (which may hold NULs or invalid sequences) as the configuration
// file stores them: PKCS#7 padding to 8 bytes, then the cipher.
inline QByteArray EncryptRawConfig(QByteArray plain) {
    const qsizetype pad = 8 - plain.size() % 8;
    plain.append(pad, static_cast<char>(pad));
    auto* p = reinterpret_cast<std::uint8_t*>(plain.data());
    for (qsizetype off = 0; off < plain.size(); off += 256) {
        const auto len = static_cast<std::size_t>(std::min<qsizetype>(256, plain.size() - off));
        ConfigCipher::EncryptChunk(p + off, p + off, len);
    }
    return plain;
}

// Identity of a file on disk: a replaced or rewritten file changes inode or modification time.
struct FileStamp {
    ino_t inode = 0;
    timespec mtime{};
    QByteArray bytes;
    bool operator==(const FileStamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && bytes == o.bytes;
    }
};
inline FileStamp Stamp(const QString& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        s.inode = st.st_ino;
        s.mtime = st.st_mtim;
    }
    s.bytes = ReadBytes(path);
    return s;
}

// The user id permission tests run as: root passes every permission check, so as root the check
// runs in a child process as "nobody".
inline constexpr uid_t kNobody = 65534;
inline uid_t TestUser() {
    return ::geteuid() == 0 ? kNobody : ::geteuid();
}
// Runs fn as TestUser(); its result, or nullopt when the child could not run it.
inline std::optional<bool> RunAsTestUser(const std::function<bool()>& fn) {
    if (::geteuid() != 0) return fn();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        const gid_t gid = kNobody;
        if (::setgroups(1, &gid) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(3);
        }
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        return std::nullopt;
    }
    return WEXITSTATUS(status) == 0;
}
// Gives path to the test user with the given mode (chown only matters when running as root).
inline bool Own(const QString& path, mode_t mode) {
    const QByteArray p = QFile::encodeName(path);
    if (::geteuid() == 0 && ::chown(p.constData(), kNobody, kNobody) != 0) return false;
    return ::chmod(p.constData(), mode) == 0;
}

}  // namespace tarnel::test
