// One manager per session: the lock is held once, and the close request reaches the holder.
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <cstring>
#include <vector>

namespace tarnel {
namespace {

// The lock file and socket path lie in a fresh temporary folder, so each test starts with no
// holder and no socket.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        names_.mutex_name = "m";
        names_.message_name = "s";
        names_.lock_file = dir_.filePath("m.lock");
        names_.server_name = dir_.filePath("s");
    }
    QTemporaryDir dir_;
    InstanceNames names_;
};

// Destroying the first holder releases the lock; the refused object can then acquire it without
// being rebuilt.
TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstEnds) {
    auto first = std::make_unique<SingleInstance>(names_);
    ASSERT_TRUE(first->Acquire());
    SingleInstance second(names_);
    EXPECT_FALSE(second.Acquire());
    first.reset();
    EXPECT_TRUE(second.Acquire());
}

// Requests are delivered by the event loop, so events must be processed until both arrive or 5 s
// pass; the order must match the order they were sent.
TEST_F(SingleInstanceTest, RequestsReachTheRunningInstanceWithTheirValue) {
    SingleInstance running(names_);
    ASSERT_TRUE(running.Acquire());
    std::vector<quint32> received;
    QObject::connect(&running, &SingleInstance::requestReceived,
                     [&](quint32 w) { received.push_back(w); });
    ASSERT_TRUE(SingleInstance::SendRequest(names_, 5));
    ASSERT_TRUE(SingleInstance::SendRequest(names_, kCloseRequest));
    QDeadlineTimer deadline(5000);
    while (received.size() < 2 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(received, (std::vector<quint32>{5, kCloseRequest}));
}

// A raw connection to the running manager's socket, as any local program could open.
int ConnectRaw(const QString& path) {
    // Returns -1 when the connect fails and closes the descriptor first.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Peers that send a request in pieces, several requests at once, nothing at all, or leave in the
// middle of a request: each whole request arrives once, a partial one never, and an idle peer
// holds up nobody. The socket admits its owner only.
TEST_F(SingleInstanceTest, RequestsArriveWholeWhateverThePeersDo) {
    SingleInstance running(names_);
    ASSERT_TRUE(running.Acquire());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(names_.server_name).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // A mask of 077 checks that the socket has no group or other permission bits.
    EXPECT_EQ(st.st_mode & 077, 0u);

    std::vector<quint32> received;
    QObject::connect(&running, &SingleInstance::requestReceived,
                     [&](quint32 w) { received.push_back(w); });
    // A request is 8 bytes with the value as little-endian in the first four and zeros after it; 7
    // becomes 07 00 00 00 00 00 00 00.
    const auto request = [](quint32 w) {
        QByteArray data(8, 0);
        qToLittleEndian<quint32>(w, data.data());
        return data;
    };
    // Pump runs up to 10 rounds of 10 ms each so the instance can read whatever has arrived.
    const auto pump = [] {
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    const int idle = ConnectRaw(names_.server_name);
    const int slow = ConnectRaw(names_.server_name);
    const int quitter = ConnectRaw(names_.server_name);
    ASSERT_GE(idle, 0);
    ASSERT_GE(slow, 0);
    ASSERT_GE(quitter, 0);
    const QByteArray seven = request(7);
    // slow sends 3 of 8 bytes and waits. quitter sends 5 and closes, so its partial request must
    // be dropped.
    ASSERT_EQ(::write(slow, seven.constData(), 3), 3);
    ASSERT_EQ(::write(quitter, seven.constData(), 5), 5);
    ::close(quitter);
    pump();
    // 9 must arrive while slow's request is incomplete and idle sends nothing.
    ASSERT_TRUE(SingleInstance::SendRequest(names_, 9));
    pump();
    // The other 5 bytes complete 7, and then two requests come in one write. The expected order is
    // 9, 7, 2, close.
    ASSERT_EQ(::write(slow, seven.constData() + 3, 5), 5);
    const QByteArray two = request(2) + request(kCloseRequest);
    ASSERT_EQ(::write(slow, two.constData(), two.size()), two.size());
    QDeadlineTimer deadline(5000);
    while (received.size() < 4 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    pump();
    EXPECT_EQ(received, (std::vector<quint32>{9, 7, 2, kCloseRequest}));
    ::close(slow);
    ::close(idle);

    // However many peers hold connections open without a word, a request still gets through.
    std::vector<int> silent;
    // 40 idle connections are opened, with a pump after each, before the close request must still
    // get through.
    for (int i = 0; i < 40; ++i) {
        silent.push_back(ConnectRaw(names_.server_name));
        pump();
    }
    received.clear();
    ASSERT_TRUE(SingleInstance::SendRequest(names_, kCloseRequest));
    QDeadlineTimer later(5000);
    while (received.empty() && !later.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(received, (std::vector<quint32>{kCloseRequest}));
    for (int fd : silent) ::close(fd);
}

// With no socket at the path, SendRequest must report failure.
TEST_F(SingleInstanceTest, RequestWithoutARunningInstanceReportsFailure) {
    EXPECT_FALSE(SingleInstance::SendRequest(names_, kCloseRequest));
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedManagerIsReplaced) {
    {
        SingleInstance crashed(names_);
        ASSERT_TRUE(crashed.Acquire());
    }
    // An ordinary file left where the socket was stands for what a crashed manager leaves; Acquire
    // must replace it with a working socket.
    QFile stale(names_.server_name);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance next(names_);
    ASSERT_TRUE(next.Acquire());
    bool got = false;
    QObject::connect(&next, &SingleInstance::requestReceived, [&](quint32) { got = true; });
    ASSERT_TRUE(SingleInstance::SendRequest(names_, kCloseRequest));
    QDeadlineTimer deadline(5000);
    while (!got && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(got);
}

}  // namespace
}  // namespace tarnel

int main(int argc, char** argv) {
    // The QCoreApplication must exist before the tests so that signals and processEvents work;
    // InitGoogleTest removes its own flags from argv.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
