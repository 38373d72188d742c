// Token calls on a worker thread with a bounded wait.
#include "admin/bounded_call.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "token/user_interface.h"

namespace tarnel {

namespace {

struct CallState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    CK_RV result = CKR_GENERAL_ERROR;
};

// A reference on the shared library that holds `address`, so that unloading the module while an
// abandoned call still runs inside it does not unmap its code.
class LibraryReference {
public:
    explicit LibraryReference(const void* address) {
        Dl_info info{};
        if (address && dladdr(address, &info) && info.dli_fname) {
            handle_ = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        }
    }
    ~LibraryReference() {
        if (handle_ && !keep_loaded_) dlclose(handle_);
    }
    // An abandoned call may still run inside the library when the program ends: its reference
    // is then never released, so the worker can never be the one that unloads the library (an
    // unload racing the program's exit handlers crashes).
    void KeepLoaded() { keep_loaded_ = true; }
    LibraryReference(const LibraryReference&) = delete;
    LibraryReference& operator=(const LibraryReference&) = delete;

private:
    void* handle_ = nullptr;
    std::atomic<bool> keep_loaded_{false};
};

}  // namespace

std::optional<CK_RV> RunBoundedCall(UserInterface& ui, std::chrono::milliseconds limit,
                                    const void* anchor, std::function<CK_RV()> call) {
    auto state = std::make_shared<CallState>();
    auto library = std::make_shared<LibraryReference>(anchor);
    std::thread([state, library, call = std::move(call)]() mutable {
        const CK_RV rv = call();
        call = nullptr;  // releases the PIN copies before the library reference
        std::lock_guard<std::mutex> lock(state->mutex);
        state->result = rv;
        state->done = true;
        state->done_cv.notify_all();
    }).detach();

    const bool finished = ui.WaitForCall(
        [state](std::chrono::milliseconds slice) {
            std::unique_lock<std::mutex> lock(state->mutex);
            return state->done_cv.wait_for(lock, slice, [&] { return state->done; });
        },
        limit);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!finished && !state->done) {
        library->KeepLoaded();
        return std::nullopt;
    }
    return state->result;
}

}  // namespace tarnel
