// The desktop's lock: what the inhibitor asks the portal for, that the
// request it got is closed by the same connection when the lock is let go,
// how the session bus is found, and that an update goes on without a portal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes.h"
#include "platform/debug.h"
#include "platform/power/inhibit.h"
#include "platform/power/portal/portal_inhibitor.h"

namespace {

using fake::kPatientMs;
using platform::power::PortalInhibitor;

class DesktopLock : public fake::Fixture {};

TEST_F(DesktopLock, HeldFromAcquireToReleaseThroughTheRequestObject) {
    platform::DebugCapture debug;
    PortalInhibitor inhibitor(kPatientMs);
    ASSERT_TRUE(inhibitor.Acquire(platform::power::kFirmwareWriteReason));
    EXPECT_TRUE(inhibitor.Held());
    ASSERT_EQ(portal.Calls().size(), 1u);
    const fake::PortalCall call = portal.Calls()[0];
    EXPECT_EQ(call.window, "");
    EXPECT_EQ(call.flags, 1u | 4u | 8u) << "logout, suspend and idle";
    EXPECT_EQ(call.reason, QString::fromStdU16String(platform::power::kFirmwareWriteReason));
    EXPECT_FALSE(call.handle.isEmpty());
    EXPECT_FALSE(call.closed);

    // Taking it again keeps the one request.
    EXPECT_TRUE(inhibitor.Acquire(u"again"));
    EXPECT_EQ(portal.Calls().size(), 1u);
    EXPECT_FALSE(portal.Calls()[0].closed);

    inhibitor.Release();
    EXPECT_FALSE(inhibitor.Held());
    ASSERT_TRUE(portal.Calls()[0].closed);
    EXPECT_EQ(portal.Calls()[0].closedBy, call.sender) << "Close came from another connection than the one that asked";
    inhibitor.Release();  // nothing held: nothing happens
    EXPECT_EQ(debug.Utf8Lines(), (std::vector<std::string>{"desktop lock taken\n", "desktop lock released\n"}));

    // The object going lets go too, and a new lock is a new request.
    {
        PortalInhibitor scoped(kPatientMs);
        ASSERT_TRUE(scoped.Acquire(u"x"));
    }
    ASSERT_EQ(portal.Calls().size(), 2u);
    EXPECT_TRUE(portal.Calls()[1].closed);
    EXPECT_NE(portal.Calls()[1].token, call.token);
}

TEST_F(DesktopLock, WithoutThePortalTheUpdateGoesOnAndADebugLineSaysWhy) {
    const fake::TempFolder runtime;  // holds no session bus
    ASSERT_FALSE(runtime.Path().empty());
    const struct {
        const char* what;
        const char* address;  // nullptr: the private bus; "": none set
        bool present;
        fake::Service::Answer answer;
        const char* line;
    } cases[] = {
        {"no session bus", "", true, fake::Service::Answer::Grant,
         "desktop lock: no session bus; the update goes on without it\n"},
        {"session bus gone", "unix:path=/nonexistent/zentiq-bus", true, fake::Service::Answer::Grant,
         "desktop lock: no session bus at unix:path=/nonexistent/zentiq-bus; the update goes on without it\n"},
        {"no portal on the bus", nullptr, false, fake::Service::Answer::Grant,
         "desktop lock: the portal did not grant it (org.freedesktop.DBus.Error.ServiceUnknown); the update goes on "
         "without it\n"},
        {"the portal refuses", nullptr, true, fake::Service::Answer::Refuse,
         "desktop lock: the portal did not grant it (org.freedesktop.DBus.Error.AccessDenied); the update goes on "
         "without it\n"},
    };
    const fake::SavedEnv savedRuntime("XDG_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        if (c.address && !*c.address) unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (c.address && *c.address) setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1);
        portal.SetPresent(c.present);
        portal.SetAnswer(c.answer);
        platform::DebugCapture debug;
        PortalInhibitor inhibitor(kPatientMs);
        EXPECT_FALSE(inhibitor.Acquire(u"x"));
        EXPECT_FALSE(inhibitor.Held());
        inhibitor.Release();
        EXPECT_EQ(debug.Utf8Lines(), std::vector<std::string>{c.line});
    }
    Reset();
    PortalInhibitor inhibitor(kPatientMs);
    EXPECT_TRUE(inhibitor.Acquire(u"x")) << "a later update takes the lock again";
}

// A portal that is slow to start may grant the request after the wait for
// its answer ended: the connection that asked stays until the update ends, so
// that leaving the bus then ends such a late request too.
TEST_F(DesktopLock, AnUnansweredRequestKeepsItsConnectionUntilTheUpdateEnds) {
    portal.SetAnswer(fake::Service::Answer::Silent);
    platform::DebugCapture debug;
    PortalInhibitor inhibitor(fake::kSilentMs);
    EXPECT_FALSE(inhibitor.Acquire(u"x"));
    EXPECT_FALSE(inhibitor.Held());
    ASSERT_TRUE(fake::Eventually([&] { return !portal.Calls().empty(); }, fake::kPatientMs));
    const QString sender = portal.Calls()[0].sender;
    EXPECT_TRUE(portal.OnBus(sender)) << "the connection that asked left before the update ended";

    inhibitor.Release();
    EXPECT_TRUE(fake::Eventually([&] { return !portal.OnBus(sender); }, fake::kPatientMs));
    EXPECT_EQ(debug.Utf8Lines(),
              (std::vector<std::string>{
                  "desktop lock: the portal did not grant it (org.freedesktop.DBus.Error.NoReply); the update goes "
                  "on without it\n",
                  "desktop lock: the connection that waited for the portal's answer is closed\n"}));

    // The next update asks afresh.
    portal.SetAnswer(fake::Service::Answer::Grant);
    EXPECT_TRUE(inhibitor.Acquire(u"x"));
    inhibitor.Release();
}

// A portal that went away while the lock was held cannot confirm its end:
// the line says so rather than that it was released.
TEST_F(DesktopLock, AReleaseThePortalDidNotConfirmIsNotReportedAsDone) {
    PortalInhibitor inhibitor(kPatientMs);
    ASSERT_TRUE(inhibitor.Acquire(u"x"));
    portal.SetPresent(false);
    platform::DebugCapture debug;
    inhibitor.Release();
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_EQ(debug.Utf8Lines(),
              std::vector<std::string>{"desktop lock: the portal did not confirm the release "
                                       "(org.freedesktop.DBus.Error.ServiceUnknown); our connection to it is closed\n"});
}

// A listening Unix socket at `path`.
int ListenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SessionBusAddress, FromTheEnvironmentElseTheRuntimeFoldersSocket) {
    const fake::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string withBus = folder.Path() + "/with bus";  // a space, escaped in the address
    const std::string withFile = folder.Path() + "/with-file";
    ASSERT_EQ(::mkdir(withBus.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(withFile.c_str(), 0700), 0);
    const int socket = ListenAt(withBus + "/bus");
    ASSERT_GE(socket, 0);
    ::close(::creat((withFile + "/bus").c_str(), 0600));  // a file, not a socket

    const fake::SavedEnv savedSession("DBUS_SESSION_BUS_ADDRESS");
    const fake::SavedEnv savedRuntime("XDG_RUNTIME_DIR");
    const struct {
        const char* session;  // nullptr: unset
        std::string runtime;  // "": unset
        std::string address;
    } cases[] = {
        {"unix:path=/run/user/7/bus", withBus, "unix:path=/run/user/7/bus"},
        {nullptr, withBus, "unix:path=" + folder.Path() + "/with%20bus/bus"},
        {"", withBus, "unix:path=" + folder.Path() + "/with%20bus/bus"},
        {nullptr, withFile, ""},
        {nullptr, folder.Path(), ""},
        {nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        if (c.session) {
            setenv("DBUS_SESSION_BUS_ADDRESS", c.session, 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        if (!c.runtime.empty()) {
            setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        EXPECT_EQ(PortalInhibitor::SessionBusAddress(), c.address);
    }
    ::close(socket);
}

}  // namespace
