// The exported boundary of the software token: every entry point runs its body through these
// helpers, which take the module lock, check that the library is initialized and turn every
// exception into a CK_RV. Nothing escapes into the host application.
#pragma once

#include <p11-kit/pkcs11.h>

#include <mutex>
#include <new>

#include "softtoken/module_state.h"
#include "softtoken/store_file.h"

#define TARNEL_EXPORT __attribute__((visibility("default")))

namespace tarnel::softtoken {

template <typename F>
CK_RV Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const StoreError&) {
        return CKR_DEVICE_ERROR;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Runs body(module) under the module lock once the library is initialized.
template <typename F>
CK_RV WithModule(F&& body) noexcept {
    return Guarded([&]() -> CK_RV {
        Module& m = Module::Instance();
        std::lock_guard<std::mutex> lock(m.mu);
        if (!m.initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        return body(m);
    });
}

}  // namespace tarnel::softtoken
