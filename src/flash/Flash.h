// zentiq-flash: the updater's own update from a terminal. It runs the same
// dialog, with its real handlers and engines, on the headless window
// backend: the dialog's button is pressed through PrepareUpdate, its boxes
// are answered from the options (or asked on the terminal), and its bar's
// positions are printed. It updates one controller per process: the dialog
// and its engines keep process-wide state.
//
//   zentiq-flash list [--json]
//   zentiq-flash update PACKAGE [--device PATH] [--yes] [--json] [--log FILE]
//   zentiq-flash update PACKAGE --all|--wait [--count N] --yes [--json] [--log FILE]
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace flash {

// Exit statuses, as the manual page lists them.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;      // the update failed (or was stopped) after its confirmation
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoSection = 3;   // the package holds nothing this controller takes
inline constexpr int kExitNoController = 4;
inline constexpr int kExitBusy = 5;        // another update holds the controller
inline constexpr int kExitDeclined = 6;    // the version was declined; nothing was written

// The user's Ctrl-C (or the system's SIGTERM; on Windows Ctrl-C, Ctrl-Break
// or the console's close), as the program's own thread hears it: the
// confirmed close of the window. Request may come from any thread (never
// from a signal handler); the handler installed then runs on that thread.
class Interrupt {
public:
    Interrupt();
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    void Request();
    bool Requested() const { return requested_.load(); }
#ifdef _WIN32
    // An event (a HANDLE) signalled once a request came, for a wait.
    void* WakeEvent() const { return event_; }
#else
    // Readable once a request came (for a wait on the terminal).
    int WakeFd() const { return fds_[0]; }
#endif
    // What a request does while the handler is installed; an empty function
    // removes it, after which it no longer runs.
    void SetHandler(std::function<void()> handler);

private:
    void Wake();  // makes the wait handle (WakeFd / WakeEvent) ready

    std::atomic<bool> requested_{false};
#ifdef _WIN32
    void* event_ = nullptr;
#else
    int fds_[2] = {-1, -1};
#endif
    std::mutex mutex_;
    std::function<void()> handler_;
};

// Where the confirmation is asked.
class Terminal {
public:
    virtual ~Terminal() = default;
    // Shows `question` and waits for the answer: true for yes. nullopt when
    // the interrupt came first.
    virtual std::optional<bool> Confirm(const std::string& question, Interrupt& interrupt) = 0;
    // Whether the human output goes to a terminal (a redrawn progress bar).
    virtual bool OutputIsTerminal() const = 0;
};

struct Env {
    std::ostream& out;
    std::ostream& err;
    Terminal& terminal;
    Interrupt& interrupt;
    // Told of each event of an update (found, confirmed, progress, result)
    // after it was written, on the thread that wrote it, with the progress's
    // percent. For tests that act at a known point of the run.
    std::function<void(const std::string& event, int percent)> observe;
    // This program's own file, for the processes of --all and --wait.
    std::string program;
};

// The whole program on the HID backend installed now: parses the arguments,
// writes to env.out / env.err, returns the exit status.
int Run(const std::vector<std::string>& args, Env& env);

// The help text (fits a 24-line screen).
std::string HelpText();

// Whether a line typed at the confirmation says yes ("y" or "yes" in any
// case, spaces and a "\r" after it allowed).
bool IsYes(const std::string& answer);

}  // namespace flash
