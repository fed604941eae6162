// Writes the seed corpus of every fuzz target from valid inputs: packages
// from the package builder, scripts recorded from good runs against the
// emulated controller, the program's own .res, and uevent texts as the
// kernel writes them.
//
//   zentiq-fuzz-seeds OUTDIR     writes OUTDIR/<target>/<seed>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/Bus.h"
#include "emulator/PackageBuilder.h"
#include "platform/res/resources.h"
#include "support/inputs.h"
#include "support/rig.h"
#include "support/script.h"

namespace {

namespace fs = std::filesystem;

fs::path g_out;

void Seed(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(g_out / target);
    std::ofstream out(g_out / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write seed %s/%s\n", target.c_str(), name.c_str());
        std::exit(1);
    }
}

std::vector<std::uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

void PackageSeeds() {
    using emu::PackageBuilder;
    using emu::SectionFor;
    const auto twoModels = PackageBuilder()
                               .Add(SectionFor(0x1000).Address(0x2000).Pattern(40, 1))
                               .Add(SectionFor(0x2002).Version(291, 4).Address(0x1000).Pattern(100, 2))
                               .Add(SectionFor(0x0000).Version(150).Address(0x8000).Pattern(70, 3))
                               .Bytes();
    Seed("package", "boot_second_section", fuzz::PackageInput::Encode(true, false, 0x2002, twoModels));
    Seed("package", "boot_mapped_model", fuzz::PackageInput::Encode(true, false, 0x2006, twoModels));
    Seed("package", "boot_declined", fuzz::PackageInput::Encode(true, true, 0x2002, twoModels));
    Seed("package", "boot_no_section", fuzz::PackageInput::Encode(true, false, 0x3000, twoModels));
    Seed("package", "app_third_section", fuzz::PackageInput::Encode(false, false, 0, twoModels));
    const auto cutShort = PackageBuilder()
                              .Add(SectionFor(0x1000).Pattern(10, 1))
                              .Add(SectionFor(0x2002).Address(0x100).Pattern(30, 2).LengthField(4096))
                              .Bytes();
    Seed("package", "boot_body_cut_short", fuzz::PackageInput::Encode(true, false, 0x2002, cutShort));
    const auto empty = PackageBuilder()
                           .Add(SectionFor(0x2002).Pattern(0))
                           .Add(SectionFor(0x0000).Address(0x400).Pattern(0))
                           .Trailing({1, 2, 3, 4, 5})
                           .Bytes();
    Seed("package", "boot_empty_section", fuzz::PackageInput::Encode(true, false, 0x2002, empty));
    Seed("package", "app_empty_section", fuzz::PackageInput::Encode(false, false, 0, empty));
    const auto overlapsValues = PackageBuilder().Add(SectionFor(0x2002).Address(200).Pattern(400, 4)).Bytes();
    Seed("package", "boot_over_serial_and_version",
         fuzz::PackageInput::Encode(true, false, 0x2002, overlapsValues));
    const auto oneChunk = PackageBuilder().Add(SectionFor(0x0000).Address(0x8000).Pattern(20, 5)).Bytes();
    Seed("package", "app_one_chunk", fuzz::PackageInput::Encode(false, false, 0, oneChunk));
    // Regions that end exactly at 2^32: one byte more and they are refused.
    const auto atTheTop = PackageBuilder()
                              .Add(SectionFor(0x2002).Address(0xFFFFFFD2).Pattern(46, 6))
                              .Add(SectionFor(0x0000).Address(0xFFFFFFF0).Pattern(16, 7))
                              .Bytes();
    Seed("package", "boot_region_at_the_top", fuzz::PackageInput::Encode(true, false, 0x2002, atTheTop));
    Seed("package", "app_region_at_the_top", fuzz::PackageInput::Encode(false, false, 0, atTheTop));
}

// A good run recorded as the script of what each read got.
std::vector<std::uint8_t> RecordRun(emu::ControllerConfig config, const std::vector<std::uint8_t>& package,
                                    int fileAnswers) {
    config.flashSize = fuzz::kFuzzFlashSize;  // as the targets have it
    emu::Bus bus;
    bus.AddController(config);
    fuzz::RecordedReads recorder(bus);
    fuzz::Rig rig(recorder);
    const std::u16string path = fuzz::WritePackage(package);
    for (int i = 0; i < fileAnswers; ++i) rig.gui.AnswerNextFileDialog(path);
    rig.Open();
    rig.PressAndRun();
    return recorder.Script();
}

void BootAckSeeds() {
    const auto package = fuzz::BootAcksPackage();
    struct Run {
        const char* name;
        std::uint16_t type;
        emu::Faults faults;
        std::uint32_t version = 100;
    };
    const Run runs[] = {
        {"main_model", 0x2002, {}},
        {"mapped_model", 0x2003, {}},
        {"other_model", 0x1000, {}},
        {"type_without_section", 0x4444, {}},
        {"version_unknown", 0x2002, {}, 0xFFFFFFFF},
        {"beta_version", 0x2002, {}, 0x0004007B},
        {"erase_busy", 0x2002, {.eraseBusy = 3}},
        {"drops_replies", 0x0000, {.dropEveryKthReply = 3}},
        {"wrong_echo", 0x2002, {.wrongEcho = true}},
    };
    for (const Run& r : runs) {
        emu::ControllerConfig config;
        config.mode = emu::Mode::Boot;
        config.deviceType = r.type;
        config.version = r.version;
        config.faults = r.faults;
        config.reappearAfterExit = false;
        Seed("boot_acks", r.name, RecordRun(config, package, 1));
    }
}

void AppMessageSeeds() {
    struct Run {
        const char* name;
        std::uint8_t selector;
        emu::Faults faults;
        std::int32_t firmwareType = 1;
        std::uint32_t version = 100;
    };
    const Run runs[] = {
        {"hundred_bytes", 0, {}},
        {"empty_section", 1, {}},
        {"one_byte", 2, {}},
        {"exact_chunks", 5, {}},
        {"ragged_end", 6, {}},
        {"long_section", 7, {}},
        {"firmware_type_200", 3, {}, 200},
        {"other_firmware_type", 0, {}, 2},
        {"version_unknown", 0, {}, 1, 0xFFFFFFFF},
        {"data_failed", 7, {.failAtChunk = 3}},
        {"update_failed", 7, {.failAtChunk = 2, .failMessage = 0x18}},
        {"drops_replies", 6, {.dropEveryKthReply = 4}},
    };
    for (const Run& r : runs) {
        emu::ControllerConfig config;
        config.mode = emu::Mode::Application;
        config.firmwareType = r.firmwareType;
        config.version = r.version;
        config.faults = r.faults;
        auto script = RecordRun(config, fuzz::AppMessagesPackage(fuzz::AppSectionLength(r.selector)), 4);
        script.insert(script.begin(), r.selector);
        Seed("app_messages", r.name, script);
    }
}

void ResourceSeeds() {
    const auto image = platform::res::EmbeddedRes();
    Seed("resources", "english_text4", fuzz::ResourcesInput::Encode("C", 238 + 4, 64, 2, image));
    Seed("resources", "chinese_text6", fuzz::ResourcesInput::Encode("zh_CN.UTF-8", 129 + 6, 255, 7, image));
    Seed("resources", "taiwan_short_buffer", fuzz::ResourcesInput::Encode("zh_TW", 129 + 11, 3, 15, image));
    Seed("resources", "no_buffer", fuzz::ResourcesInput::Encode("en_GB.UTF-8@euro", 250, 0, 0, image));
    // Each resource alone, so that mutations reach into one of them at once.
    std::size_t i = 0;
    for (const auto& res : platform::res::ParseRes(image)) {
        const std::uint8_t* begin = res.data.data();
        // The entry's header starts at the previous 4-byte boundary before its
        // data at the latest; take the image from the start of the entry.
        const std::size_t at = static_cast<std::size_t>(begin - image.data());
        std::size_t start = 0;
        for (const auto& other : platform::res::ParseRes(image)) {
            const std::size_t end = static_cast<std::size_t>(other.data.data() - image.data()) + other.data.size();
            if (end <= at) start = (end + 3) & ~std::size_t{3};
        }
        Seed("resources", "entry" + std::to_string(i),
             fuzz::ResourcesInput::Encode("C", 240, 32, static_cast<std::uint8_t>(i % 16),
                                          image.subspan(start, at - start + res.data.size())));
        ++i;
    }
}

void UeventSeeds() {
    char vendor[16];
    std::snprintf(vendor, sizeof vendor, "%08X", static_cast<unsigned>(MakerVendorId()));
    const std::string v = vendor;
    Seed("uevent", "boot_controller",
         Text("DRIVER=hid-generic\nHID_ID=0003:" + v + ":00003208\nHID_NAME=Zentiq Pad Boot\n"
              "HID_PHYS=usb-0000:00:14.0-2/input0\nHID_UNIQ=\nMODALIAS=hid:b0003g0001v" + v + "p00003208\n"));
    Seed("uevent", "application_controller",
         Text("DRIVER=hid-generic\nHID_ID=0003:00000483:00005750\nHID_NAME=Pad\nHID_UNIQ=\n"));
    Seed("uevent", "bluetooth_keyboard", Text("DRIVER=hid-generic\nHID_ID=0005:0000046D:0000B342\nHID_NAME=K\n"));
    Seed("uevent", "no_id", Text("DRIVER=hid-generic\nHID_NAME=Something\n"));
    Seed("uevent", "wide_vendor", Text("HID_ID=0006:00010483:00005750\n"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    fuzz::QuietProcess();
    PackageSeeds();
    BootAckSeeds();
    AppMessageSeeds();
    ResourceSeeds();
    UeventSeeds();
    return 0;
}
