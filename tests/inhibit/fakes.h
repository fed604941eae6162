// The fakes that main() starts for the whole program, and a fixture that
// gives each test both services present and granting, with no calls yet and
// the environment pointing at their buses.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fake_logind.h"
#include "fake_portal.h"

namespace fake {

// How long the inhibitors under test wait for an answer. A service that
// answers gets all the time a loaded machine may need; only a silent one is
// waited for briefly, since nothing is to come.
constexpr int kPatientMs = 30000;
constexpr int kSilentMs = 300;
// Copies of logind's lock descriptor in flight (in the bus daemon, in the
// messages) are closed soon after the answer; this bounds that wait.
constexpr int kReleaseWaitMs = 30000;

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

// Puts an environment variable back as it was (or absent) when it goes.
class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~SavedEnv() {
        if (value_) {
            setenv(name_, value_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};

// A folder of its own under /tmp, removed with all it holds when it goes.
class TempFolder {
public:
    TempFolder() {
        char path[] = "/tmp/zentiq-inhibit-XXXXXX";
        if (mkdtemp(path)) path_ = path;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    // "" when it could not be made.
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fake
