// The inhibitor on Windows: a power request that keeps the system running
// (PowerRequestSystemRequired, with the reason; `powercfg /requests` lists
// it), and, on the program's main window, a shutdown block reason, which
// Windows shows beside the window when a log-off or restart is held up by
// its "no" to WM_QUERYENDSESSION (the dialog answers so while the lock is
// held: see KeptAwake in inhibit.h).
//
// A power request only stops the idle timer: when the user sends the machine
// to sleep (power button, lid, Start menu) it sleeps all the same.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/power/inhibit.h"
#include "platform/power/win/power_system.h"
#include "platform/winapi.h"

namespace platform::power {

class WinInhibitor : public Inhibitor {
public:
    // `mainWindow` names the window that carries the block reason; it is
    // asked on the window thread, where the reason must be set. By default
    // the application's main window.
    explicit WinInhibitor(PowerSystem& system, std::function<HWND()> mainWindow = {});
    ~WinInhibitor() override;

    // Held() is the power request; the block reason is taken and let go
    // with it but fails on its own (a debug line each).
    bool Acquire(const std::u16string& why) override;
    void Release() override;
    bool Held() const override;

private:
    PowerSystem& system_;
    std::function<HWND()> mainWindow_;
    mutable std::mutex mutex_;
    bool acquired_ = false;    // from Acquire to Release, whatever succeeded
    void* request_ = nullptr;  // set to SystemRequired while not null
    HWND blocked_ = nullptr;   // the window that carries the block reason
};

}  // namespace platform::power
