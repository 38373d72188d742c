// Slot events as Qt events.
#include "app/slot_event.h"

#include <QCoreApplication>

namespace tarnel {

QEvent::Type SlotEvent::EventType() {
    // The message number 0x801 above QEvent::User, registered once so no other type collides.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType(
        static_cast<int>(QEvent::User) + static_cast<int>(kSlotEventMessage)));
    return type;
}

void PostingSlotEventSink::PostSlotEvent(CK_SLOT_ID slot, std::uint32_t code) {
    // postEvent takes ownership of the event and is safe from any thread.
    QCoreApplication::postEvent(target_, new SlotEvent(slot, code));
}

}  // namespace tarnel
