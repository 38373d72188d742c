// One manager per user session. The running manager holds an exclusive lock on the lock file
// (released by the system when the process ends, even after a crash) and listens on a local
// socket; "-t" connects to that socket and sends the close request.
//
// The socket is a plain Unix stream socket watched by the event loop: the manager needs nothing
// else of a network library, and not loading one shortens every start.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>

#include "app/instance_names.h"

class QSocketNotifier;

namespace tarnel {

// The request a second process sends: wParam 1 asks the running manager to close.
inline constexpr std::uint32_t kCloseRequest = 1;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(InstanceNames names, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock and starts listening. False when another manager holds the lock (or the
    // lock file cannot be opened).
    bool Acquire();

    // Connects to the running manager and sends (wparam, lparam). False when no manager listens.
    static bool SendRequest(const InstanceNames& names, std::uint32_t wparam,
                            std::uint32_t lparam = 0);

signals:
    // A request arrived; every wParam value is reported, only 1 means "close".
    void requestReceived(quint32 wparam);

private:
    struct Client;

    bool Listen();
    void OnNewConnection();
    void OnClientReadable(int fd);
    void DropClient(int fd);

    InstanceNames names_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    QSocketNotifier* listen_notifier_ = nullptr;
    std::map<int, std::unique_ptr<Client>> clients_;
    std::uint64_t accepted_ = 0;
};

}  // namespace tarnel
