// Boot-mode acknowledgements and information blocks: a boot controller that
// answers whatever the script says (support/script.h), through the whole
// start (the information block, the title) and an update of a fixed package
// whose sections the block's device type chooses between.
//
// Properties: every frame the tool writes is well formed (the emulated boot
// firmware judges them); the tool never goes on from a command to another
// before a report acknowledged it (0x00, 0x05, status 0, the command); every chunk carries the bytes of the section for
// the device type the tool read, inside that section's region; nothing is
// written for a type without a section; a success box means the whole
// section, the serial words and the version word were written and boot mode
// was left; the package is closed at the end.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "emulator/Bus.h"
#include "support/inputs.h"
#include "support/rig.h"
#include "support/script.h"

namespace {

// Between a frame and the next one that is not merely a resend of it (same
// command, same address) the tool must have read an acknowledgement of the
// frame's command with status "done".
void CheckNothingGoesOnUnacknowledged(const std::vector<fuzz::Exchange>& exchanges) {
    std::optional<emu::BootFrame> pending;
    bool acknowledged = false;
    for (const auto& e : exchanges) {
        const std::uint8_t* r = e.report.data() + 1;
        if (!e.fromTool) {
            if (pending && r[0] == 0x00 && r[1] == kBootFrameMarker && r[2] == 0 && r[3] == 0 &&
                (r[4] | (r[5] << 8)) == pending->command) {
                acknowledged = true;
            }
            continue;
        }
        const auto frame = emu::BootFrameOf(e.report);
        if (!frame) continue;
        const emu::BootFrame& f = *frame;
        const bool resend = pending && f.command == pending->command && f.address == pending->address;
        if (resend) continue;
        FUZZ_CHECK(!pending || acknowledged,
                   "command " + std::to_string(f.command) + " went out before command " +
                       std::to_string(pending->command) + " was acknowledged");
        pending = f;
        acknowledged = false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> package = fuzz::BootAcksPackage();
    static const std::u16string path = fuzz::WritePackage(package);

    emu::Bus bus;
    emu::ControllerConfig config;
    config.mode = emu::Mode::Boot;
    config.reappearAfterExit = false;
    config.flashSize = fuzz::kFuzzFlashSize;
    emu::Controller& pad = bus.AddController(config);
    fuzz::ScriptedReads script(bus, {data, size});

    fuzz::Rig rig(script);
    rig.gui.AnswerNextFileDialog(path);
    rig.Open();
    rig.PressAndRun();

    fuzz::CheckWellFormed(pad.Violations());
    CheckNothingGoesOnUnacknowledged(script.Exchanges());
    fuzz::CheckWindowAfterUpdate(rig);

    const auto frames = emu::BootFrames(pad.ReportsFromTool());
    const auto section = fuzz::ExpectedSectionFor(package, rig.dlg.m_DevType);
    const int successes = rig.SuccessBoxes();
    if (!section) {
        for (const auto& f : frames) {
            FUZZ_CHECK(f.command == kBootCmdGetInfo, "the controller was erased or written without a section");
        }
        FUZZ_CHECK(successes == 0, "a success box without a section");
        return 0;
    }
    fuzz::CheckBootFramesForSection(frames, *section);
    if (successes) {
        FUZZ_CHECK(fuzz::FlashHoldsBody(pad.FlashAt(section->address, section->length), *section),
                   "success box, but the flash does not hold the section");
        FUZZ_CHECK(pad.VersionWordWritten() == section->versionWord, "success box, wrong version word");
        FUZZ_CHECK(pad.SerialWords().has_value(), "success box without serial words");
        FUZZ_CHECK(std::any_of(frames.begin(), frames.end(),
                               [](const emu::BootFrame& f) { return f.command == kBootCmdExit; }),
                   "success box without an exit command");
    }
    return 0;
}
