// The Windows HID backend where no controller is needed: the interface list,
// opening what is not there, every operation on a handle that is not open,
// and a device watch that starts and stops cleanly. Reads and writes on a
// controller run against the virtual hidraw node, which Wine shows as a HID
// interface.
#include <gtest/gtest.h>

#include "platform/hid/win/win_hid_backend.h"

namespace {

using platform::hid::Access;
using platform::hid::OpenError;
using platform::hid::ReadStatus;

TEST(WinHid, InterfacesAreListedWithPathsInAStableOrder) {
    platform::hid::WinHidBackend hid;
    const auto first = hid.Enumerate();
    for (const auto& i : first) EXPECT_FALSE(i.path.empty());
    const auto again = hid.Enumerate();
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t n = 0; n < first.size(); ++n) {
        EXPECT_EQ(again[n].path, first[n].path);
        EXPECT_EQ(again[n].vendorId, first[n].vendorId);
        EXPECT_EQ(again[n].productId, first[n].productId);
    }
}

TEST(WinHid, WhatIsNotThereOrNotOpenFailsAtOnce) {
    platform::hid::WinHidBackend hid;
    for (Access access : {Access::Read, Access::Write, Access::ReadWrite}) {
        const auto opened = hid.Open(R"(\\?\hid#vid_5a54&pid_0000#0#{4d1e55b2-f16f-11cf-88cb-001111000030})", access);
        EXPECT_EQ(opened.handle, platform::hid::kInvalidHandle);
        EXPECT_NE(opened.error, OpenError::None);
    }
    EXPECT_EQ(hid.Open("C:\\no such folder\\no such device", Access::Read).error, OpenError::NotFound);

    std::uint8_t report[platform::hid::kReportSize] = {0, 0xAB};
    for (platform::hid::Handle h : {platform::hid::kInvalidHandle, platform::hid::Handle{7}}) {
        EXPECT_EQ(hid.Read(h, report, 1000), ReadStatus::Error);
        EXPECT_FALSE(hid.Write(h, report));
        hid.Close(h);  // nothing to close
    }
    EXPECT_EQ(report[1], 0xAB);  // untouched
}

TEST(WinHid, AWatchStartsAndStopsAndStartsAgain) {
    platform::hid::WinHidBackend hid;
    for (int round = 0; round < 2; ++round) {
        auto watch = hid.StartWatch([](platform::hid::DeviceEvent, const std::string&) {});
        ASSERT_NE(watch, nullptr) << round;
        watch.reset();  // returns once the watch's thread has ended
    }
}

}  // namespace
