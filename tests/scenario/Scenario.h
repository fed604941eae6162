// Scenarios: the whole program (the main dialog with its real handlers, on
// the headless window backend) against an emulated controller, driven by a
// small line-based script and observed the way a user and the controller
// would observe it. The format and the transcript are described in README.md.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/Controller.h"
#include "emulator/PackageBuilder.h"
#include "platform/gui/headless/headless_backend.h"

namespace scenario {

struct Step {
    std::string verb;               // press, wait, plug, unplug, answer-box, ...
    std::vector<std::string> args;  // the words after the verb
    int line = 0;
};

// One emulated controller of the run, numbered from 1 in the order of the
// `controller` lines.
struct ControllerSetup {
    emu::ControllerConfig config;
    bool presentAtStart = true;
    // The node exists before it may be opened; access comes this many ms of
    // virtual time after each plug, announced as an attribute change.
    std::optional<std::uint32_t> accessLaterMs;
    // Another program's update holds it from the start (until a step lets go).
    bool claimedElsewhere = false;
};

// A HID interface on the bus that is no controller.
struct ForeignSetup {
    std::uint16_t vendorId = 0, productId = 0;
};

struct Scenario {
    std::string language = "en";  // en or zh
    std::vector<ForeignSetup> foreign;
    // Device events reach the window at once, on the bus's own thread, while
    // the worker runs (the transcript then may depend on timing).
    bool eventsAtOnce = false;
    bool frames = false;  // a `frame` line for each report the tool writes
    // Every bounded wait of the window's loop (PumpUntil with a bound) runs
    // out at once, as if any bound, however long, had passed: shows a wait
    // that must not give up.
    bool boundedWaitsExpire = false;
    std::vector<ControllerSetup> controllers;
    // The worker's progress positions: each one waited for and recorded where
    // it was given (the default, so transcripts do not depend on timing), or
    // handed over as the program does, the latest winning.
    bool progressWaits = true;
    std::vector<emu::PackageSection> sections;
    std::vector<std::uint8_t> trailing;
    std::optional<std::filesystem::path> packageFile;  // offered instead of a built package
    // Script of answers, in order: "file ok|cancel|hold|missing",
    // "box ok|cancel|hold|escape|close-box".
    std::vector<std::pair<std::string, std::string>> answers;
    std::vector<Step> steps;
};

// Reads a scenario; throws std::runtime_error with the line number on a
// mistake. Relative package files are taken from `baseDir`.
Scenario Parse(const std::string& text, const std::filesystem::path& baseDir = {});
Scenario ParseFile(const std::filesystem::path& path);

// What the run left behind, for assertions.
struct Outcome {
    std::vector<std::string> transcript;  // the merged, normalised transcript
    std::vector<std::string> debug;       // the debug lines alone, as written
    std::vector<platform::gui::HeadlessOp> ops;

    // The controller (empty when the scenario has none).
    bool controllerPlugged = false;
    emu::Mode mode = emu::Mode::Boot;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erases;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bootChunks;  // (address, length), command 3
    std::vector<emu::ValueWrite> valueWrites;
    std::optional<std::array<std::uint32_t, 3>> serialWords;
    std::optional<std::uint32_t> versionWord;
    int exitCount = 0;
    std::optional<emu::Section> announced;
    std::vector<std::uint8_t> received;
    std::vector<std::size_t> chunkSizes;
    bool dataEnd = false;
    std::vector<std::string> violations;
    int startUpdates = 0;  // START_UPDATE messages the controller got
    std::vector<std::array<std::uint8_t, 65>> toolReports;  // every report the controller took

    // The section meant for the controller and what its flash holds there.
    std::optional<emu::PackageSection> target;
    std::vector<std::uint8_t> flashAtTarget;  // the section's length
    std::vector<std::uint8_t> flashBeyond;    // the 46 bytes after it

    // The dialog ended during the steps (a close that ended it), before the
    // driver's own close at the end.
    bool endedBySteps = false;

    // The window when the steps were done (before the closing).
    bool workerRunningAtEnd = false;
    bool packageOpenAtEnd = false;
    bool buttonEnabledAtEnd = false;
    bool claimHeldAtEnd = false;  // the window's device link still claims a controller
    int refusedClaims = 0;        // the window's claims the controller refused as busy
    // The window's device link still held handles of a device it had lost.
    bool lostHandlesAtEnd = false;
    int timedOutWrites = 0;  // writes the controller never took (writes-time-out)
    int appStateAtEnd = 0;
    std::u16string titleAtEnd;
    std::vector<int> progress;  // every position given to the bar

    std::uint64_t virtualMs = 0;  // virtual time the run took
};

// Runs the scenario on the calling thread, which becomes the window thread.
Outcome Run(const Scenario& scenario);

}  // namespace scenario
