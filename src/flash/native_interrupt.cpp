// Interrupt on Windows: an event that a wait can take with the others.
#include <windows.h>

#include "flash/Flash.h"

namespace flash {

Interrupt::Interrupt() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Interrupt::~Interrupt() {
    if (event_) ::CloseHandle(event_);
}

void Interrupt::Wake() {
    if (event_) ::SetEvent(event_);
}

}  // namespace flash
