// Font configuration loaded ahead of the first window.
#include "app/font_config_warm_up.h"

#include <fontconfig/fontconfig.h>

namespace tarnel {

FontConfigWarmUp::FontConfigWarmUp() : worker_([] { (void)FcInit(); }) {}

FontConfigWarmUp::~FontConfigWarmUp() {
    Wait();
}

void FontConfigWarmUp::Wait() {
    if (worker_.joinable()) worker_.join();
}

}  // namespace tarnel
