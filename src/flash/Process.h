// What --all and --wait need of the system, in plain C++: the processes of
// the controllers' updates, each with its standard output read by this one,
// and a log appended to by several programs at once. Process.cpp is Linux's
// (posix_spawn, poll, waitpid), native_process.cpp Windows' (CreateProcessW,
// a reader thread per pipe).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash/Flash.h"

namespace flash {

class Children {
public:
    // `interrupt` ends a Wait that watches it.
    explicit Children(Interrupt& interrupt);
    ~Children();
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Starts `words` (words[0] the program's file) with nothing on its
    // standard input and error; its id, or nullopt and why not.
    std::optional<int> Start(const std::vector<std::string>& words, std::string& why);

    // Ends a Wait now or the next one, from any thread (the device watch).
    void Wake();

    struct Event {
        int id = -1;
        std::string output;  // what the child wrote since the last event
        bool ended = false;  // it closed its output and ended (nothing more comes)
        std::string endedBy; // how it ended when not by itself ("signal 9"), else ""
    };
    // Waits at most `timeoutMs` (-1: no limit) until a child wrote or ended,
    // Wake was called or (when `watchInterrupt`) the interrupt came; what
    // came, maybe nothing.
    std::vector<Event> Wait(int timeoutMs, bool watchInterrupt);

    // The confirmed close, for a child that has not ended.
    void Stop(int id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Appends `data` to `file` in one write of a file opened for appending, so
// that lines of programs sharing the file do not mix; false and why not.
bool AppendOnce(const std::string& file, const std::string& data, std::string& why);

}  // namespace flash
