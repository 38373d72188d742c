// The key-container provider entry points of a PKCS#11 library, looked up by name in the loaded
// library, and a guard that releases a provider handle.
#pragma once

#include <cstdint>
#include <functional>

#include "token/vendor_extensions.h"

namespace tarnel {

// Looks a symbol up in the loaded PKCS#11 library (dlsym); null when it is not exported.
using SymbolLookup = std::function<void*(const char*)>;

struct ProviderEntryPoints {
    TarnelFnCPAcquireContext acquire_context = nullptr;
    TarnelFnCPImportKey import_key = nullptr;
    TarnelFnCPSetKeyParam set_key_param = nullptr;
    TarnelFnCPDestroyKey destroy_key = nullptr;
    TarnelFnCPReleaseContext release_context = nullptr;
    TarnelFnCPGetUserKey get_user_key = nullptr;
    // Optional: the thread's last Windows error code after a failed call.
    TarnelFnCPGetLastError get_last_error = nullptr;

    // Resolves all of them; true when the six provider entry points are all exported.
    bool Resolve(const SymbolLookup& lookup);
    bool complete() const {
        return acquire_context && import_key && set_key_param && destroy_key && release_context &&
               get_user_key;
    }
    // The error of the last failed call on this thread; 0 when the library cannot tell.
    std::uint32_t LastError() const { return get_last_error ? get_last_error() : 0; }
};

// An acquired provider handle, released (flags 0) when the guard ends.
class ProviderContext {
public:
    explicit ProviderContext(const ProviderEntryPoints& entry) : entry_(entry) {}
    ~ProviderContext() { Release(); }
    ProviderContext(const ProviderContext&) = delete;
    ProviderContext& operator=(const ProviderContext&) = delete;

    // CPAcquireContext; true on success. Deleting a container yields no handle to keep.
    bool Acquire(const char* container_path, std::uint32_t flags);
    TarnelHCryptProv handle() const { return handle_; }
    void Release();

private:
    const ProviderEntryPoints& entry_;
    TarnelHCryptProv handle_ = 0;
    bool held_ = false;
};

}  // namespace tarnel
