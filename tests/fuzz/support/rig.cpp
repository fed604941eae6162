#include "support/rig.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/debug.h"
#include "platform/gui/window_thread.h"
#include "platform/res/resources.h"

namespace fuzz {

void Fail(const std::string& what) {
    std::fprintf(stderr, "\n*** property violated: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void QuietProcess() {
    // ZENTIQ_FUZZ_ECHO=1 keeps the debug lines, for reading a finding's run.
    const char* echo = std::getenv("ZENTIQ_FUZZ_ECHO");
    platform::SetDebugEcho(echo && *echo == '1');
    ::setenv("LC_ALL", "C", 1);
}

std::u16string WritePackage(std::span<const std::uint8_t> bytes, int slot) {
    // Files of this process alone (parallel fuzzing jobs must not share them).
    static const struct Folder {
        Folder() {
            path = std::filesystem::temp_directory_path() / ("zentiq-fuzz-" + std::to_string(::getpid()));
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
        std::filesystem::path path;
    } folder;
    const std::filesystem::path path = folder.path / ("package" + std::to_string(slot) + ".dat");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) Fail("cannot write the package file " + path.string());
    return path.u16string();
}

Rig::Rig(platform::hid::Backend& hid) : useHid_(hid) {
    ResetProcessState();
    gui.Install();
    gui.SetModalTimeout(1000);
}

Rig::~Rig() {
    g_pUpdateButton = g_pProgress = g_pDoneText = nullptr;
    if (dlg.m_hWnd) {
        platform::gui::UnregisterWindow(dlg.m_hWnd);
        gui.DestroyWindow(dlg.m_hWnd);
        dlg.m_hWnd = nullptr;
    }
}

void Rig::Open() {
    const auto tmpl = platform::res::LoadDialogTemplate(IDD_ZENTIQUPDATE_DIALOG);
    if (!tmpl) Fail("dialog template missing");
    dlg.m_hWnd = gui.CreateDialogWindow(*tmpl, &dlg);
    platform::gui::RegisterWindow(dlg.m_hWnd, &dlg);
    dlg.OnInitDialog();
}

bool Rig::PressAndRun() {
    if (!gui.IsControlEnabled(IDC_UPDATE)) return false;
    // The button's own steps; the worker then runs on this thread.
    const LPTHREAD_START_ROUTINE routine = dlg.PrepareUpdate();
    if (!routine) return false;
    routine(nullptr);
    return true;
}

int Rig::SuccessBoxes() const {
    const std::u16string text = u"\n " + dlg.LoadText(4).str() + u" \n";
    int n = 0;
    for (const auto& op : gui.Ops(platform::gui::HeadlessOp::Kind::MessageBox)) {
        if (op.text == text) ++n;
    }
    return n;
}

std::vector<int> Rig::Progress() const { return gui.ProgressHistory(IDC_PROGRESS); }

void CheckWindowAfterUpdate(const Rig& rig) {
    FUZZ_CHECK(!rig.dlg.m_PackageFile.IsOpen(), "the package is still open after the update");
    for (int p : rig.Progress()) FUZZ_CHECK(p >= 0 && p <= 100, "progress outside 0-100");
    FUZZ_CHECK(rig.SuccessBoxes() <= 1, "more than one success box");
}

void CheckWellFormed(const std::vector<std::string>& violations, const std::string& allowed) {
    std::string found;
    for (const auto& v : violations) {
        if (allowed.empty() || v.find(allowed) == std::string::npos) found += "\n  " + v;
    }
    FUZZ_CHECK(found.empty(), "the controller found malformed frames or messages:" + found);
}

namespace {

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::optional<ExpectedSection> ExpectedSectionFor(std::span<const std::uint8_t> package,
                                                  std::uint16_t type) {
    std::uint64_t p = 0;
    while (p + kSectionHeaderSize <= package.size()) {
        const std::uint8_t* h = package.data() + p;
        const std::uint32_t length = Le32(h + 8);
        if (static_cast<std::uint16_t>(h[12] | (h[13] << 8)) == type) {
            ExpectedSection s;
            s.headerOffset = p;
            s.versionWord = Le32(h);
            s.address = Le32(h + 4);
            s.length = length;
            const std::uint64_t body = p + kSectionHeaderSize;
            s.bodyInFile = body + length <= package.size();
            s.regionFits = std::uint64_t{s.address} + length <= 0x100000000ull;
            if (s.bodyInFile) s.body = package.subspan(body, length);
            return s;
        }
        p += kSectionHeaderSize + std::uint64_t{length};
    }
    return std::nullopt;
}

void CheckBootFramesForSection(const std::vector<emu::BootFrame>& frames, const ExpectedSection& section) {
    const std::uint64_t begin = section.address;
    const std::uint64_t end = begin + section.length;
    for (const emu::BootFrame& f : frames) {
        if (f.command == kBootCmdErase) {
            FUZZ_CHECK(f.address == section.address && f.operationLength == section.length,
                       "an erase of another region than the section's");
            FUZZ_CHECK(section.regionFits, "an erase of a region that runs past 2^32");
        }
        if (f.command == kBootCmdWriteValue) {
            const bool serial = f.address == kSerialAddress && f.payload.size() == 12;
            const bool version = f.address == kVersionAddress && f.payload.size() == 4;
            FUZZ_CHECK(serial || version, "a single value written elsewhere than the serial or version words");
        }
        if (f.command != kBootCmdWriteStream) continue;
        FUZZ_CHECK(section.bodyInFile, "a chunk was written for a section whose body is not in the file");
        FUZZ_CHECK(section.regionFits, "a chunk was written for a section whose region runs past 2^32");
        FUZZ_CHECK(f.address >= begin && f.address + std::uint64_t{f.payload.size()} <= end,
                   "a chunk lies outside the section's region");
        FUZZ_CHECK(!f.payload.empty(), "an empty chunk was written");
        const auto expected = section.body.subspan(f.address - begin, f.payload.size());
        FUZZ_CHECK(std::equal(expected.begin(), expected.end(), f.payload.begin()),
                   "a chunk carries other bytes than the section's body at its address");
        FUZZ_CHECK(f.operationLength == section.length, "a chunk states another operation length");
    }
}

bool FlashHoldsBody(const std::vector<std::uint8_t>& flash, const ExpectedSection& section) {
    if (flash.size() != section.body.size()) return false;
    for (std::size_t i = 0; i < flash.size(); ++i) {
        const std::uint64_t address = std::uint64_t{section.address} + i;
        const bool overwritten = (address >= kSerialAddress && address < kSerialAddress + 12) ||
                                 (address >= kVersionAddress && address < kVersionAddress + 4);
        if (!overwritten && flash[i] != section.body[i]) return false;
    }
    return true;
}

}  // namespace fuzz
