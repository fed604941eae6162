// The system's sleep lock: what the inhibitor asks logind for, the fallback
// when logind refuses the wide lock, that the descriptor is held until
// released, and that an update goes on without logind. Then both locks
// (logind's and the desktop portal's) through the whole dialog: let go at
// every ending of an update, and an update that goes on whichever of them is
// missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "fakes.h"
#include "platform/debug.h"
#include "platform/power/inhibit.h"
#include "platform/power/logind/logind_inhibitor.h"
#include "platform/power/portal/portal_inhibitor.h"
#include "scenario/Scenario.h"

namespace {

using platform::power::LogindInhibitor;
using platform::power::PortalInhibitor;

using fake::kPatientMs;
using fake::kReleaseWaitMs;

const QString kWide = QString::fromUtf16(LogindInhibitor::kWideLock);
const std::string kTakenWide =
    "sleep lock taken (sleep:idle:shutdown:handle-lid-switch:handle-suspend-key:handle-hibernate-key)\n";

class SleepLock : public fake::Fixture {};

TEST_F(SleepLock, WideLockHeldFromAcquireToRelease) {
    platform::DebugCapture debug;
    LogindInhibitor inhibitor(kPatientMs);
    ASSERT_TRUE(inhibitor.Acquire(platform::power::kFirmwareWriteReason));
    EXPECT_TRUE(inhibitor.Held());
    ASSERT_EQ(logind.Calls().size(), 1u);
    const fake::InhibitCall call = logind.Calls()[0];
    EXPECT_EQ(call.what, "sleep:idle:shutdown:handle-lid-switch:handle-suspend-key:handle-hibernate-key");
    EXPECT_EQ(call.who, "zentiq-update");
    EXPECT_EQ(call.why, QString::fromStdU16String(platform::power::kFirmwareWriteReason));
    EXPECT_EQ(call.mode, "block");

    // Taking it again keeps the one lock.
    EXPECT_TRUE(inhibitor.Acquire(u"again"));
    EXPECT_EQ(logind.Calls().size(), 1u);
    EXPECT_FALSE(fake::HungUp(call.readEnd, 200)) << "the lock was let go while held";

    inhibitor.Release();
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_TRUE(fake::HungUp(call.readEnd, kReleaseWaitMs));
    inhibitor.Release();  // nothing held: nothing happens
    EXPECT_EQ(debug.Utf8Lines(), (std::vector<std::string>{kTakenWide, "sleep lock released\n"}));

    // The object going lets go too.
    {
        LogindInhibitor scoped(kPatientMs);
        ASSERT_TRUE(scoped.Acquire(u"x"));
    }
    ASSERT_EQ(logind.Calls().size(), 2u);
    EXPECT_TRUE(fake::HungUp(logind.Calls()[1].readEnd, kReleaseWaitMs));
}

// logind's policy may want an authorisation for shutdown or the low-level
// locks that a session which is not the active local one has not got.
TEST_F(SleepLock, FallsBackToSleepAndIdleWhenLogindRefusesTheWideLock) {
    const struct {
        QStringList refused;
        QString error;
    } cases[] = {
        {{"handle-lid-switch"}, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"},
        {{"shutdown", "handle-suspend-key"}, "org.freedesktop.DBus.Error.AccessDenied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        logind.Forget();
        logind.RefuseKinds(c.refused, c.error);
        platform::DebugCapture debug;
        LogindInhibitor inhibitor(kPatientMs);
        EXPECT_TRUE(inhibitor.Acquire(u"x"));
        const auto calls = logind.Calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].what, kWide);
        EXPECT_FALSE(calls[0].granted);
        EXPECT_EQ(calls[1].what, "sleep:idle");
        EXPECT_EQ(calls[1].mode, "block");
        ASSERT_TRUE(calls[1].granted);
        EXPECT_EQ(debug.Utf8Lines(),
                  (std::vector<std::string>{
                      "sleep lock: logind refused "
                      "sleep:idle:shutdown:handle-lid-switch:handle-suspend-key:handle-hibernate-key (" +
                          c.error.toStdString() + "); asking for sleep:idle only\n",
                      "sleep lock taken (sleep:idle)\n"}));
        EXPECT_FALSE(fake::HungUp(calls[1].readEnd, 0)) << "the fallback lock was let go while held";
        inhibitor.Release();
        EXPECT_TRUE(fake::HungUp(calls[1].readEnd, kReleaseWaitMs));
    }
}

TEST_F(SleepLock, WithoutLogindTheUpdateGoesOnAndADebugLineSaysWhy) {
    const std::string refusedWide =
        "sleep lock: logind refused "
        "sleep:idle:shutdown:handle-lid-switch:handle-suspend-key:handle-hibernate-key "
        "(org.freedesktop.DBus.Error.AccessDenied); asking for sleep:idle only\n";
    const struct {
        const char* what;
        const char* address;  // nullptr: the private bus
        bool present;
        fake::Service::Answer answer;
        int calls;  // the fake logind's; -1: not counted
        std::vector<std::string> lines;
    } cases[] = {
        {"no system bus", "unix:path=/nonexistent/zentiq-bus", true, fake::Service::Answer::Grant, 0,
         {"sleep lock: no system bus at unix:path=/nonexistent/zentiq-bus; the update goes on without it\n"}},
        {"no logind on the bus", nullptr, false, fake::Service::Answer::Grant, 0,
         {"sleep lock: logind did not grant it (org.freedesktop.DBus.Error.ServiceUnknown); the update goes on "
          "without it\n"}},
        {"logind refuses every lock", nullptr, true, fake::Service::Answer::Refuse, 2,
         {refusedWide,
          "sleep lock: logind did not grant it (org.freedesktop.DBus.Error.AccessDenied); the update goes on "
          "without it\n"}},
        // Asked once only: a silent logind is not waited for twice (the
        // lines show it; when the silent fake takes the call is not known).
        {"logind never answers", nullptr, true, fake::Service::Answer::Silent, -1,
         {"sleep lock: logind did not grant it (org.freedesktop.DBus.Error.NoReply); the update goes on without "
          "it\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        if (c.address) setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address, 1);
        logind.SetPresent(c.present);
        logind.SetAnswer(c.answer);
        platform::DebugCapture debug;
        LogindInhibitor inhibitor(c.answer == fake::Service::Answer::Silent ? fake::kSilentMs : kPatientMs);
        EXPECT_FALSE(inhibitor.Acquire(u"x"));
        EXPECT_FALSE(inhibitor.Held());
        inhibitor.Release();
        EXPECT_EQ(debug.Utf8Lines(), c.lines);
        if (c.calls >= 0) {
            EXPECT_EQ(logind.Calls().size(), static_cast<size_t>(c.calls));
        }
    }
    Reset();
    LogindInhibitor inhibitor(kPatientMs);
    EXPECT_TRUE(inhibitor.Acquire(u"x")) << "a later update takes the lock again";
}

// ---- both locks, through the whole dialog --------------------------------

// The program's own arrangement: logind's lock and the desktop's, as one.
struct BothLocks {
    LogindInhibitor logind{kPatientMs};
    PortalInhibitor portal{kPatientMs};
    platform::power::InhibitorGroup both{&logind, &portal};
    platform::power::ScopedInhibitor use{both};
};

const char kTranscriptTaken[] =
    R"(debug "sleep lock taken (sleep:idle:shutdown:handle-lid-switch:handle-suspend-key:handle-hibernate-key)\n")";
const char kTranscriptReleased[] = R"(debug "sleep lock released\n")";
const char kTranscriptDesktopTaken[] = R"(debug "desktop lock taken\n")";
const char kTranscriptDesktopReleased[] = R"(debug "desktop lock released\n")";

const char kBootSuccess[] =
    "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\n"
    "file ok\nbox ok\nbox ok\npress\nwait\n";

struct Ending {
    const char* name;
    const char* scenario;
    size_t locks;  // 1 when the user confirmed, else 0
};

// Names the case in test listings instead of its bytes.
void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

class UpdateEnding : public fake::Fixture, public testing::WithParamInterface<Ending> {};

TEST_P(UpdateEnding, LetsGoOfBothLocks) {
    const Ending& e = GetParam();
    std::optional<scenario::Outcome> run;
    {
        BothLocks locks;
        run = scenario::Run(scenario::Parse(e.scenario));
        EXPECT_FALSE(locks.both.Held());
    }
    const scenario::Outcome& out = *run;

    const auto calls = logind.Calls();
    ASSERT_EQ(calls.size(), e.locks);
    for (const auto& call : calls) EXPECT_TRUE(fake::HungUp(call.readEnd, kReleaseWaitMs));
    const auto requests = portal.Calls();
    ASSERT_EQ(requests.size(), e.locks);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.closed) << "the desktop's lock was not let go";
        EXPECT_EQ(request.closedBy, request.sender) << "closed by another connection than the one that asked";
    }

    // Taken before the bar moved (the first bytes went out), released after
    // the worker's last step on the window (bar, boxes).
    const auto& t = out.transcript;
    const auto end = static_cast<std::ptrdiff_t>(t.size());
    const auto at = [&](const char* line) { return std::find(t.begin(), t.end(), line) - t.begin(); };
    const std::ptrdiff_t taken[] = {at(kTranscriptTaken), at(kTranscriptDesktopTaken)};
    const std::ptrdiff_t released[] = {at(kTranscriptReleased), at(kTranscriptDesktopReleased)};
    for (int lock = 0; lock < 2; ++lock) {
        SCOPED_TRACE(lock == 0 ? "logind" : "portal");
        if (e.locks == 0) {
            EXPECT_EQ(taken[lock], end);
            continue;
        }
        ASSERT_LT(taken[lock], end);
        ASSERT_LT(released[lock], end);
        EXPECT_EQ(std::count(t.begin(), t.end(), t[static_cast<size_t>(released[lock])]), 1);
        for (std::ptrdiff_t i = 0; i < end; ++i) {
            const std::string& line = t[static_cast<size_t>(i)];
            if (line.rfind("progress 1003 ", 0) == 0 && line != "progress 1003 0") {
                EXPECT_LT(taken[lock], i) << line;
            }
            if (line.rfind("progress ", 0) == 0 || line.rfind("box ", 0) == 0) {
                EXPECT_LT(i, released[lock]) << line;
            }
        }
    }
    if (std::string(e.name) == "close") {
        EXPECT_LT(out.received.size(), 200000u) << "the close came after the transfer";
        EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const std::string& line) {
            return line.rfind("box \"The new firmware is updating", 0) == 0;
        }));
    }
}

const Ending kEndings[] = {
    {"boot_success", kBootSuccess, 1},
    {"boot_declined",
     "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\n"
     "file ok\nbox cancel\npress\nwait\n",
     0},
    {"boot_failure",
     "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\n"
     "file ok\nbox ok\nfault silent-after 5\npress\nwait\n",
     1},
    {"boot_unplug",
     "controller boot\nsection type=0x2002 version=123 address=0x1000 length=400\n"
     "file ok\nbox ok\nfault unplug-after 6\npress\nwait\n",
     1},
    {"app_success",
     "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\n"
     "file ok\nbox ok\nbox ok\npress\nwait\n",
     1},
    {"app_failure",
     "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\n"
     "file ok\nbox ok\nbox ok\nfault fail-at-chunk 1 0x18\npress\nwait\n",
     1},
    {"app_unplug",
     "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\n"
     "file ok\nbox ok\nfault unplug-after 6\npress\nwait\n",
     1},
    // The window is closed while the transfer runs: the question is answered
    // with OK, the worker stops, the dialog ends.
    {"close",
     "controller app\nsection type=0x0000 version=150 address=0x8000 length=200000\n"
     "file ok\nbox hold\nbox ok\npress\nheld\nanswer-box ok\nclose\n",
     1},
};

INSTANTIATE_TEST_SUITE_P(Endings, UpdateEnding, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<Ending>& info) { return info.param.name; });

// Whichever lock cannot be had, the update is written all the same, a debug
// line says why, and the lock that could be had is let go at its end.
class MissingLock : public fake::Fixture {};

TEST_F(MissingLock, TheUpdateGoesOnWithADebugLine) {
    const fake::TempFolder runtime;  // holds no session bus
    ASSERT_FALSE(runtime.Path().empty());
    const fake::SavedEnv savedRuntime("XDG_RUNTIME_DIR");
    const struct {
        const char* what;
        bool noSystemBus, noLogind, noSessionBus, noPortal;
        std::vector<std::string> lines;
    } cases[] = {
        {"no system bus", true, false, false, false,
         {R"(debug "sleep lock: no system bus at unix:path=/nonexistent/zentiq-bus; )"
          R"(the update goes on without it\n")"}},
        {"no logind", false, true, false, false,
         {R"(debug "sleep lock: logind did not grant it (org.freedesktop.DBus.Error.ServiceUnknown); )"
          R"(the update goes on without it\n")"}},
        {"no session bus", false, false, true, false,
         {R"(debug "desktop lock: no session bus; the update goes on without it\n")"}},
        {"no portal", false, false, false, true,
         {R"(debug "desktop lock: the portal did not grant it (org.freedesktop.DBus.Error.ServiceUnknown); )"
          R"(the update goes on without it\n")"}},
        {"no bus at all", true, false, true, false,
         {R"(debug "sleep lock: no system bus at unix:path=/nonexistent/zentiq-bus; the update goes on without it\n")",
          R"(debug "desktop lock: no session bus; the update goes on without it\n")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        if (c.noSystemBus) setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zentiq-bus", 1);
        logind.SetPresent(!c.noLogind);
        if (c.noSessionBus) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
        }
        portal.SetPresent(!c.noPortal);
        std::optional<scenario::Outcome> run;
        {
            BothLocks locks;
            run = scenario::Run(scenario::Parse(kBootSuccess));
            EXPECT_FALSE(locks.both.Held());
        }
        const auto& t = run->transcript;
        EXPECT_EQ(run->exitCount, 1) << "the update did not reach its end";
        EXPECT_EQ(run->versionWord, std::optional<std::uint32_t>(123));
        EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const std::string& line) {
            return line.rfind("box ", 0) == 0 && line.find("Firmware upgraded!") != std::string::npos;
        })) << "no success box";
        for (const std::string& line : c.lines) EXPECT_EQ(std::count(t.begin(), t.end(), line), 1) << line;
        // The other lock was taken and let go.
        const bool logindHeld = !c.noSystemBus && !c.noLogind, portalHeld = !c.noSessionBus && !c.noPortal;
        EXPECT_EQ(std::count(t.begin(), t.end(), std::string(kTranscriptTaken)), logindHeld ? 1 : 0);
        EXPECT_EQ(std::count(t.begin(), t.end(), std::string(kTranscriptReleased)), logindHeld ? 1 : 0);
        EXPECT_EQ(std::count(t.begin(), t.end(), std::string(kTranscriptDesktopTaken)), portalHeld ? 1 : 0);
        EXPECT_EQ(std::count(t.begin(), t.end(), std::string(kTranscriptDesktopReleased)), portalHeld ? 1 : 0);
        for (const auto& call : logind.Calls()) EXPECT_TRUE(fake::HungUp(call.readEnd, kReleaseWaitMs));
        for (const auto& request : portal.Calls()) EXPECT_TRUE(request.closed);
    }
}

}  // namespace
