// What one firmware chunk costs the tool on the wire, measured against the
// emulated controller with virtual time (no read time-out ever waits): the
// boot-mode write of a 46-byte chunk with its acknowledgement, the
// application-mode packet of a 32-byte chunk, and the walk of a package with
// many sections. Real transfers are bound by the controller's answers; these
// numbers show the tool's own share.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "emulator/Bus.h"
#include "emulator/PackageBuilder.h"
#include "link/AppPackets.h"
#include "link/BootChannel.h"
#include "link/Hid.h"
#include "package/PackageFile.h"
#include "platform/debug.h"
#include "platform/timesource.h"

namespace {

struct Rig {
    platform::VirtualTime clock;
    platform::ScopedTimeSource useClock{clock};
    emu::Bus bus;
    platform::hid::ScopedBackend useBus{bus};
    CHid hid;

    explicit Rig(emu::Mode mode) {
        platform::SetDebugEcho(false);
        bus.AddController(emu::ControllerConfig{.mode = mode, .flashSize = 1u << 22});
        hid.IsDevicePresent();
        hid.OpenDevice();
    }
};

void BM_BootWriteChunk(benchmark::State& state) {
    Rig rig(emu::Mode::Boot);
    rig.hid.SetTimeout(10);
    BYTE chunk[46];
    for (int i = 0; i < 46; ++i) chunk[i] = static_cast<BYTE>(i * 7);
    DWORD address = 0;
    for (auto _ : state) {
        if (!devlink::BootWrite(rig.hid, chunk, address, 46, 1u << 21, TRUE)) {
            state.SkipWithError("chunk not acknowledged");
            break;
        }
        address = (address + 46) % (1u << 21);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 46);
}
BENCHMARK(BM_BootWriteChunk);

void BM_AppFirmwarePacket(benchmark::State& state) {
    Rig rig(emu::Mode::Application);
    BYTE chunk[32] = {};
    for (auto _ : state) {
        // The controller takes the packet (and records it as out of sequence,
        // which costs the same); the tool's work is the framing and the write.
        devlink::SendFirmwareData(rig.hid, chunk, 32);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32);
}
BENCHMARK(BM_AppFirmwarePacket);

void BM_PackageWalk(benchmark::State& state) {
    const int sections = static_cast<int>(state.range(0));
    emu::TempDir dir;
    emu::PackageBuilder builder;
    for (int i = 0; i < sections - 1; ++i) {
        builder.Add(emu::SectionFor(static_cast<std::uint16_t>(0x1000 + i)).Pattern(256));
    }
    builder.Add(emu::SectionFor(0x2002).Pattern(256));
    const auto path = builder.WriteTo(dir.File("many.dat"));
    const CString wide = CString::FromUtf8(path.string());
    for (auto _ : state) {
        auto result = package::FindSectionInFile(wide, 0x2002);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * sections);
}
BENCHMARK(BM_PackageWalk)->Arg(1)->Arg(16)->Arg(256);

// A value of /proc/self/status in KiB (VmRSS, VmHWM); 0 where there is none.
long StatusKiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return 0;
}

// A package of 1 GiB whose bodies are holes in a sparse file: the walk to its
// last section must cost in proportion to the sections, not to the bytes,
// and take no memory that grows with either. peak_rss_kib is how far the
// peak resident size rose over the walks (0 where the kernel cannot reset
// the peak).
void BM_PackageWalkGiB(benchmark::State& state) {
    constexpr std::uint64_t kPackageBytes = 1ull << 30;
    const auto sections = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t stride = kPackageBytes / sections;
    emu::TempDir dir;
    const auto path = dir.File("huge.dat");
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kPackageBytes)) != 0) {
            if (fd >= 0) ::close(fd);
            state.SkipWithError("cannot make a sparse file");
            return;
        }
        for (std::uint64_t i = 0; i < sections; ++i) {
            const bool last = i + 1 == sections;
            auto section = emu::SectionFor(last ? 0x2002 : static_cast<std::uint16_t>(0x1000 + i % 0x800));
            section.LengthField(static_cast<std::uint32_t>(stride - emu::kPackageHeaderSize));
            const auto header = emu::EncodeSectionHeader(section);
            if (::pwrite(fd, header.data(), header.size(), static_cast<off_t>(i * stride)) !=
                static_cast<ssize_t>(header.size())) {
                ::close(fd);
                state.SkipWithError("cannot write a header");
                return;
            }
        }
        ::close(fd);
    }
    const CString wide = CString::FromUtf8(path.string());
    const bool peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    const long rssBefore = StatusKiB("VmRSS");
    for (auto _ : state) {
        auto result = package::FindSectionInFile(wide, 0x2002);
        if (result.outcome != package::WalkOutcome::Found) {
            state.SkipWithError("the last section was not found");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sections));
    state.counters["sections"] = static_cast<double>(sections);
    state.counters["package_MiB"] = static_cast<double>(kPackageBytes >> 20);
    state.counters["peak_rss_kib"] = peakReset ? static_cast<double>(std::max(0L, StatusKiB("VmHWM") - rssBefore)) : 0.0;
}
BENCHMARK(BM_PackageWalkGiB)->Arg(1)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
