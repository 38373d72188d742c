// Lock file and local socket of the single-instance rule.
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnel {

namespace {

constexpr int kRequestSize = 8;  // wParam and lParam, 32-bit little-endian each
constexpr int kConnectTimeoutMs = 2000;
// A request is tiny and read at once; past this many open connections the oldest is dropped, so
// that idle peers cannot keep a new request out.
constexpr std::size_t kMaxClients = 16;

// The socket address of a path; false when the path does not fit.
bool SocketAddress(const QString& path, sockaddr_un& address) {
    const QByteArray encoded = QFile::encodeName(path);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (encoded.isEmpty() || static_cast<std::size_t>(encoded.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    return true;
}

}  // namespace

struct SingleInstance::Client {
    QSocketNotifier* notifier = nullptr;
    char pending[kRequestSize] = {};
    int filled = 0;
    std::uint64_t order = 0;  // connections accepted before this one
};

SingleInstance::SingleInstance(InstanceNames names, QObject* parent)
    : QObject(parent), names_(std::move(names)) {}

SingleInstance::~SingleInstance() {
    while (!clients_.empty()) DropClient(clients_.begin()->first);
    if (listen_fd_ >= 0) {
        delete listen_notifier_;
        ::close(listen_fd_);
        // Only the holder of the lock ever binds the socket, so the file is ours to remove.
        ::unlink(QFile::encodeName(names_.server_name).constData());
    }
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
    // Without the socket the manager still runs alone; it just cannot be asked to close.
    (void)Listen();
    return true;
}

bool SingleInstance::Listen() {
    sockaddr_un address;
    if (!SocketAddress(names_.server_name, address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Holding the lock, any socket file left behind is stale (a manager that crashed).
    ::unlink(address.sun_path);
    // Only this user may connect: the socket is created without group or other access.
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    listen_notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listen_notifier_, &QSocketNotifier::activated, this, [this] { OnNewConnection(); });
    return true;
}

void SingleInstance::OnNewConnection() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // nothing more waiting (or the peer went away already)
        if (clients_.size() >= kMaxClients) {
            const auto oldest = std::min_element(
                clients_.begin(), clients_.end(),
                [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
            const int old_fd = oldest->first;
            OnClientReadable(old_fd);  // a request it did send still counts
            DropClient(old_fd);
        }
        auto client = std::make_unique<Client>();
        client->order = accepted_++;
        client->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(client->notifier, &QSocketNotifier::activated, this,
                [this, fd] { OnClientReadable(fd); });
        clients_[fd] = std::move(client);
    }
}

void SingleInstance::OnClientReadable(int fd) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& client = *it->second;
    for (;;) {
        const ssize_t n =
            ::read(fd, client.pending + client.filled, sizeof client.pending - client.filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) break;  // the peer closed, or the connection failed
        client.filled += static_cast<int>(n);
        if (client.filled == kRequestSize) {
            client.filled = 0;
            const quint32 wparam = qFromLittleEndian<quint32>(client.pending);
            // The handler may end the event loop; the connection is still read to its end.
            emit requestReceived(wparam);
            if (clients_.find(fd) == clients_.end()) return;
        }
    }
    DropClient(fd);
}

void SingleInstance::DropClient(int fd) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    delete it->second->notifier;
    clients_.erase(it);
    ::close(fd);
}

bool SingleInstance::SendRequest(const InstanceNames& names, std::uint32_t wparam,
                                 std::uint32_t lparam) {
    sockaddr_un address;
    if (!SocketAddress(names.server_name, address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A listener whose queue is full (or a manager that hangs) makes connect and send wait; the
    // send timeout bounds both.
    const timeval limit{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
    while (ok && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ok = errno == EINTR;
    }
    char data[kRequestSize];
    qToLittleEndian<quint32>(wparam, data);
    qToLittleEndian<quint32>(lparam, data + 4);
    int sent = 0;
    while (ok && sent < kRequestSize) {
        const ssize_t n = ::send(fd, data + sent, kRequestSize - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
        } else {
            ok = n < 0 && errno == EINTR;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace tarnel
