// zentiq-flash: the updater's update from a terminal, on the kernel's hidraw
// interface. See Flash.h and zentiq-flash(1).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#ifdef ZENTIQ_FLASH_SLEEP_LOCK
#include <QCoreApplication>

#include "platform/power/logind/logind_inhibitor.h"
#include "platform/power/portal/portal_inhibitor.h"
#endif
#include <vector>

#include "flash/Flash.h"
#include "platform/debug.h"
#include "platform/gui/backend.h"
#include "platform/hid/hidraw/hidraw_backend.h"

namespace {

// The confirmation on standard error, its answer a line on standard input
// (a terminal, or a script's pipe); the end of the input declines.
class SystemTerminal final : public flash::Terminal {
public:
    std::optional<bool> Confirm(const std::string& question, flash::Interrupt& interrupt) override {
        std::cerr << question << std::flush;
        std::string line;
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt.WakeFd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (interrupt.Requested()) {
                std::cerr << "\n";
                return std::nullopt;
            }
            char c = 0;
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            line += c;
        }
        return flash::IsYes(line);
    }
    bool OutputIsTerminal() const override { return ::isatty(STDOUT_FILENO) == 1; }
};

}  // namespace

int main(int argc, char** argv) {
    // Ctrl-C and SIGTERM are heard by one thread of our own, never inside a
    // handler: they stop the update the way closing the window does. Blocked
    // here, before any thread starts, so that every thread inherits it.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    flash::Interrupt interrupt;
    std::thread([&stops, &interrupt] {
        for (;;) {
            int signal = 0;
            if (sigwait(&stops, &signal) == 0) interrupt.Request();
        }
    }).detach();

    // The engines' debug lines, on request.
    if (const char* debug = std::getenv("ZENTIQ_DEBUG"); debug && std::string(debug) == "1") {
        platform::SetDebugEcho(true);
    }
    platform::gui::SetProgramName(u"zentiq-flash");
    const auto hid = platform::hid::MakeSystemHidBackend();
    platform::hid::ScopedBackend useHid(*hid);
#ifdef ZENTIQ_FLASH_SLEEP_LOCK
    // From the confirmation to the update's end the machine and the session
    // are kept up, as the window keeps them. QtDBus wants the application
    // object for its connections; no event loop of Qt's runs (the calls
    // block on the update's thread).
    QCoreApplication qt(argc, argv);
    platform::power::LogindInhibitor logind;
    platform::power::PortalInhibitor portal;
    platform::power::InhibitorGroup both{&logind, &portal};
    platform::power::ScopedInhibitor keepAwake(both);
#endif

    SystemTerminal terminal;
    flash::Env env{std::cout, std::cerr, terminal, interrupt, {}, {}};
    // The processes of --all and --wait run this same file.
    std::error_code ec;
    env.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = flash::Run(args, env);
    std::cout.flush();
    // The signal thread stays blocked in sigwait: leave without unwinding it.
    std::_Exit(status);
}
