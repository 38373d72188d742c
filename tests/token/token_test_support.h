// Test helpers for the token area: a handle on the recording test module's control functions,
// and a slot event sink that records what arrives and lets a test wait for it with a deadline.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/token/fake_pkcs11_control.h"
#include "token/dl_handle.h"
#include "token/slot_monitor.h"

namespace tarnel::test {

// Keeps the test module loaded for the whole test (so its state outlives the binding's own load
// and unload) and reaches its control functions.
class FakeModule {
public:
    explicit FakeModule(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) ADD_FAILURE() << "cannot load " << path << ": " << LastDlError();
        if (handle_) Fn<FakeResetFn>("fake_reset")();
    }

    template <typename F>
    F Fn(const char* name) const {
        auto fn = reinterpret_cast<F>(::dlsym(handle_.get(), name));
        if (!fn) ADD_FAILURE() << "missing control function " << name;
        return fn;
    }

    void SetSlots(const std::vector<std::pair<CK_SLOT_ID, bool>>& slot_ids) const {
        std::vector<CK_SLOT_ID> ids;
        std::vector<int> present;
        for (const auto& [id, p] : slot_ids) {
            ids.push_back(id);
            present.push_back(p ? 1 : 0);
        }
        Fn<FakeSetSlotsFn>("fake_set_slots")(ids.data(), present.data(), ids.size());
    }
    void SetPresent(CK_SLOT_ID slot, bool present) const {
        Fn<FakeSetPresentFn>("fake_set_present")(slot, present ? 1 : 0);
    }
    void PushEvent(CK_SLOT_ID slot, CK_ULONG event) const {
        Fn<FakePushEventFn>("fake_push_event")(slot, event);
    }
    std::size_t Calls(const char* name) const {
        return Fn<FakeCallCountFn>("fake_call_count")(name);
    }
    // The PIN bytes last received, or nullopt when the module got a null pointer.
    std::optional<std::string> LastPin(int index = 0) const {
        unsigned char buf[256];
        const long n = Fn<FakeLastPinFn>("fake_last_pin")(index, buf, sizeof buf);
        if (n < 0) return std::nullopt;
        return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    CK_SLOT_ID LastSlot() const { return Fn<FakeLastSlotFn>("fake_last_slot")(); }
    std::vector<CK_SESSION_HANDLE> SessionsPassed(const char* function) const {
        CK_SESSION_HANDLE buf[64];
        const std::size_t n = Fn<FakeSessionsPassedFn>("fake_sessions_passed")(function, buf, 64);
        return {buf, buf + std::min<std::size_t>(n, 64)};
    }

private:
    DlHandle handle_;
};

// Records (slot, code) as the monitor thread posts them.
class RecordingSink : public SlotEventSink {
public:
    struct Event {
        CK_SLOT_ID slot;
        std::uint32_t code;
        std::chrono::steady_clock::time_point at;
        bool operator==(const Event& o) const { return slot == o.slot && code == o.code; }
    };

    void PostSlotEvent(CK_SLOT_ID slot, std::uint32_t code) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({slot, code, std::chrono::steady_clock::now()});
        }
        changed_.notify_all();
    }

    // Waits until an event (slot, code) arrived after `from` events; returns its arrival time.
    std::optional<std::chrono::steady_clock::time_point> WaitFor(
        CK_SLOT_ID slot, std::uint32_t code, std::size_t from = 0,
        std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        std::optional<std::chrono::steady_clock::time_point> at;
        changed_.wait_for(lock, deadline, [&] {
            for (std::size_t i = from; i < events_.size(); ++i) {
                if (events_[i].slot == slot && events_[i].code == code) {
                    at = events_[i].at;
                    return true;
                }
            }
            return false;
        });
        return at;
    }

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace tarnel::test
