// zentiq-flash.exe: the updater's update from a console, through the HID
// class driver. See Flash.h and zentiq-flash(1).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "flash/Console.h"
#include "flash/Flash.h"
#include "platform/debug.h"
#include "platform/gui/backend.h"
#include "platform/hid/win/win_hid_backend.h"
#include "platform/power/win/win_inhibitor.h"

namespace {

// The confirmation on standard error, its answer a line on standard input
// (the console, or a script's pipe); the end of the input declines.
class ConsoleTerminal final : public flash::Terminal {
public:
    explicit ConsoleTerminal(std::ostream& err) : err_(err) {}
    std::optional<bool> Confirm(const std::string& question, flash::Interrupt& interrupt) override {
        err_ << question << std::flush;
        const std::optional<std::string> line = flash::console::ReadLine(interrupt);
        if (!line) {
            err_ << "\n" << std::flush;
            return std::nullopt;
        }
        return flash::IsYes(*line);
    }
    bool OutputIsTerminal() const override { return flash::console::OutputIsConsole(); }

private:
    std::ostream& err_;
};

}  // namespace

int main() {
    flash::console::SetUp();
    // Ctrl-C, Ctrl-Break and the console's close stop the update the way
    // closing the window does.
    flash::Interrupt interrupt;
    flash::console::StopOn(interrupt);

    if (const char* debug = std::getenv("ZENTIQ_DEBUG"); debug && std::string(debug) == "1") {
        platform::SetDebugEcho(true);
    }
    platform::gui::SetProgramName(u"zentiq-flash");
    platform::hid::WinHidBackend hid;
    platform::hid::ScopedBackend useHid(hid);
    // From the confirmation to the update's end the system stays running (a
    // power request); a console program has no window to carry a shutdown
    // block reason.
    platform::power::WinInhibitor inhibitor(platform::power::SystemPower(), [] { return HWND(nullptr); });
    platform::power::ScopedInhibitor keepAwake(inhibitor);

    const auto outBuffer = flash::console::OutputBuffer(1);
    const auto errBuffer = flash::console::OutputBuffer(2);
    std::ostream out(outBuffer.get());
    std::ostream err(errBuffer.get());
    ConsoleTerminal terminal(err);
    flash::Env env{out, err, terminal, interrupt, {}, {}};
    // The processes of --all and --wait run this same file.
    env.program = flash::console::ProgramFile();
    const int status = flash::Run(flash::console::Arguments(), env);
    out.flush();
    err.flush();
    flash::console::Finished();
    // The console's handler thread may still be waiting in a read or for
    // Finished: leave without unwinding.
    std::_Exit(status);
}
