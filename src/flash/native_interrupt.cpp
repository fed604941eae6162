// Interrupt on Windows: an event that a wait can take with the others.
#include <windows.h>

#include "flash/Flash.h"

namespace flash {

Interrupt::Interrupt() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Interrupt::~Interrupt() {
    if (event_) ::CloseHandle(event_);
}

void Interrupt::Request() {
    requested_ = true;
    if (event_) ::SetEvent(event_);
    // Under the lock, so that a handler being removed never runs afterwards.
    std::lock_guard lock(mutex_);
    if (handler_) handler_();
}

void Interrupt::SetHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

}  // namespace flash
