// Start-up work moved to worker threads.
#include "app/startup_warm_up.h"

#include <fontconfig/fontconfig.h>

#include <QImageReader>

namespace tarnel {

FontConfigWarmUp::FontConfigWarmUp() : worker_([] { (void)FcInit(); }) {}

FontConfigWarmUp::~FontConfigWarmUp() {
    Wait();
}

void FontConfigWarmUp::Wait() {
    if (worker_.joinable()) worker_.join();
}

// Listing the readable formats asks, and so loads, each plugin. Qt's plugin loader is shared and
// locked: a paint that needs a plugin meanwhile waits for this load instead of repeating it.
ImageFormatWarmUp::ImageFormatWarmUp()
    : worker_([] { (void)QImageReader::supportedImageFormats(); }) {}

ImageFormatWarmUp::~ImageFormatWarmUp() {
    if (worker_.joinable()) worker_.join();
}

}  // namespace tarnel
