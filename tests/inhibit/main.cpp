// One private bus for the whole program with a fake logind on it; the
// inhibitor finds it through DBUS_SYSTEM_BUS_ADDRESS, as it would find the
// real one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "fake_logind.h"

namespace fake {
PrivateBus* g_systemBus = nullptr;
Logind* g_logind = nullptr;
}  // namespace fake

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    // Test discovery only lists the tests.
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    fake::PrivateBus systemBus("system");
    if (!systemBus.Started()) {
        std::fprintf(stderr, "SKIPPED: no private message bus (%s); install dbus-daemon\n",
                     systemBus.Error().c_str());
        return 77;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.Address().c_str(), 1);
    fake::Logind logind(systemBus.Address());
    if (!logind.Registered()) {
        std::fprintf(stderr, "FAIL: the fake logind could not register on %s\n", systemBus.Address().c_str());
        return 1;
    }
    fake::g_systemBus = &systemBus;
    fake::g_logind = &logind;
    return RUN_ALL_TESTS();
}
