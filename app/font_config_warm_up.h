// Reads the system's font configuration on a worker thread while the application starts.
//
// The first text a window measures makes Qt load the font configuration (dozens of XML files and
// the font caches), which takes several milliseconds before anything can be laid out. Loaded
// here in parallel with the start of the window system, Qt then finds it ready: fontconfig keeps
// one configuration per process and hands the loaded one to every later caller.
#pragma once

#include <thread>

namespace tarnel {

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

}  // namespace tarnel
