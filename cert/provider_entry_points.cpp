// Looking up the provider entry points and holding a provider handle.
#include "cert/provider_entry_points.h"

namespace tarnel {

namespace {

// Casts the untyped symbol address to the entry point's function type. A missing symbol stays
// null.
template <typename Fn>
Fn Lookup(const SymbolLookup& lookup, const char* name) {
    return reinterpret_cast<Fn>(lookup(name));
}

}  // namespace

// The reset clears pointers left by an earlier call, so a null lookup leaves every pointer null.
// get_last_error is looked up but not checked by complete(), so its absence does not fail the
// resolve.
bool ProviderEntryPoints::Resolve(const SymbolLookup& lookup) {
    *this = ProviderEntryPoints();
    if (!lookup) return false;
    acquire_context = Lookup<TarnelFnCPAcquireContext>(lookup, "CPAcquireContext");
    import_key = Lookup<TarnelFnCPImportKey>(lookup, "CPImportKey");
    set_key_param = Lookup<TarnelFnCPSetKeyParam>(lookup, "CPSetKeyParam");
    destroy_key = Lookup<TarnelFnCPDestroyKey>(lookup, "CPDestroyKey");
    release_context = Lookup<TarnelFnCPReleaseContext>(lookup, "CPReleaseContext");
    get_user_key = Lookup<TarnelFnCPGetUserKey>(lookup, "CPGetUserKey");
    get_last_error = Lookup<TarnelFnCPGetLastError>(lookup, TARNEL_CP_GET_LAST_ERROR_NAME);
    return complete();
}

bool ProviderContext::Acquire(const char* container_path, std::uint32_t flags) {
    // Releases any handle already held, so acquiring again does not leak the old one.
    Release();
    if (!entry_.acquire_context) return false;
    TarnelHCryptProv handle = 0;
    if (!entry_.acquire_context(&handle, container_path, flags, nullptr)) return false;
    // CRYPT_DELETEKEYSET leaves no handle behind.
    if (!(flags & TARNEL_CRYPT_DELETEKEYSET)) {
        handle_ = handle;
        held_ = true;
    }
    return true;
}

void ProviderContext::Release() {
    // The release result is ignored and the state is cleared regardless, so a second Release does
    // nothing.
    if (held_ && entry_.release_context) (void)entry_.release_context(handle_, 0);
    held_ = false;
    handle_ = 0;
}

}  // namespace tarnel
