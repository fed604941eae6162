// The package walk and the section body reads of both update modes: a
// package file's bytes, offered to a whole update against an emulated
// controller of the mode and device type the input names.
//
// Input: byte 0 bit 0 boot mode (else application mode), bit 1 the user
// declines the version box; bytes 1-2 the boot controller's device type
// (little-endian); the rest is the package file.
//
// The boot-mode controller acknowledges every erase and write, even of a
// region outside its flash, so that the tool goes on to write wherever it
// would on a controller that takes the region.
//
// Properties: without a confirmed section whose body lies in the file and
// whose region ends at 2^32 at the latest the controller is given no
// firmware (no erase, no chunk, no exit; no announcement, no data, no data
// end); every address written is inside the section's region or one of the
// serial and version words, and every chunk is the section's own bytes for
// its place; an update that can succeed does, and a success box means the
// controller holds exactly the section; every frame is well formed (the
// emulator finds no fault but a region outside its flash); the package is
// closed at the end.
#include <cstdint>
#include <span>

#include "emulator/Bus.h"
#include "support/inputs.h"
#include "support/rig.h"
#include "support/script.h"
#include "update/DeviceInfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::PackageInput::Decode({data, size});
    if (!input) return -1;

    emu::Bus bus;
    emu::ControllerConfig config;
    config.mode = input->boot ? emu::Mode::Boot : emu::Mode::Application;
    config.deviceType = input->deviceType;
    config.flashSize = fuzz::kFuzzFlashSize;
    config.reappearAfterExit = false;
    emu::Controller& pad = bus.AddController(config);

    fuzz::AcknowledgesEverything acks(bus);
    fuzz::Rig rig(input->boot ? static_cast<platform::hid::Backend&>(acks) : bus);
    rig.gui.AnswerNextFileDialog(fuzz::WritePackage(input->package));
    rig.gui.AnswerNextBox(input->decline ? IDCANCEL : IDOK);
    rig.Open();
    FUZZ_CHECK(rig.PressAndRun(), "the update did not start");

    // The section the controller should get: a boot controller's own type
    // (models that share firmware mapped), 0 in application mode.
    const std::uint16_t type = input->boot ? MapDeviceType(input->deviceType) : 0;
    const auto section = fuzz::ExpectedSectionFor(input->package, type);
    const bool confirmed = section && section->bodyInFile && section->regionFits && !input->decline;
    const bool usable = confirmed && section->length > 0;
    const int successes = rig.SuccessBoxes();

    fuzz::CheckWindowAfterUpdate(rig);

    if (input->boot) {
        const auto frames = emu::BootFrames(pad.ReportsFromTool());
        // A region outside the controller's flash is the package's fault.
        fuzz::CheckWellFormed(pad.Violations(), "runs past the flash");
        int firmwareFrames = 0;
        for (const auto& f : frames) {
            if (f.command != kBootCmdGetInfo) ++firmwareFrames;
        }
        if (!usable) {
            FUZZ_CHECK(firmwareFrames == 0, "the controller was erased or written without a usable section");
            FUZZ_CHECK(successes == 0, "a success box without a usable section");
            return 0;
        }
        fuzz::CheckBootFramesForSection(frames, *section);
        FUZZ_CHECK(successes == 1, "an update the controller accepted did not end in success");
        FUZZ_CHECK(pad.VersionWordWritten() == section->versionWord, "success box, wrong version word");
        FUZZ_CHECK(pad.SerialWords().has_value(), "success box without serial words");
        FUZZ_CHECK(pad.ExitCount() == 1, "success box without one exit");
        // Only a region inside the emulated flash was really written there.
        const bool inFlash = std::uint64_t{section->address} + section->length <= fuzz::kFuzzFlashSize;
        if (inFlash) {
            FUZZ_CHECK(fuzz::FlashHoldsBody(pad.FlashAt(section->address, section->length), *section),
                       "success box, but the flash does not hold the section");
        }
        return 0;
    }

    fuzz::CheckWellFormed(pad.Violations());
    const auto received = pad.ReceivedData();
    if (!usable) {
        FUZZ_CHECK(received.empty() && pad.ChunkSizes().empty(), "firmware data sent without a usable section");
        FUZZ_CHECK(!pad.DataEndReceived(), "data end sent without a usable section");
        FUZZ_CHECK(successes == 0, "a success box without a usable section");
        FUZZ_CHECK(confirmed || !pad.AnnouncedSection(), "a section announced that was not confirmed");
        return 0;
    }
    FUZZ_CHECK(successes == 1, "an update the controller accepted did not end in success");
    FUZZ_CHECK(std::equal(received.begin(), received.end(), section->body.begin(), section->body.end()),
               "the controller received other bytes than the section's body");
    FUZZ_CHECK(pad.DataEndReceived(), "success without data end");
    const auto announced = pad.AnnouncedSection();
    FUZZ_CHECK(announced && announced->version == section->versionWord &&
                   announced->address == section->address && announced->length == section->length,
               "the announced section is not the chosen one");
    return 0;
}
