// Two private buses for the whole program, a fake logind on the one that
// stands in for the system bus and a fake desktop portal on the session one;
// the inhibitors find them through DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS, as they would find the real ones.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "fake_logind.h"
#include "fake_portal.h"

namespace fake {
PrivateBus* g_systemBus = nullptr;
PrivateBus* g_sessionBus = nullptr;
Logind* g_logind = nullptr;
Portal* g_portal = nullptr;
}  // namespace fake

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    // Test discovery only lists the tests.
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    fake::PrivateBus systemBus("system");
    fake::PrivateBus sessionBus("session");
    for (const fake::PrivateBus* bus : {&systemBus, &sessionBus}) {
        if (!bus->Started()) {
            std::fprintf(stderr, "SKIPPED: no private message bus (%s); install dbus-daemon\n",
                         bus->Error().c_str());
            return 77;
        }
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.Address().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.Address().c_str(), 1);
    fake::Logind logind(systemBus.Address());
    fake::Portal portal(sessionBus.Address());
    if (!logind.Registered() || !portal.Registered()) {
        std::fprintf(stderr, "FAIL: the fake logind or portal could not register on its bus\n");
        return 1;
    }
    fake::g_systemBus = &systemBus;
    fake::g_sessionBus = &sessionBus;
    fake::g_logind = &logind;
    fake::g_portal = &portal;
    return RUN_ALL_TESTS();
}
