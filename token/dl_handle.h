// RAII owner of a dlopen handle: the library is released exactly once, when the owner goes.
#pragma once

#include <dlfcn.h>

#include <memory>

namespace tarnel {

struct DlCloser {
    void operator()(void* handle) const noexcept {
        if (handle) ::dlclose(handle);
    }
};

using DlHandle = std::unique_ptr<void, DlCloser>;

// The loader's text for the last failure, or a fallback when it has none.
inline const char* LastDlError(const char* fallback = "unknown loader error") {
    const char* text = ::dlerror();
    return text ? text : fallback;
}

}  // namespace tarnel
