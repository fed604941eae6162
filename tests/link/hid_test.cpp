// Finding, opening and moving reports through CHid on the emulated bus.
#include <functional>
#include <vector>

#include "link/support/link_fixture.h"
#include "platform/gui/afxwin.h"
#include "platform/gui/backend.h"
#include "platform/gui/window_thread.h"

namespace {

using linktest::LinkTest;
using platform::hid::InterfaceInfo;
using platform::hid::OpenError;

struct IdCase {
    WORD vendor, product;
    bool accepted;
    int bootDevice;
};

TEST_F(LinkTest, AcceptsOnlyTheSupportedVendorProductPairs) {
    const WORD maker = MakerVendorId();
    const IdCase cases[] = {
        {0x0483, 0x5750, true, 0},  {maker, 0x5750, true, 0},   {maker, 0x3208, true, 1},
        {0x0483, 0x3208, false, 0}, {maker, 0x1234, false, 0},  {0x046d, 0x5750, false, 0},
        {0x046d, 0x3208, false, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
        const std::string path = "/dev/emu/case" + std::to_string(n++);
        bus.AddForeign({path, c.vendor, c.product});
        g_bBootDevice = 7;  // a failed probe must leave it alone
        EXPECT_EQ(hid.IsDevicePresent(), c.accepted ? TRUE : FALSE);
        EXPECT_EQ(hid.m_DevicePresent, c.accepted ? 1 : 0);
        EXPECT_EQ(g_bBootDevice, c.accepted ? c.bootDevice : 7);
        bus.Unplug(path);
    }
}

TEST_F(LinkTest, FirstSupportedInterfaceInEnumerationOrderWins) {
    bus.AddForeign({"/dev/emu/keyboard", 0x046d, 0xc31c}, OpenError::PermissionDenied);
    bus.AddForeign({"/dev/emu/other", 0x1209, 0x0001});
    emu::Controller& app = bus.AddController({.mode = emu::Mode::Application});
    emu::Controller& boot = bus.AddController({.mode = emu::Mode::Boot});

    ASSERT_TRUE(hid.IsDevicePresent());
    EXPECT_EQ(hid.m_DevicePath.ToUtf8(), app.Path());
    EXPECT_EQ(g_bBootDevice, 0);
    EXPECT_EQ(debug.Utf8Lines(), std::vector<std::string>{"m_DevicePath:" + app.Path() + "\n"});

    bus.Unplug(app);
    ASSERT_TRUE(hid.IsDevicePresent());
    EXPECT_EQ(hid.m_DevicePath.ToUtf8(), boot.Path());
    EXPECT_EQ(g_bBootDevice, 1);
}

// On a desktop a new node refuses the user for a few milliseconds until
// udev grants access, so a refusal is reported only once it has lasted a
// second; a node that went away starts afresh when its name comes back.
TEST_F(LinkTest, ControllerThatRefusesToOpenIsSkippedAndReportedOnceTheRefusalLasts) {
    bus.AddForeign({"/dev/emu/keyboard", 0x046d, 0xc31c}, OpenError::PermissionDenied);
    emu::Controller& locked =
        bus.AddController({.path = "/dev/emu/locked", .refuseOpen = OpenError::PermissionDenied});
    bus.AddController({.path = "/dev/emu/gone", .refuseOpen = OpenError::NotFound});
    emu::Controller& open = bus.AddController({.mode = emu::Mode::Application, .path = "/dev/emu/open"});
    char line[80];
    std::snprintf(line, sizeof line, "cannot open /dev/emu/locked (%04x:3208): permission denied\n",
                  MakerVendorId());
    const std::vector<std::string> found = {"m_DevicePath:/dev/emu/open\n"};
    const std::vector<std::string> reported = {line, "m_DevicePath:/dev/emu/open\n"};

    struct Step {
        const char* what;
        std::uint64_t advanceMs;
        bool replug;
        std::vector<std::string> lines;
    } steps[] = {
        {"first refusal", 0, false, found},
        {"still within the grace", 999, false, found},
        {"refused for a second", 1, false, reported},
        {"still refused", 500, false, reported},
        {"the node came back: afresh", 0, true, found},
        {"refused for a second again", 1000, false, reported},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        time.Advance(step.advanceMs);
        if (step.replug) {
            bus.Unplug(locked);
            ASSERT_TRUE(hid.IsDevicePresent());
            // Back in the same order: the open controller after it.
            bus.Unplug(open);
            bus.Plug(locked);
            bus.Plug(open);
        }
        debug.Clear();
        ASSERT_TRUE(hid.IsDevicePresent());
        EXPECT_EQ(hid.m_DevicePath, u"/dev/emu/open");
        // The keyboard and the interface that vanished are skipped without a word.
        EXPECT_EQ(debug.Utf8Lines(), step.lines);
    }
}

TEST_F(LinkTest, FailedProbeKeepsPathAndKind) {
    EXPECT_FALSE(hid.IsDevicePresent());
    EXPECT_TRUE(hid.m_DevicePath.IsEmpty());
    EXPECT_FALSE(hid.OpenDevice());

    emu::Controller& pad = bus.AddController({.mode = emu::Mode::Boot});
    ASSERT_TRUE(hid.IsDevicePresent());
    bus.Unplug(pad);
    EXPECT_FALSE(hid.IsDevicePresent());
    EXPECT_EQ(hid.m_DevicePresent, 0);
    EXPECT_EQ(hid.m_DevicePath.ToUtf8(), pad.Path());
    EXPECT_EQ(g_bBootDevice, 1);
    EXPECT_FALSE(hid.OpenDevice());  // the path found last is gone
}

TEST_F(LinkTest, ProbeLeavesNoHandleOpen) {
    linktest::ProbeBackend probe(bus);
    platform::hid::ScopedBackend use(probe);
    bus.AddForeign({"/dev/emu/other", 0x1209, 0x0001});
    bus.AddController();
    EXPECT_TRUE(hid.IsDevicePresent());
    EXPECT_TRUE(probe.open.empty());
}

// Other people's devices are never opened, not even to be closed again:
// the ids that come with the list decide first. A supported controller that
// refuses is still tried, and reported once the refusal lasts.
TEST_F(LinkTest, ProbeOpensOnlySupportedControllersAndReadsIdsFirst) {
    linktest::ProbeBackend probe(bus);
    platform::hid::ScopedBackend use(probe);
    bus.AddForeign({"/dev/emu/key", 0x1050, 0x0407});
    bus.AddForeign({"/dev/emu/pad", 0x045e, 0x028e});
    bus.AddForeign({"/dev/emu/locked-kbd", 0x046d, 0xc31c}, OpenError::PermissionDenied);
    bus.AddForeign({"/dev/emu/same-product", 0x046d, kProductApplication});
    bus.AddController({.path = "/dev/emu/locked", .refuseOpen = OpenError::PermissionDenied});
    bus.AddController({.mode = emu::Mode::Application, .path = "/dev/emu/ours"});

    using platform::hid::Access;
    const std::vector<std::pair<std::string, Access>> wanted = {
        {"/dev/emu/locked", Access::ReadWrite}, {"/dev/emu/ours", Access::ReadWrite}};
    for (int probeNo = 0; probeNo < 2; ++probeNo) {
        SCOPED_TRACE(probeNo == 0 ? "at start" : "after a second of refusal");
        probe.opens.clear();
        debug.Clear();
        ASSERT_TRUE(hid.IsDevicePresent());
        EXPECT_EQ(hid.m_DevicePath, u"/dev/emu/ours");
        EXPECT_EQ(probe.opens, wanted);
        EXPECT_TRUE(probe.open.empty());
        time.Advance(1000);
    }
    char line[80];
    std::snprintf(line, sizeof line, "cannot open /dev/emu/locked (%04x:3208): permission denied\n",
                  MakerVendorId());
    EXPECT_EQ(debug.Utf8Lines(), (std::vector<std::string>{line, "m_DevicePath:/dev/emu/ours\n"}));

    // With no supported controller at all, nothing is opened.
    bus.Unplug("/dev/emu/locked");
    bus.Unplug("/dev/emu/ours");
    probe.opens.clear();
    EXPECT_FALSE(hid.IsDevicePresent());
    EXPECT_TRUE(probe.opens.empty());
}

// Where the list tells the report lengths, an interface of the controller's
// ids whose reports are not 65 bytes both ways is never opened and is said
// once per probe; one that tells no lengths (hidraw) or 65 is taken.
TEST_F(LinkTest, ProbeSkipsAnInterfaceWhoseReportsAreNotTheProtocols) {
    linktest::ProbeBackend probe(bus);
    platform::hid::ScopedBackend use(probe);
    const struct {
        std::uint16_t input, output;
        bool taken;
    } cases[] = {{0, 0, true}, {65, 65, true}, {9, 65, false}, {65, 9, false}, {64, 64, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + "/" + std::to_string(c.output));
        // Paths of their own: the bus keeps what was unplugged.
        const std::string collection = "/dev/emu/collection" + std::to_string(n);
        const std::string pad = "/dev/emu/pad" + std::to_string(n++);
        bus.AddForeign({collection, MakerVendorId(), kProductBoot, c.input, c.output});
        bus.AddController({.path = pad});
        probe.opens.clear();
        debug.Clear();
        ASSERT_TRUE(hid.IsDevicePresent());
        const std::string found = c.taken ? collection : pad;
        EXPECT_EQ(hid.m_DevicePath.ToUtf8(), found);
        ASSERT_FALSE(probe.opens.empty());
        EXPECT_EQ(probe.opens.front().first, found);
        char line[120];
        std::snprintf(line, sizeof line, "skipping %s (%04x:3208): reports of %d and %d bytes, not 65\n",
                      collection.c_str(), MakerVendorId(), c.input, c.output);
        const auto lines = debug.Utf8Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), c.taken ? 0 : 1);
        bus.Unplug(collection);
        bus.Unplug(pad);
    }
}

TEST_F(LinkTest, RegistersForNotificationsOnFirstProbeOnlyEvenWhenThatFails) {
    linktest::ProbeBackend probe(bus);
    platform::hid::ScopedBackend use(probe);
    probe.watchFails = true;
    EXPECT_FALSE(hid.IsDevicePresent());
    EXPECT_EQ(hid.m_NotifyArmed, 1);
    EXPECT_EQ(hid.m_NotifyHandle, nullptr);
    bus.AddController();
    EXPECT_TRUE(hid.IsDevicePresent());
    EXPECT_EQ(probe.watchesStarted, 1);
}

TEST_F(LinkTest, ReadBeforeOpenReturnsAtOnceAndCopiesNothing) {
    bus.AddController();
    ASSERT_TRUE(hid.IsDevicePresent());
    BYTE dest[64];
    std::memset(dest, 0xAB, sizeof dest);
    EXPECT_EQ(hid.ReadHid(dest, 64), 128u);
    EXPECT_TRUE(time.Waits().empty());
    EXPECT_EQ(dest[0], 0xAB);
    EXPECT_EQ(hid.WriteHid(dest, 5), FALSE);
}

TEST_F(LinkTest, ReadResults) {
    emu::Controller& pad = Attach({.mode = emu::Mode::Application});
    BYTE dest[64];
    std::memset(dest, 0xAB, sizeof dest);

    // Nothing pending: the whole time-out, destination untouched.
    hid.SetTimeout(200);
    EXPECT_EQ(hid.ReadHid(dest, 64), 258u);
    EXPECT_EQ(time.ReadTimeouts(), std::vector<DWORD>{200});
    EXPECT_EQ(dest[0], 0xAB);

    // A report with count 0: taken, nothing copied.
    const BYTE ask[] = {5, 0x00, 0x16, 0x01, 0x00, 0x04};
    ASSERT_TRUE(hid.WriteHid(ask, sizeof ask));
    EXPECT_EQ(hid.ReadHid(dest, 0), 0u);
    EXPECT_EQ(dest[0], 0xAB);

    // A report with count 64: bytes 1-64 of the report.
    ASSERT_TRUE(hid.WriteHid(ask, sizeof ask));
    EXPECT_EQ(hid.ReadHid(dest, 64), 0u);
    EXPECT_EQ(dest[0], 11);    // message bytes
    EXPECT_EQ(dest[2], 0x16);  // APP_COMMAND
    EXPECT_EQ(dest[5], 4);     // FIRMWARE_VERSION
    EXPECT_FALSE(hid.DeviceLost());

    // The controller goes away: an error, and the link says the device is lost.
    bus.Unplug(pad);
    std::memset(dest, 0xAB, sizeof dest);
    EXPECT_EQ(hid.ReadHid(dest, 64), WAIT_FAILED);
    EXPECT_EQ(dest[0], 0xAB);
    EXPECT_TRUE(hid.DeviceLost());

    bus.Plug(pad);
    ASSERT_TRUE(hid.OpenDevice());
    EXPECT_FALSE(hid.DeviceLost());
    EXPECT_EQ(hid.m_ReadTimeout, 200u);
}

TEST_F(LinkTest, WriteToAGoneDeviceFailsAndMarksItLost) {
    emu::Controller& pad = Attach();
    bus.Unplug(pad);
    const BYTE b[] = {1, 2, 3};
    EXPECT_FALSE(hid.WriteHid(b, 3));
    EXPECT_TRUE(hid.DeviceLost());
}

TEST_F(LinkTest, ShorterReportKeepsTheStaleTailOfTheLongerOne) {
    emu::Controller& pad = Attach({.mode = emu::Mode::Application});
    BYTE twenty[20], five[5];
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<BYTE>(0x40 + i);
    for (int i = 0; i < 5; ++i) five[i] = static_cast<BYTE>(0x10 + i);
    ASSERT_TRUE(hid.WriteHid(twenty, 20));
    ASSERT_TRUE(hid.WriteHid(five, 5));

    const auto sent = pad.ReportsFromTool();
    ASSERT_EQ(sent.size(), 2u);
    const auto& r = sent[1];
    EXPECT_EQ(r[0], 0);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(r[i], 0x10 + i - 1) << i;
    for (int i = 6; i <= 20; ++i) EXPECT_EQ(r[i], 0x40 + i - 1) << i;
    for (int i = 21; i <= 64; ++i) EXPECT_EQ(r[i], 0) << i;
}

TEST_F(LinkTest, OversizeWriteIsRefused) {
    emu::Controller& pad = Attach();
    BYTE big[65] = {};
    EXPECT_FALSE(hid.WriteHid(big, 65));
    EXPECT_TRUE(pad.ReportsFromTool().empty());
    EXPECT_FALSE(hid.DeviceLost());
}

TEST_F(LinkTest, OpenDeviceWhoseReadOpenFailsKeepsTheWriteHandle) {
    linktest::ProbeBackend probe(bus);
    platform::hid::ScopedBackend use(probe);
    bus.AddController();
    ASSERT_TRUE(hid.IsDevicePresent());
    probe.refuseReadOpen = true;
    EXPECT_FALSE(hid.OpenDevice());
    EXPECT_NE(hid.m_WriteHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(hid.m_ReadHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(hid.m_ReadTimeout, 10u);
}

TEST_F(LinkTest, OpeningAgainClosesTheEarlierPair) {
    linktest::ProbeBackend probe(bus);
    platform::hid::ScopedBackend use(probe);
    bus.AddController();
    ASSERT_TRUE(hid.IsDevicePresent());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(hid.OpenDevice());
    EXPECT_EQ(probe.open.size(), 2u);
    {
        CHid other;
        other.m_DevicePath = hid.m_DevicePath;
        hid.ReleaseClaim();  // a second link opens only a controller nobody claims
        ASSERT_TRUE(other.OpenDevice());
        EXPECT_EQ(probe.open.size(), 4u);
    }
    EXPECT_EQ(probe.open.size(), 2u);  // the destructor closed its pair
}

// ---- notifications ----------------------------------------------------

// A window backend that runs posted calls when the test says so; nothing else.
class PostOnlyBackend final : public platform::gui::Backend {
public:
    std::vector<std::function<void()>> posted;
    void RunPosted() {
        auto calls = std::move(posted);
        posted.clear();
        for (auto& c : calls) c();
    }

    bool IsWindowThread() const override { return true; }
    void Post(std::function<void()> call) override { posted.push_back(std::move(call)); }
    bool PumpUntil(const std::function<bool()>&, DWORD) override { return false; }
    HWND CreateDialogWindow(const platform::res::DialogTemplate&, CWnd*) override { return nullptr; }
    HWND GetControl(HWND, int) override { return nullptr; }
    void DestroyWindow(HWND) override {}
    void SetWindowText(HWND, const std::u16string&) override {}
    std::u16string GetWindowText(HWND) override { return {}; }
    void EnableWindow(HWND, bool) override {}
    bool IsWindowEnabled(HWND) override { return false; }
    void SetFocus(HWND) override {}
    void ShowWindow(HWND, int) override {}
    bool IsWindowVisible(HWND) override { return false; }
    bool IsIconic(HWND) override { return false; }
    void SetProgressRange(HWND, int, int) override {}
    void SetProgressPos(HWND, int) override {}
    int GetProgressPos(HWND) override { return 0; }
    void SetIcon(HWND, bool, HICON) override {}
    INT_PTR RunModal(HWND) override { return -1; }
    void EndModal(HWND, INT_PTR) override {}
    int MessageBox(HWND, const std::u16string&, const std::u16string&, UINT) override { return IDOK; }
    std::optional<std::u16string> FileDialog(HWND, const platform::gui::FileDialogRequest&) override {
        return std::nullopt;
    }
    int WithdrawBoxes(HWND) override { return 0; }
};

class RecordingWindow final : public CWnd {
public:
    std::vector<std::pair<UINT, WPARAM>> messages;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM) override {
        messages.emplace_back(message, wParam);
        return 0;
    }
};

class NotifyTest : public LinkTest {
protected:
    NotifyTest() {
        platform::gui::SetBackend(&gui);
        platform::gui::RegisterWindow(window, &recorder);
    }
    ~NotifyTest() override {
        platform::gui::UnregisterWindow(window);
        platform::gui::SetBackend(nullptr);
    }
    std::vector<std::pair<UINT, WPARAM>> Deliver() {
        bus.PumpEvents();
        gui.RunPosted();
        auto out = std::move(recorder.messages);
        recorder.messages.clear();
        return out;
    }

    PostOnlyBackend gui;
    RecordingWindow recorder;
    HWND window = reinterpret_cast<HWND>(0x1234);
};

TEST_F(NotifyTest, ArrivalAndRemovalReachTheWindowOnce) {
    hid.m_NotifyWindow = window;
    EXPECT_FALSE(hid.IsDevicePresent());
    EXPECT_FALSE(hid.IsDevicePresent());  // a second probe must not register again
    EXPECT_NE(hid.m_NotifyHandle, nullptr);

    emu::Controller& pad = bus.AddController();
    bus.Unplug(pad);
    using Msg = std::pair<UINT, WPARAM>;
    EXPECT_EQ(Deliver(), (std::vector<Msg>{{WM_DEVICECHANGE, DBT_DEVICEARRIVAL},
                                           {WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE}}));
}

TEST_F(NotifyTest, NothingArrivesAfterTheLinkIsDestroyed) {
    auto link = std::make_unique<CHid>();
    link->m_NotifyWindow = window;
    link->IsDevicePresent();
    bus.AddController();
    link.reset();
    EXPECT_TRUE(Deliver().empty());
}

}  // namespace
