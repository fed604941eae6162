// The fake that main() starts for the whole program, and a fixture that gives
// each test the service present and granting, with no calls yet and the
// environment pointing at its bus.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_logind.h"

namespace fake {

extern PrivateBus* g_systemBus;
extern Logind* g_logind;

class Fixture : public testing::Test {
protected:
    Fixture() { Reset(); }
    ~Fixture() override { Reset(); }

    static void Reset() {
        g_logind->SetPresent(true);
        g_logind->SetAnswer(Service::Answer::Grant);
        g_logind->RefuseKinds({}, {});
        g_logind->Forget();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", g_systemBus->Address().c_str(), 1);
    }

    Logind& logind = *g_logind;
};

}  // namespace fake
