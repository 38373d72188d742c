// The start-up warm-up of the paint threads: it starts a thread per task and never makes its
// caller, or the thread pool, wait for work that cannot run.
#include "app/startup_warm_up.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

namespace {

// Waits until the pool runs nothing; unlike QThreadPool::waitForDone it leaves the threads alive.
bool PoolIdle(QThreadPool* pool) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool->activeThreadCount() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int ThreadsOfThisProcess() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator()));
}

TEST(StartupWarmUpTest, PaintThreadsAreStartedOnceAndABusyPoolIsNotWaitedFor) {
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::max(pool->maxThreadCount(), 2));
    const int expected = std::min(3, pool->maxThreadCount());

    // An idle pool: one new thread for each task, and they stay for the first paint.
    const int before = ThreadsOfThisProcess();
    tarnel::WarmUpPaintThreads(3);
    ASSERT_TRUE(PoolIdle(pool));
    EXPECT_EQ(ThreadsOfThisProcess() - before, expected);

    // A pool whose every thread is taken: the call returns at once, its tasks wait in the queue
    // and end on their own once threads are free, whatever happened meanwhile.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    for (int i = 0; i < pool->maxThreadCount(); ++i) pool->start([opened] { opened.wait(); });
    const auto start = std::chrono::steady_clock::now();
    tarnel::WarmUpPaintThreads(3, std::chrono::milliseconds(50));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    gate.set_value();
    EXPECT_TRUE(pool->waitForDone(5000));
}

}  // namespace
