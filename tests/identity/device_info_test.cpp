// The dialog's device information and identity operations against the
// emulated controller: the title, the boxes, the kept identity, and the
// App_Serial words as the controller receives them.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "package/support/dialog_rig.h"
#include "update/DeviceInfo.h"

namespace {

using Ids = std::array<std::uint32_t, 3>;

const Ids kIds = {0x1234ABC0, 0x0BADF00D, 0xC0FFEE42};

emu::ControllerConfig Pad(emu::Mode mode, std::uint32_t version = 100,
                          std::uint16_t deviceType = 0x2002) {
    emu::ControllerConfig config;
    config.mode = mode;
    config.deviceType = deviceType;
    config.version = version;
    config.ids = kIds;
    return config;
}

emu::ControllerConfig BootPad(std::uint32_t version = 100, std::uint16_t deviceType = 0x2002) {
    return Pad(emu::Mode::Boot, version, deviceType);
}

Ids Serial(const CUpdateDlg& dlg) { return {dlg.m_DevSerial[0], dlg.m_DevSerial[1], dlg.m_DevSerial[2]}; }

Ids Derived(const Ids& ids) {
    const DWORD serial[3] = {ids[0], ids[1], ids[2]};
    const auto words = DeriveAppSerial(g_SerialTable, serial);
    return {words[0], words[1], words[2]};
}

TEST(ReadDeviceInfo, PutsTheFirmwareVersionIntoTheTitle) {
    struct Case {
        std::uint32_t version;
        std::u16string title;
    } cases[] = {
        {291u | (4u << 16), u"Zentiq Update v2.00(Fw v2.91 beta4)"},
        {200, u"Zentiq Update v2.00(Fw v2.00)"},
        {0u | (1u << 16), u"Zentiq Update v2.00(Fw v0.00 beta1)"},
        {65535, u"Zentiq Update v2.00(Fw v655.35)"},
        {0xFFFEFFFF, u"Zentiq Update v2.00(Fw v655.35 beta65534)"},
    };
    for (const Case& c : cases) {
        for (const char* locale : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
            SCOPED_TRACE(testing::Message() << std::hex << c.version << " " << locale);
            rig::ScopedLocale language(locale);
            rig::DialogRig rig(BootPad(c.version));

            rig.dlg.ReadDeviceInfo();

            EXPECT_EQ(rig.gui.Title(), c.title);
            EXPECT_TRUE(rig.dlg.m_bTitleSet);
            EXPECT_EQ(g_nDevVersion, c.version);
            EXPECT_EQ(Serial(rig.dlg), kIds);
            EXPECT_TRUE(rig.Boxes().empty());
            EXPECT_TRUE(rig.debug.Lines().empty());
            EXPECT_TRUE(rig.gui.IsControlEnabled(IDC_UPDATE));
        }
    }
}

TEST(ReadDeviceInfo, KeepsTheDeviceTypeMapped) {
    const std::pair<std::uint16_t, WORD> cases[] = {
        {0x2003, 0x2002}, {0x2006, 0x2002}, {0x2002, 0x2002}, {0x2004, 0x2004}, {0x0000, 0x0000},
    };
    for (const auto& [reported, stored] : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << reported);
        rig::DialogRig rig(BootPad(100, reported));
        rig.dlg.ReadDeviceInfo();
        EXPECT_EQ(rig.dlg.m_DevType, stored);
    }
}

TEST(ReadDeviceInfo, UnknownVersionShowsHowToStartBootModeAndLeavesTheTitle) {
    std::u16string texts[2];
    int i = 0;
    for (const char* locale : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
        SCOPED_TRACE(locale);
        rig::ScopedLocale language(locale);
        rig::DialogRig rig(BootPad(0xFFFFFFFF, 0x2006));

        rig.dlg.ReadDeviceInfo();

        const auto boxes = rig.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, rig.dlg.LoadText(14).str());
        EXPECT_EQ(boxes[0].caption, u"Zentiq Update v2.00");
        EXPECT_EQ(boxes[0].buttons, MB_OK);
        EXPECT_TRUE(boxes[0].ownerIsDialog);
        texts[i++] = boxes[0].text;

        EXPECT_EQ(rig.gui.Title(), u"Zentiq Update v2.00");
        EXPECT_FALSE(rig.dlg.m_bTitleSet);
        EXPECT_EQ(g_nDevVersion, 0xFFFFFFFFu);
        // The rest of the block is kept all the same.
        EXPECT_EQ(rig.dlg.m_DevType, 0x2002);
        EXPECT_EQ(Serial(rig.dlg), kIds);
    }
    EXPECT_EQ(texts[0].rfind(u"1. Press and hold LB+RB", 0), 0u);
    EXPECT_EQ(texts[1].rfind(u"1. 按住 LB+RB 开机", 0), 0u);
}

TEST(ReadDeviceInfo, SilentControllerDisablesTheButtonAndSaysSo) {
    for (const bool withButton : {true, false}) {
        SCOPED_TRACE(withButton ? "button" : "no button yet");
        emu::ControllerConfig config = BootPad(291);
        config.faults.silent = true;
        rig::DialogRig rig(config);
        if (!withButton) g_pUpdateButton = nullptr;
        rig.dlg.m_DevType = 0x1234;
        rig.dlg.m_DevSerial[0] = 7;
        rig.dlg.m_DevSerial[1] = 8;
        rig.dlg.m_DevSerial[2] = 9;

        rig.dlg.ReadDeviceInfo();

        const auto boxes = rig.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, u"Get gamepad info error");
        EXPECT_EQ(boxes[0].caption, platform::gui::ProgramName());
        EXPECT_EQ(boxes[0].buttons, MB_OK);
        EXPECT_TRUE(boxes[0].ownerIsDialog);
        EXPECT_EQ(rig.gui.IsControlEnabled(IDC_UPDATE), !withButton);

        EXPECT_EQ(rig.dlg.m_DevType, 0x1234);
        EXPECT_EQ(Serial(rig.dlg), (Ids{7, 8, 9}));
        EXPECT_EQ(g_nDevVersion, kNoVersionYet);
        EXPECT_EQ(rig.gui.Title(), u"Zentiq Update v2.00");
        EXPECT_FALSE(rig.dlg.m_bTitleSet);
    }
}

TEST(ReadDeviceInfo, FailedIdentityLeavesABootModeUpdatePossible) {
    const Ids good = emu::PassingChecks(kIds);
    struct Case {
        const char* what;
        Ids checks;
        std::vector<std::u16string> lines;
    } cases[] = {
        {"passes", good, {}},
        {"fails", {good[0], good[1] ^ 4, good[2]}, {u"device identity check failed\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu::ControllerConfig config = BootPad(200);
        config.checks = c.checks;
        rig::DialogRig rig(config);

        rig.dlg.ReadDeviceInfo();

        EXPECT_EQ(rig.debug.Lines(), c.lines);
        EXPECT_TRUE(rig.gui.IsControlEnabled(IDC_UPDATE));
        EXPECT_EQ(Serial(rig.dlg), kIds);
        EXPECT_EQ(rig.gui.Title(), u"Zentiq Update v2.00(Fw v2.00)");
        EXPECT_TRUE(rig.Boxes().empty());
    }
}

// A VERIFICATION_ID body as the controller sends it.
std::array<BYTE, 40> VerificationBody(const Ids& ids, const Ids& checks, std::uint32_t type) {
    std::array<BYTE, 40> body{};
    auto put = [&](int at, std::uint32_t v) {
        for (int b = 0; b < 4; ++b) body[at + b] = static_cast<BYTE>(v >> (8 * b));
    };
    for (int i = 0; i < 3; ++i) {
        put(4 * i, ids[i]);
        put(12 + 4 * i, checks[i]);
    }
    put(24, 0xDEADBEEF);  // not interpreted
    put(36, type);
    return body;
}

TEST(VerifyId, KeepsTypeAndIdentityWhateverTheOutcome) {
    const Ids good = emu::PassingChecks(kIds);
    struct Case {
        const char* what;
        Ids checks;
        std::uint32_t type;
        BOOL result;
        const char16_t* typeLine;
    } cases[] = {
        {"passes", good, 1, 1, u"firmware type 1\n"},
        {"other firmware type", good, 200, 1, u"firmware type 200\n"},
        {"first pair fails", {good[0] ^ 1, good[1], good[2]}, 1, 0, u"firmware type 1\n"},
        {"third pair fails", {good[0], good[1], 0}, 0xFFFFFFFF, 0, u"firmware type -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig::DialogRig rig(std::nullopt);
        const auto body = VerificationBody(kIds, c.checks, c.type);

        EXPECT_EQ(rig.dlg.VerifyId(body.data(), 40), c.result);

        EXPECT_EQ(g_nFirmwareType, static_cast<std::int32_t>(c.type));
        EXPECT_EQ(Serial(rig.dlg), kIds);
        const std::u16string checks = platform::Format(u"serial %x %x %x\n", c.checks[0],
                                                       c.checks[1], c.checks[2]);
        EXPECT_EQ(rig.debug.Lines(), (std::vector<std::u16string>{
                                         c.typeLine, u"serial 1234abc0 badf00d c0ffee42\n", checks}));
    }
}

TEST(WriteAppSerial, WritesTheDerivedWordsAtAddress256) {
    rig::DialogRig rig(BootPad());
    rig.dlg.ReadDeviceInfo();
    rig.dlg.m_Hid.SetTimeout(10);
    rig.pad->ClearRecords();

    EXPECT_EQ(rig.dlg.WriteAppSerial(), 1);

    const Ids expected = Derived(kIds);
    EXPECT_EQ((Ids{rig.dlg.m_AppSerial[0], rig.dlg.m_AppSerial[1], rig.dlg.m_AppSerial[2]}),
              expected);
    ASSERT_TRUE(rig.pad->SerialWords());
    EXPECT_EQ(*rig.pad->SerialWords(), expected);
    const auto writes = rig.pad->ValueWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 256u);
    EXPECT_EQ(writes[0].bytes.size(), 12u);

    const auto reports = rig.pad->ReportsFromTool();
    ASSERT_EQ(reports.size(), 1u);
    const auto& f = reports[0];  // report id, then the command frame
    auto le32 = [&](int at) {
        return static_cast<std::uint32_t>(f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) |
                                          (static_cast<std::uint32_t>(f[at + 3]) << 24));
    };
    EXPECT_EQ(f[1 + BootCommand::kCommand], 2);                // stream flag clear
    EXPECT_EQ(le32(1 + BootCommand::kDataLength), 12u);
    EXPECT_EQ(le32(1 + BootCommand::kOperationLength), 12u);
    EXPECT_EQ(le32(1 + BootCommand::kAddress), 256u);
    EXPECT_EQ(le32(1 + BootCommand::kPayload), expected[0]);
    EXPECT_EQ(le32(1 + BootCommand::kPayload + 8), expected[2]);
    EXPECT_TRUE(rig.pad->Violations().empty());
    EXPECT_TRUE(rig.debug.Lines().empty());
}

TEST(WriteAppSerial, UnansweredWriteFailsButKeepsTheWords) {
    emu::ControllerConfig config = BootPad();
    rig::DialogRig rig(config);
    rig.dlg.ReadDeviceInfo();
    rig.dlg.m_Hid.SetTimeout(10);
    emu::Faults silent;
    silent.silent = true;
    rig.pad->SetFaults(silent);

    EXPECT_EQ(rig.dlg.WriteAppSerial(), 0);
    EXPECT_EQ((Ids{rig.dlg.m_AppSerial[0], rig.dlg.m_AppSerial[1], rig.dlg.m_AppSerial[2]}),
              Derived(kIds));
    EXPECT_TRUE(rig.Boxes().empty());
}

TEST(SendAppSerial, SendsTheDerivedWordsAsSetAppSerial) {
    rig::DialogRig rig(Pad(emu::Mode::Application));
    ASSERT_TRUE(devlink::SendShortCommand(rig.dlg.m_Hid, START_UPDATE, 0));
    const auto body = VerificationBody(kIds, emu::PassingChecks(kIds), 1);
    ASSERT_EQ(rig.dlg.VerifyId(body.data(), 40), 1);
    rig.pad->ClearRecords();
    rig.debug.Clear();

    rig.dlg.SendAppSerial();

    const Ids expected = Derived(kIds);
    ASSERT_TRUE(rig.pad->SerialWords());
    EXPECT_EQ(*rig.pad->SerialWords(), expected);
    const auto reports = rig.pad->ReportsFromTool();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0][6], SET_APP_SERIAL);
    EXPECT_EQ(reports[0][7] | (reports[0][8] << 8), 12);
    EXPECT_EQ(rig.debug.Lines().back(),
              platform::Format(u"App_Serial 0x%x 0x%x 0x%x\n", expected[0], expected[1],
                               expected[2]));
}

}  // namespace
