// Application-mode messages in every transfer state: an application
// controller that sends whatever the script says (support/script.h) to the
// version query at the start and then to the update's receive loop, with
// split messages, stray types, nonsense lengths, lost reports and errors.
//
// Properties: every message the tool writes is well formed and in protocol
// order (the emulated application firmware judges the stream: no data before
// a section was announced, no chunk past the section, no data end before the
// whole section); the data the controller received since the last
// announcement is a prefix of the section's body; a success box means the
// controller holds exactly the body and got the data end; the package is
// closed at the end.
#include <cstdint>
#include <map>

#include "emulator/Bus.h"
#include "support/inputs.h"
#include "support/rig.h"
#include "support/script.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return -1;
    // The package for each section length, written once.
    static std::map<std::uint32_t, std::pair<std::vector<std::uint8_t>, std::u16string>> packages;
    const std::uint32_t length = fuzz::AppSectionLength(data[0]);
    auto [it, added] = packages.try_emplace(length);
    if (added) {
        it->second.first = fuzz::AppMessagesPackage(length);
        it->second.second = fuzz::WritePackage(it->second.first, static_cast<int>(packages.size()));
    }
    const auto& [package, path] = it->second;

    emu::Bus bus;
    emu::ControllerConfig config;
    config.mode = emu::Mode::Application;
    config.flashSize = fuzz::kFuzzFlashSize;
    emu::Controller& pad = bus.AddController(config);
    fuzz::ScriptedReads script(bus, {data + 1, size - 1});

    fuzz::Rig rig(script);
    // Each identity message may open the file dialog again.
    for (int i = 0; i < 4; ++i) rig.gui.AnswerNextFileDialog(path);
    rig.Open();
    rig.PressAndRun();

    fuzz::CheckWellFormed(pad.Violations());
    fuzz::CheckWindowAfterUpdate(rig);

    const auto section = fuzz::ExpectedSectionFor(package, 0);
    const auto received = pad.ReceivedData();
    FUZZ_CHECK(received.size() <= section->body.size() &&
                   std::equal(received.begin(), received.end(), section->body.begin()),
               "the controller received other bytes than the section's body");
    if (const auto announced = pad.AnnouncedSection()) {
        FUZZ_CHECK(announced->version == section->versionWord && announced->address == section->address &&
                       announced->length == section->length,
                   "the announced section is not the package's");
    }
    if (rig.SuccessBoxes() > 0) {
        FUZZ_CHECK(received.size() == section->body.size(), "success box before the whole body was sent");
        FUZZ_CHECK(pad.DataEndReceived(), "success box without data end");
        FUZZ_CHECK(pad.SerialWords().has_value(), "success box without serial words");
    }
    return 0;
}
