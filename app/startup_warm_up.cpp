// Start-up work moved to worker threads.
#include "app/startup_warm_up.h"

#include <fontconfig/fontconfig.h>

#include <QImageReader>
#include <QThreadPool>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarnel {

FontConfigWarmUp::FontConfigWarmUp() : WarmUpThread([] { (void)FcInit(); }) {}

// Listing the readable formats asks, and so loads, each plugin. Qt's plugin loader is shared and
// locked: a paint that needs a plugin meanwhile waits for this load instead of repeating it.
ImageFormatWarmUp::ImageFormatWarmUp()
    : WarmUpThread([] { (void)QImageReader::supportedImageFormats(); }) {}

void WarmUpPaintThreads(int threads, std::chrono::milliseconds patience) {
    QThreadPool* pool = QThreadPool::globalInstance();
    const int count = std::min(threads, pool->maxThreadCount());
    if (count < 1) return;
    struct Meeting {
        std::mutex mutex;
        std::condition_variable all_here;
        int arrived = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    for (int i = 0; i < count; ++i) {
        pool->start([meeting, count, patience] {
            std::unique_lock lock(meeting->mutex);
            if (++meeting->arrived == count) meeting->all_here.notify_all();
            meeting->all_here.wait_for(lock, patience, [&] { return meeting->arrived >= count; });
        });
    }
}

}  // namespace tarnel
