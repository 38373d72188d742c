// Lock file and local socket of the single-instance rule.
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

namespace tarnel {

namespace {
constexpr int kRequestSize = 8;  // wParam and lParam, 32-bit little-endian each
constexpr int kConnectTimeoutMs = 2000;
}  // namespace

SingleInstance::SingleInstance(InstanceNames names, QObject* parent)
    : QObject(parent), names_(std::move(names)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::Acquire() {
    if (lock_fd_ >= 0) return true;
    const QByteArray path = QFile::encodeName(names_.lock_file);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lock_fd_ = fd;
    // Holding the lock, any socket file left behind is stale (a manager that crashed).
    QLocalServer::removeServer(names_.server_name);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
    // Without the socket the manager still runs alone; it just cannot be asked to close.
    (void)server_->listen(names_.server_name);
    return true;
}

void SingleInstance::OnNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->bytesAvailable() >= kRequestSize) {
                const QByteArray data = socket->read(kRequestSize);
                const quint32 wparam = qFromLittleEndian<quint32>(data.constData());
                emit requestReceived(wparam);
            }
        });
    }
}

bool SingleInstance::SendRequest(const InstanceNames& names, std::uint32_t wparam,
                                 std::uint32_t lparam) {
    QLocalSocket socket;
    socket.connectToServer(names.server_name);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
    char data[kRequestSize];
    qToLittleEndian<quint32>(wparam, data);
    qToLittleEndian<quint32>(lparam, data + 4);
    if (socket.write(data, kRequestSize) != kRequestSize) return false;
    if (!socket.waitForBytesWritten(kConnectTimeoutMs)) return false;
    socket.disconnectFromServer();
    return true;
}

}  // namespace tarnel
