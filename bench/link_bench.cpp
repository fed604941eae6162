// What one firmware chunk costs the tool on the wire, measured against the
// emulated controller with virtual time (no read time-out ever waits): the
// boot-mode write of a 46-byte chunk with its acknowledgement, the
// application-mode packet of a 32-byte chunk, and the walk of a package with
// many sections. Real transfers are bound by the controller's answers; these
// numbers show the tool's own share.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
