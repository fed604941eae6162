// One private bus with a fake logind for the whole program; the inhibitor
// finds it through DBUS_SYSTEM_BUS_ADDRESS, as it would find the real one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "fake_logind.h"

namespace fake {
PrivateBus* g_bus = nullptr;
Logind* g_logind = nullptr;
}  // namespace fake

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    // Test discovery only lists the tests.
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    fake::PrivateBus bus;
    if (!bus.Started()) {
        std::fprintf(stderr, "SKIPPED: no private message bus (%s); install dbus-daemon\n",
                     bus.Error().c_str());
        return 77;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    fake::Logind logind(bus.Address());
    if (!logind.Registered()) {
        std::fprintf(stderr, "FAIL: the fake logind could not register on %s\n", bus.Address().c_str());
        return 1;
    }
    fake::g_bus = &bus;
    fake::g_logind = &logind;
    return RUN_ALL_TESTS();
}
