// Work that the first frame of the main window waits for, started early on worker threads so
// that it runs while the window system starts and the window is built.
#pragma once

#include <chrono>
#include <thread>

namespace tarnel {

// Reads the system's font configuration. The first text a window measures makes Qt load it
// (dozens of XML files and the font caches), several milliseconds before anything can be laid
// out. fontconfig keeps one configuration per process and hands the loaded one to every later
// caller, so Qt then finds it ready.
class FontConfigWarmUp {
public:
    FontConfigWarmUp();
    ~FontConfigWarmUp();  // waits for the worker
    FontConfigWarmUp(const FontConfigWarmUp&) = delete;
    FontConfigWarmUp& operator=(const FontConfigWarmUp&) = delete;

    // Waits until the configuration is loaded. Call it before the first window is made: Qt
    // loading the configuration at the same time would repeat the work instead of sharing it.
    void Wait();

private:
    std::thread worker_;
};

// Loads Qt's image format plugins. The widget style draws part of the window from an image whose
// format Qt guesses, and guessing loads every image plugin on the system (and their libraries)
// during the first paint. Start it once a QApplication exists.
class ImageFormatWarmUp {
public:
    ImageFormatWarmUp();
    ~ImageFormatWarmUp();  // waits for the worker
    ImageFormatWarmUp(const ImageFormatWarmUp&) = delete;
    ImageFormatWarmUp& operator=(const ImageFormatWarmUp&) = delete;

private:
    std::thread worker_;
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
