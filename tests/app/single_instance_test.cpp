// One manager per session: the lock is held once, and the close request reaches the holder.
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <vector>

namespace tarnel {
namespace {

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

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstEnds) {
    auto first = std::make_unique<SingleInstance>(names_);
    ASSERT_TRUE(first->Acquire());
    SingleInstance second(names_);
    EXPECT_FALSE(second.Acquire());
    first.reset();
    EXPECT_TRUE(second.Acquire());
}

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

TEST_F(SingleInstanceTest, RequestWithoutARunningInstanceReportsFailure) {
    EXPECT_FALSE(SingleInstance::SendRequest(names_, kCloseRequest));
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedManagerIsReplaced) {
    {
        SingleInstance crashed(names_);
        ASSERT_TRUE(crashed.Acquire());
    }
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
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
