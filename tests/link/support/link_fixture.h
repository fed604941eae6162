// A CHid on an emulated bus under virtual time, with the debug lines captured.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "emulator/Bus.h"
#include "link/Hid.h"
#include "platform/debug.h"
#include "platform/hid/hid_backend.h"
#include "platform/timesource.h"

namespace linktest {

// Passes everything to the bus, and can refuse read opens or a watch; keeps
// count of the watches started and of the handles still open.
class ProbeBackend final : public platform::hid::Backend {
public:
    explicit ProbeBackend(platform::hid::Backend& inner) : inner_(inner) {}

    bool refuseReadOpen = false;
    bool watchFails = false;
    int watchesStarted = 0;
    std::set<platform::hid::Handle> open;
    // Every open asked for, refused or not, in order.
    std::vector<std::pair<std::string, platform::hid::Access>> opens;

    std::vector<platform::hid::InterfaceInfo> Enumerate() override { return inner_.Enumerate(); }
    platform::hid::OpenResult Open(const std::string& path, platform::hid::Access access) override {
        opens.emplace_back(path, access);
        if (refuseReadOpen && access == platform::hid::Access::Read) {
            return {platform::hid::kInvalidHandle, platform::hid::OpenError::PermissionDenied};
        }
        auto r = inner_.Open(path, access);
        if (r.handle != platform::hid::kInvalidHandle) open.insert(r.handle);
        return r;
    }
    void Close(platform::hid::Handle h) override {
        open.erase(h);
        inner_.Close(h);
    }
    using platform::hid::Backend::Write;
    bool Write(platform::hid::Handle h, const std::uint8_t (&r)[platform::hid::kReportSize],
               std::uint32_t ms) override {
        return inner_.Write(h, r, ms);
    }
    platform::hid::ReadStatus Read(platform::hid::Handle h, std::uint8_t (&r)[platform::hid::kReportSize],
                                   std::uint32_t ms) override {
        return inner_.Read(h, r, ms);
    }
    std::unique_ptr<platform::hid::Watch> StartWatch(
        std::function<void(platform::hid::DeviceEvent, const std::string&)> cb) override {
        ++watchesStarted;
        if (watchFails) return nullptr;
        return inner_.StartWatch(std::move(cb));
    }
    platform::hid::ClaimResult ClaimDevice(const std::string& path) override {
        return inner_.ClaimDevice(path);
    }

private:
    platform::hid::Backend& inner_;
};

class LinkTest : public ::testing::Test {
protected:
    LinkTest() {
        g_bBootDevice = 0;
        std::memset(g_OutReport, 0, sizeof g_OutReport);
        std::memset(g_InReport, 0, sizeof g_InReport);
        platform::SetDebugEcho(false);
    }

    // An attached controller, found and opened; reads wait 10 ms as during
    // an update.
    emu::Controller& Attach(emu::ControllerConfig config = {}) {
        emu::Controller& pad = bus.AddController(std::move(config));
        EXPECT_TRUE(hid.IsDevicePresent());
        EXPECT_TRUE(hid.OpenDevice());
        hid.SetTimeout(10);
        time.ClearWaits();
        debug.Clear();
        return pad;
    }

    platform::VirtualTime time;
    platform::ScopedTimeSource useTime{time};
    emu::Bus bus;
    platform::hid::ScopedBackend useBus{bus};
    platform::DebugCapture debug;
    CHid hid;
};

// Little-endian field of a recorded report.
inline std::uint32_t Le(const std::array<std::uint8_t, 65>& r, int at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | r[at + i];
    return v;
}

}  // namespace linktest
