// Work that the first frame of the main window waits for, started early on worker threads so
// that it runs while the window system starts and the window is built.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarnel {

// One piece of start-up work on a worker thread of its own, waited for when the owner goes.
class WarmUpThread {
public:
    explicit WarmUpThread(std::function<void()> work) : worker_(std::move(work)) {}
    ~WarmUpThread() { Wait(); }
    WarmUpThread(const WarmUpThread&) = delete;
    WarmUpThread& operator=(const WarmUpThread&) = delete;

    // Waits until the work is done.
    void Wait() {
        if (worker_.joinable()) worker_.join();
    }

private:
    std::thread worker_;
};

// Reads the system's font configuration. The first text a window measures makes Qt load it
// (dozens of XML files and the font caches), several milliseconds before anything can be laid
// out. fontconfig keeps one configuration per process and hands the loaded one to every later
// caller, so Qt then finds it ready. Wait before the first window is made: Qt loading the
// configuration at the same time would repeat the work instead of sharing it.
class FontConfigWarmUp : public WarmUpThread {
public:
    FontConfigWarmUp();
};

// Loads Qt's image format plugins. The widget style draws part of the window from an image whose
// format Qt guesses, and guessing loads every image plugin on the system (and their libraries)
// during the first paint. Start it once a QApplication exists.
class ImageFormatWarmUp : public WarmUpThread {
public:
    ImageFormatWarmUp();
};

// Starts the threads of Qt's global thread pool. The raster paint engine hands large translucent
// fills (the style's scroll bars and group-box frame) to that pool in pieces and waits for them;
// without this the first paint also waits for the pool to create its threads. Up to `threads`
// threads (never more than the pool allows) are started by tasks that wait for one another, at
// most `patience`, so that each task gets a thread of its own; nothing waits for them here. A pool
// already busy elsewhere only makes the tasks give up after that time.
void WarmUpPaintThreads(int threads = 4,
                        std::chrono::milliseconds patience = std::chrono::milliseconds(200));

}  // namespace tarnel
