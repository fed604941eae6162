// zentiq-package: what is in a firmware package, and which section the
// updater would take from it. The chain is read by the package layer's walk;
// this only describes what the walk met.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "package/PackageFile.h"

namespace inspect {

// The controller whose choice is asked for: a boot-mode controller reporting
// `reportedType`, or an application-mode one (which looks for type 0).
struct Controller {
    bool appMode = false;
    WORD reportedType = 0;
    // The device type whose section the updater looks for.
    WORD WantedType() const;
};

struct Choice {
    Controller controller;
    package::WalkResult walk;       // the updater's own walk for that type
    std::optional<size_t> section;  // index into Report::sections when found
    std::string reason;             // one sentence: what the updater would do, or why not
};

struct Report {
    std::string file;  // as given
    unsigned long long size = 0;
    bool opened = false;
    std::vector<package::SectionEntry> sections;  // in chain order
    package::WalkOutcome end = package::WalkOutcome::NoSection;  // how the chain ended
    std::string broken;  // empty for a sound package, else one line saying why
    std::optional<Choice> choice;
};

Report Inspect(const std::string& path, const std::optional<Controller>& controller);

// Which controllers a section of this device type serves, and whether an
// earlier section of the same type takes its place.
std::string Serves(const Report& report, size_t index);

void PrintTable(const Report& report, std::ostream& out);
void PrintJson(const Report& report, std::ostream& out);

// The whole program: parses the arguments, prints to `out`, writes one line
// to `err` for a usage error or a broken package, and returns the exit status
// (0 sound, 1 broken or unreadable, 2 usage, 3 sound but no section for the
// controller asked about).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

inline constexpr int kExitBroken = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoSection = 3;

}  // namespace inspect
