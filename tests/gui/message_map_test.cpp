// Message dispatch: a handler is found along the map chain, commands match
// by control id and notification code, and what has no handler falls
// through to OnCommand and DefWindowProc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/afxwin.h"

namespace {

// These numbers must stay distinct from each other and from WM_USER + 99, which the last row of
// the case table sends as a message that neither map knows.
constexpr UINT kBaseOnly = WM_USER + 5;
constexpr UINT kOverridden = WM_USER + 6;
constexpr UINT kCustom = WM_USER + 7;
constexpr int kButton = 1001;
constexpr WORD kOtherCode = 5;  // a notification other than BN_CLICKED

class BaseDialog : public CDialog {
public:
    BaseDialog() : CDialog(0) {}
    // One log for the whole chain: the handlers of DerivedDialog append here too, so a test sees
    // which class answered and in what order.
    std::vector<std::string> calls;

    // Each LRESULT handler returns its own number (11, 12, 21, 22), so the result of WindowProc
    // alone already tells which one ran.
    LRESULT OnBaseOnly(WPARAM, LPARAM) {
        calls.push_back("base-only");
        return 11;
    }
    LRESULT OnBaseOverridden(WPARAM, LPARAM) {
        calls.push_back("base-overridden");
        return 12;
    }
    void OnBaseButton() { calls.push_back("base-button"); }

protected:
    DECLARE_MESSAGE_MAP()
};

// kOverridden and kButton are mapped again in DerivedDialog. For such a dialog these two entries
// are shadowed, and only kBaseOnly is still answered from here.
BEGIN_MESSAGE_MAP(BaseDialog, CDialog)
ON_MESSAGE(kBaseOnly, OnBaseOnly)
ON_MESSAGE(kOverridden, OnBaseOverridden)
ON_BN_CLICKED(kButton, OnBaseButton)
END_MESSAGE_MAP()

class DerivedDialog : public BaseDialog {
public:
    LRESULT OnOverridden(WPARAM, LPARAM) {
        calls.push_back("derived-overridden");
        return 21;
    }
    LRESULT OnCustom(WPARAM w, LPARAM l) {
        calls.push_back("custom " + std::to_string(w) + " " + std::to_string(l));
        return 22;
    }
    void OnButton() { calls.push_back("derived-button"); }
    void OnStaticText() { calls.push_back("static-minus-one"); }
    void OnTimer(UINT_PTR id) { calls.push_back("timer " + std::to_string(id)); }
    // OnCancel and OnOK have no map entry; they are virtual overrides that OnCommand reaches. They
    // only log and do not call the base, which would try to end a dialog that was never started.
    void OnCancel() override { calls.push_back("cancel"); }
    void OnOK() override { calls.push_back("ok"); }

protected:
    DECLARE_MESSAGE_MAP()
};

// A control id travels in the 16-bit low word of wParam, so the entry for -1 has to match an
// incoming 0xFFFF.
BEGIN_MESSAGE_MAP(DerivedDialog, BaseDialog)
ON_MESSAGE(kOverridden, OnOverridden)
ON_MESSAGE(kCustom, OnCustom)
ON_BN_CLICKED(kButton, OnButton)
ON_BN_CLICKED(-1, OnStaticText)
ON_WM_TIMER()
END_MESSAGE_MAP()

TEST(MessageMap, DispatchesAlongTheChainAndFallsThrough) {
    struct Case {
        const char* what;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        // What WindowProc must return: the handler's own value for ON_MESSAGE, 0 for a command
        // taken by a void map handler, TRUE for one that OnCommand handled.
        LRESULT result;
        std::vector<std::string> calls;
    };
    // MAKEWPARAM puts the id in the low word and the code in the high word: kButton with
    // kOtherCode is 0x000503E9, which shares its id with the click entry but not its code, so no
    // call is expected.
    const Case cases[] = {
        {"the derived class's entry wins", kOverridden, 0, 0, 21, {"derived-overridden"}},
        {"an entry only the base has", kBaseOnly, 0, 0, 11, {"base-only"}},
        {"parameters reach the handler", kCustom, 7, -3, 22, {"custom 7 -3"}},
        {"a click, matched by id and code", WM_COMMAND, MAKEWPARAM(kButton, BN_CLICKED), 0, 0,
         {"derived-button"}},
        {"control id -1", WM_COMMAND, MAKEWPARAM(0xFFFF, BN_CLICKED), 0, 0, {"static-minus-one"}},
        {"another notification from the button", WM_COMMAND, MAKEWPARAM(kButton, kOtherCode), 0,
         0, {}},
        {"a click from a control without entry", WM_COMMAND, MAKEWPARAM(1002, BN_CLICKED), 0, 0,
         {}},
        {"IDOK without entry goes to OnCommand", WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0,
         TRUE, {"ok"}},
        {"IDCANCEL without entry goes to OnCommand", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
         0, TRUE, {"cancel"}},
        {"WM_TIMER", WM_TIMER, 42, 0, 0, {"timer 42"}},
        {"nothing mapped: DefWindowProc", WM_USER + 99, 1, 2, 0, {}},
    };
    for (const Case& c : cases) {
        // A new dialog for each row keeps the log to that row's calls. No window is created; the
        // message goes straight into WindowProc.
        DerivedDialog dialog;
        EXPECT_EQ(dialog.WindowProc(c.message, c.wParam, c.lParam), c.result) << c.what;
        EXPECT_EQ(dialog.calls, c.calls) << c.what;
    }
}

TEST(MessageMap, BaseClassAloneUsesItsOwnEntries) {
    BaseDialog dialog;
    EXPECT_EQ(dialog.WindowProc(kOverridden, 0, 0), 12);
    dialog.WindowProc(WM_COMMAND, MAKEWPARAM(kButton, BN_CLICKED), 0);
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"base-overridden", "base-button"}));
}

class App : public CWinApp {
public:
    int inits = 0;
    BOOL InitInstance() override {
        ++inits;
        // FALSE tells Run not to enter a message loop, so the test cannot block there.
        return FALSE;
    }
};

TEST(WinApp, RegistersItselfAndRunsInitInstanceOnce) {
    // Keeps only the address beyond the inner scope. It is compared after the application is
    // destroyed and must not be dereferenced.
    const CWinApp* registered = nullptr;
    {
        App app;
        registered = &app;
        EXPECT_EQ(AfxGetApp(), &app);
        EXPECT_EQ(app.Run(), 0);
        EXPECT_EQ(app.inits, 1);
    }
    EXPECT_NE(AfxGetApp(), registered) << "a destroyed application stays registered";
}

}  // namespace
