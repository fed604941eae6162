// Many controllers at once: `update PACKAGE --all` updates every supported
// controller attached, `--wait [--count N]` each one as it is plugged in.
// Each controller gets a process of its own (this program again, with
// --device PATH --yes --json), because the dialog and its engines keep
// process-wide state; this process reads their JSON lines, shows a live line
// per controller on a terminal, and ends with a table. --log FILE appends one
// JSON line per finished controller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "flash/Flash.h"

namespace flash {

struct ManyOptions {
    std::string package;  // as given
    bool wait = false;    // else --all
    std::optional<int> count;
    std::optional<std::string> log;
    bool json = false;
};

int RunMany(const ManyOptions& options, Env& env);

// One line of the log: what a shop shows later of the controller.
struct Record {
    std::string path;
    std::string mode;                        // boot, application
    std::optional<std::int64_t> deviceType;  // boot mode
    std::optional<std::string> versionBefore;
    std::optional<std::string> sectionVersion;
    std::string serialWords = "null";        // a JSON array of the three words written, or null
    std::string result;
    int exitStatus = 0;
    std::string message;
    double seconds = 0;
};

// The record as one JSON line (with the time it was written, UTC).
std::string RecordLine(const Record& record);
// Appends `line` (one whole write); false and a line on `err` when it cannot.
bool AppendLog(const std::string& file, const std::string& line, std::ostream& err);

// The raw JSON value of `key` in one of this program's own event lines (its
// first occurrence), and the same as text when it is a string.
std::optional<std::string> RawField(const std::string& line, const std::string& key);
std::optional<std::string> StringField(const std::string& line, const std::string& key);

}  // namespace flash
