// Slot events as Qt events: the monitor thread posts one SlotEvent (slot ID, code) to the main
// window for every event it turns into a code; the main window handles it on its own thread.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QEvent>
#include <cstdint>

#include "token/slot_monitor.h"

class QObject;

namespace tarnel {

class SlotEvent : public QEvent {
public:
    SlotEvent(CK_SLOT_ID slot, std::uint32_t code)
        : QEvent(EventType()), slot_(slot), code_(code) {}
    static QEvent::Type EventType();

    CK_SLOT_ID slot() const { return slot_; }
    std::uint32_t code() const { return code_; }

private:
    CK_SLOT_ID slot_;
    std::uint32_t code_;
};

// The monitor's sink: posts a SlotEvent to the target object and returns; it never touches the
// target otherwise, so it is safe to call from the monitor thread. The target must outlive the
// monitor.
class PostingSlotEventSink : public SlotEventSink {
public:
    explicit PostingSlotEventSink(QObject* target) : target_(target) {}
    void PostSlotEvent(CK_SLOT_ID slot, std::uint32_t code) override;

private:
    QObject* target_;
};

}  // namespace tarnel
