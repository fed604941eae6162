// The fakes that main() starts for the whole program, and a fixture that
// gives each test both services present and granting, with no calls yet and
// the environment pointing at their buses.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_logind.h"
#include "fake_portal.h"

namespace fake {

extern PrivateBus* g_systemBus;
extern PrivateBus* g_sessionBus;
extern Logind* g_logind;
extern Portal* g_portal;

class Fixture : public testing::Test {
protected:
    Fixture() { Reset(); }
    ~Fixture() override { Reset(); }

    static void Reset() {
        for (Service* service : {static_cast<Service*>(g_logind), static_cast<Service*>(g_portal)}) {
            service->SetPresent(true);
            service->SetAnswer(Service::Answer::Grant);
        }
        g_logind->RefuseKinds({}, {});
        g_logind->Forget();
        g_portal->Forget();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", g_systemBus->Address().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", g_sessionBus->Address().c_str(), 1);
    }

    Logind& logind = *g_logind;
    Portal& portal = *g_portal;
};

}  // namespace fake
