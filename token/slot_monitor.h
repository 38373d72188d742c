// The slot monitor: per-slot state (presence, login, session, idle time-out, card-system
// version) in a table of up to 64 entries, and a background thread that turns the library's slot
// events into event codes handed to a sink (the main window posts them as a Qt event).
#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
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
    // Stops the thread and waits for it to end, at most kShutdownTimeoutMs, then logs out and
    // closes the recorded sessions (results ignored). Call it after C_Finalize
    // (Pkcs11Module::Finalize) and before the library is unloaded: a thread blocked in a module's
    // wait returns only at an event or at C_Finalize. A thread still inside the module after the
    // time-out (a wait that ignores C_Finalize) is left behind: it keeps its own state, posts
    // nothing more, and the module is told to stay loaded (Pkcs11Module::KeepLoaded), so that the
    // program's exit still completes.
    virtual ~SlotMonitor();
    SlotMonitor(const SlotMonitor&) = delete;
    SlotMonitor& operator=(const SlotMonitor&) = delete;

    // Binds the tables and fills the table. 0, or the failing CK_RV.
    CK_RV Enumerate();
    // Sets running and starts the thread; true when it started (false before a successful
    // table binding). With the vendor table the thread blocks in E_WaitForSlotEvent; without it,
    // in C_WaitForSlotEvent when the module can block there, else it polls the slot list and
    // slot information twice a second and produces insertion and removal itself. A wait that
    // returns events faster than any token produces them (it does not block) is given up for
    // polling as well.
    bool Start();
    // Clears running and wakes the thread's pauses (a polling thread ends within its current
    // pause; a blocked wait ends at its next event or at C_Finalize).
    void Stop();

    // 0 and the entry becomes current, or -1 when the slot is not in the table.
    int SelectSlot(CK_SLOT_ID slot);
    SlotEntry* current() const;
    SlotEntry* EntryAt(std::uint32_t index);
    SlotEntry* FindEntry(CK_SLOT_ID slot);
    std::uint32_t count() const;
    CK_RV last_result() const;
    bool running() const;

    void SetSession(SlotEntry* entry, CK_SESSION_HANDLE session, std::uint32_t flags);
    void MarkLoggedIn(SlotEntry* entry, std::uint32_t owner_tag);
    void MarkLoggedOut(SlotEntry* entry, std::uint32_t owner_tag);
    void ClearSession(SlotEntry* entry);

    // Handles one library event code for a slot (also used by the polling fallback); returns the
    // posted code, or 0 when nothing was posted.
    std::uint32_t HandleEvent(CK_SLOT_ID slot, CK_ULONG event);

    // Waits up to `timeout` for the thread to return and joins it. True when no thread runs (also
    // when none was started); false when it is still running.
    bool JoinFor(std::chrono::milliseconds timeout);

    // How the thread learns of slot events.
    enum class WaitMode { kNone, kVendorWait, kStandardWait, kPolling };
    WaitMode wait_mode() const;

    // Polling period when the module offers no blocking wait.
    static constexpr int kPollIntervalMs = 500;
    // Pause after a failed wait before the next one.
    static constexpr int kRetryDelayMs = 500;
    // The longest the destructor waits for the thread to end.
    static constexpr int kShutdownTimeoutMs = 3000;
    // Events a blocking wait may return at once, then per second, before it is taken for a wait
    // that does not block. The vendor wait reports every change of a token's contents, so a bulk
    // change made elsewhere arrives as a burst; the standard wait reports insertion and removal
    // only, which people produce a few at a time.
    static constexpr int kVendorWaitBurst = 256;
    static constexpr int kVendorWaitPerSecond = 64;
    static constexpr int kStandardWaitBurst = 8;
    static constexpr int kStandardWaitPerSecond = 2;

private:
    // Everything the thread touches. The thread holds its own reference, so a thread left behind
    // at shutdown never reaches freed memory.
    struct State;
    std::shared_ptr<State> state_;
    Pkcs11Module& module_;
    SlotEntry* current_ = nullptr;
    std::thread thread_;
};

}  // namespace tarnel
