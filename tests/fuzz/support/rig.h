// What every fuzz target shares: the property check that stops a run, and a
// rig that runs the whole dialog on the headless window backend under virtual
// time. The rig runs the update worker's body on the window thread, so one
// input gives one deterministic run of the real engines; boxes and file
// dialogs are answered from the headless backend's script (a box nobody
// scripted answers OK).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/BootFrame.h"
#include "platform/gui/headless/headless_backend.h"
#include "platform/hid/hid_backend.h"
#include "platform/timesource.h"
#include "scenario/ProcessState.h"
#include "ui/UpdateDlg.h"

namespace fuzz {

// A property that the sanitizers cannot see was broken: says which and
// aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const std::string& what);

#define FUZZ_CHECK(condition, what)                \
    do {                                           \
        if (!(condition)) ::fuzz::Fail(what);      \
    } while (0)

// Once per process: no debug echo on stderr (unless ZENTIQ_FUZZ_ECHO=1),
// English texts.
void QuietProcess();

using scenario::ResetProcessState;

// Writes the bytes to package file `slot` of the process and returns its
// path. Targets with fixed packages write each once, into its own slot.
std::u16string WritePackage(std::span<const std::uint8_t> bytes, int slot = 0);

// The emulated controllers' flash: big enough for every section the fixed
// packages hold, small enough that a run does not spend its time filling it.
inline constexpr std::size_t kFuzzFlashSize = 0x10000;

class Rig {
public:
    explicit Rig(platform::hid::Backend& hid);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The dialog's start: the controls, the probe and the version query.
    void Open();
    // A press of the update button as its handler makes it, with the worker's
    // body run here to its end. False when the button is disabled or the
    // press starts no update.
    bool PressAndRun();

    // Message boxes showing the success text.
    int SuccessBoxes() const;
    std::vector<int> Progress() const;

    platform::VirtualTime time;

private:
    platform::ScopedTimeSource useTime_{time};
    platform::hid::ScopedBackend useHid_;

public:
    platform::gui::HeadlessBackend gui;
    CUpdateDlg dlg;
};

// What every update leaves, whatever the controller did: the package closed,
// the bar within 0-100, at most one success box.
void CheckWindowAfterUpdate(const Rig& rig);

// The emulated controller found no malformed frame or message; `allowed`
// names a kind of complaint that the input itself causes (empty: none).
void CheckWellFormed(const std::vector<std::string>& violations, const std::string& allowed = {});

// ---- the package as a reader that knows only the format sees it ------------

struct ExpectedSection {
    std::uint64_t headerOffset = 0;
    std::uint32_t versionWord = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    bool bodyInFile = false;  // the whole body lies inside the file
    bool regionFits = false;  // address + length ends at 2^32 at the latest
    std::span<const std::uint8_t> body;  // empty unless bodyInFile
};

// The first section on the header chain whose device type is `type`: headers
// follow each other at header + 28 + body length, and the chain ends at the
// first header that does not fit wholly into the file.
std::optional<ExpectedSection> ExpectedSectionFor(std::span<const std::uint8_t> package,
                                                  std::uint16_t type);

// Checks the frames that change the flash against the section: each erase is
// of the section's region, which ends at 2^32 at the latest; each chunk lies
// inside that region and carries the section's own bytes for its address;
// each single value is the serial words at 256 or the version word at 512.
// So every address written is inside the region or one of those words,
// whatever the number of chunks (a section of 46 bytes or fewer is one).
void CheckBootFramesForSection(const std::vector<emu::BootFrame>& frames, const ExpectedSection& section);

// The flash a boot-mode update leaves at the section: its body, except where
// the tool writes the serial words (256) and the version word (512) after it.
bool FlashHoldsBody(const std::vector<std::uint8_t>& flash, const ExpectedSection& section);

}  // namespace fuzz
