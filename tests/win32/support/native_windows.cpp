#include "win32/support/native_windows.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace testwin {
namespace {

HWND H(void* w) { return static_cast<HWND>(w); }

std::u16string ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return reinterpret_cast<const char16_t*>(name);
}

std::vector<HWND> Descendants(HWND parent) {
    std::vector<HWND> found;
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM context) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(context)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

}  // namespace

std::intptr_t Send(void* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    return SendMessageW(H(window), message, wParam, lParam);
}

void* OwnedDialog(void* owner) {
    struct Search {
        HWND owner;
        HWND found;
    } search{H(owner), nullptr};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            // Visible: shown once its initialisation has filled it.
            if (process == GetCurrentProcessId() && GetWindow(window, GW_OWNER) == s->owner &&
                ClassOf(window) == u"#32770" && IsWindowVisible(window)) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<std::u16string> ComboBoxItems(void* dialog) {
    std::vector<std::u16string> items;
    for (HWND child : Descendants(H(dialog))) {
        if (ClassOf(child) != u"ComboBox") continue;
        const LRESULT count = SendMessageW(child, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            const LRESULT length = SendMessageW(child, CB_GETLBTEXTLEN, i, 0);
            if (length < 0) continue;
            std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
            SendMessageW(child, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
            text.resize(static_cast<std::size_t>(length));
            items.push_back(text);
        }
    }
    return items;
}

bool EnterFileName(void* dialog, const std::u16string& name) {
    for (HWND child : Descendants(H(dialog))) {
        if (ClassOf(child) != u"Edit" || !IsWindowVisible(child)) continue;
        SendMessageW(child, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
        PostMessageW(H(dialog), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(H(dialog), IDOK)));
        return true;
    }
    return false;
}

}  // namespace testwin
