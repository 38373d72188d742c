// The slot monitor: per-slot state (presence, login, session, idle time-out, card-system
// version) in a table of up to 64 entries, and a background thread that turns the library's slot
// events into event codes handed to a sink (the main window posts them as a Qt event).
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "token/vendor_extensions.h"

namespace tarnel {

class Pkcs11Module;

// Event codes posted to the main window with the slot ID.
enum SlotEventCode : std::uint32_t {
    kSlotEventMessage = 0x801,  // the message that carries (slot ID, code)
    kEventTokenInserted = 0x802,
    kEventTokenRemoved = 0x803,
    kEventContentsChanged = 0x804,
    kEventUserPinLocked = 0x805,
    kEventUserPinChanged = 0x806,
    kEventSessionInvalidated = 0x807,
    kEventIdleTimeout = 0x808,
};

// Receives (slot ID, code) from the monitor thread. Must not touch widgets: post and return.
class SlotEventSink {
public:
    virtual ~SlotEventSink() = default;
    virtual void PostSlotEvent(CK_SLOT_ID slot, std::uint32_t code) = 0;
};

// Per-slot state. Written by the monitor thread and by the user-interface thread without a lock;
// every field is an atomic word, so a reader sees either the old or the new value.
struct SlotEntry {
    std::atomic<CK_SLOT_ID> slot_id{0};
    std::atomic<std::uint32_t> owner_tag{0};
    std::atomic<std::uint32_t> present{0};
    std::atomic<std::uint32_t> logged_in{0};
    std::atomic<CK_SESSION_HANDLE> session{0};
    std::atomic<std::uint32_t> session_flags{0};  // 2 after login/PIN operation, 6 after listing
    std::atomic<std::uint32_t> cert_count{0};
    std::atomic<std::uint32_t> idle_timeout{0};  // milliseconds, 0 = none
    std::atomic<std::uint32_t> card_version{0};

    void Reset();
};

class SlotMonitor {
public:
    static constexpr std::uint32_t kCapacity = 64;

    SlotMonitor(Pkcs11Module& module, SlotEventSink* sink);
    // Stops, waits 1 s, logs out and closes recorded sessions (results ignored), then joins the
    // thread. Call it after C_Finalize (Pkcs11Module::Finalize) and before the library is
    // unloaded: a thread blocked in a module's wait returns only at an event or at C_Finalize.
    virtual ~SlotMonitor();
    SlotMonitor(const SlotMonitor&) = delete;
    SlotMonitor& operator=(const SlotMonitor&) = delete;

    // Binds the tables and fills the table. 0, or the failing CK_RV.
    CK_RV Enumerate();
    // Sets running and starts the thread; true when it started (false before a successful
    // table binding). With the vendor table the thread blocks in E_WaitForSlotEvent; without it,
    // in C_WaitForSlotEvent when the module can block there, else it polls the slot list and
    // slot information twice a second and produces insertion and removal itself.
    bool Start();
    // Clears running and wakes the thread's pauses (a polling thread ends within its current
    // pause; a blocked wait ends at its next event or at C_Finalize).
    void Stop();

    // 0 and the entry becomes current, or -1 when the slot is not in the table.
    int SelectSlot(CK_SLOT_ID slot);
    SlotEntry* current() const { return current_; }
    SlotEntry* EntryAt(std::uint32_t index);
    SlotEntry* FindEntry(CK_SLOT_ID slot);
    std::uint32_t count() const { return count_.load(); }
    CK_RV last_result() const { return last_result_.load(); }
    bool running() const { return running_.load(); }

    void SetSession(SlotEntry* entry, CK_SESSION_HANDLE session, std::uint32_t flags);
    void MarkLoggedIn(SlotEntry* entry, std::uint32_t owner_tag);
    void MarkLoggedOut(SlotEntry* entry, std::uint32_t owner_tag);
    void ClearSession(SlotEntry* entry);

    // Handles one library event code for a slot (also used by the polling fallback); returns the
    // posted code, or 0 when nothing was posted.
    std::uint32_t HandleEvent(CK_SLOT_ID slot, CK_ULONG event);

    // Blocks until the thread has returned (tests; the destructor waits as well).
    void Join();

    // How the thread learns of slot events.
    enum class WaitMode { kNone, kVendorWait, kStandardWait, kPolling };
    WaitMode wait_mode() const { return wait_mode_.load(); }

    // Polling period when the module offers no blocking wait.
    static constexpr int kPollIntervalMs = 500;
    // Pause after a failed wait before the next one.
    static constexpr int kRetryDelayMs = 500;
    // The destructor's pause between stopping the thread and closing the recorded sessions.
    static constexpr int kShutdownDelayMs = 1000;

private:
    void Run();
    void RunVendorWait();
    void RunStandardWait();
    void RunPolling();
    // Turns a plain "something happened in this slot" into removal and insertion events.
    void HandleSlotChange(CK_SLOT_ID slot);
    // Sleeps up to ms, returning early (false) once running is cleared.
    bool SleepWhileRunning(int ms);
    void FillEntry(SlotEntry& entry, CK_SLOT_ID slot);
    SlotEntry* FindOrAppend(CK_SLOT_ID slot);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<WaitMode> wait_mode_{WaitMode::kNone};
    Pkcs11Module& module_;
    SlotEventSink* sink_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    AuxFunctionList* extensions_ = nullptr;
    std::atomic<bool> running_{false};
    SlotEntry* current_ = nullptr;
    std::array<SlotEntry, kCapacity> entries_;
    std::atomic<std::uint32_t> count_{0};
    std::atomic<CK_RV> last_result_{0};
    std::thread thread_;
};

}  // namespace tarnel
