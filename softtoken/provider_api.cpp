// The cryptographic service provider entry points of libTarnelMeridianPKCS11.so: key containers,
// PRIVATEKEYBLOB import and certificates, with the Windows provider interface's calling
// convention (non-zero on success, the reason of a failure in a thread-local last error).
#include <new>

#include "softtoken/entry_guard.h"
#include "token/vendor_extensions.h"

using tarnel::softtoken::Module;

namespace {

thread_local std::uint32_t last_error = 0;

// Runs body(module) under the module lock; its result is the Windows error code (0 = success).
// The library must be initialized with C_Initialize, as for every PKCS#11 call.
template <typename F>
int Provider(F&& body) noexcept {
    std::uint32_t err;
    try {
        Module& m = Module::Instance();
        std::lock_guard<std::mutex> lock(m.mu);
        err = m.initialized() ? body(m) : TARNEL_NTE_FAIL;
    } catch (const std::bad_alloc&) {
        err = TARNEL_NTE_NO_MEMORY;
    } catch (...) {
        err = TARNEL_NTE_FAIL;  // a store write failed: nothing was changed
    }
    last_error = err;
    return err == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

TARNEL_EXPORT int CPAcquireContext(TarnelHCryptProv* prov, const char* container_path,
                                   uint32_t flags, void*) {
    return Provider([&](Module& m) { return m.ProviderAcquire(prov, container_path, flags); });
}

TARNEL_EXPORT int CPImportKey(TarnelHCryptProv prov, const uint8_t* blob, uint32_t blob_length,
                              TarnelHCryptKey, uint32_t flags, TarnelHCryptKey* key) {
    return Provider(
        [&](Module& m) { return m.ProviderImportKey(prov, blob, blob_length, flags, key); });
}

TARNEL_EXPORT int CPSetKeyParam(TarnelHCryptProv prov, TarnelHCryptKey key, uint32_t param,
                                const uint8_t* data, uint32_t flags) {
    return Provider([&](Module& m) -> std::uint32_t {
        if (param != TARNEL_KP_CERTIFICATE) return TARNEL_NTE_BAD_TYPE;
        if (flags != 0) return TARNEL_NTE_BAD_FLAGS;
        return m.ProviderSetCertificate(prov, key, data);
    });
}

TARNEL_EXPORT int CPGetUserKey(TarnelHCryptProv prov, uint32_t key_spec, TarnelHCryptKey* key) {
    return Provider([&](Module& m) { return m.ProviderGetUserKey(prov, key_spec, key); });
}

TARNEL_EXPORT int CPReleaseContext(TarnelHCryptProv prov, uint32_t flags) {
    return Provider([&](Module& m) -> std::uint32_t {
        if (flags != 0) return TARNEL_NTE_BAD_FLAGS;
        return m.ProviderRelease(prov);
    });
}

TARNEL_EXPORT int CPDestroyKey(TarnelHCryptProv prov, TarnelHCryptKey key) {
    return Provider([&](Module& m) { return m.ProviderDestroyKey(prov, key); });
}

TARNEL_EXPORT uint32_t TarnelCP_GetLastError(void) {
    return last_error;
}

}  // extern "C"
