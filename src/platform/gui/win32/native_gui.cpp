#include "platform/gui/win32/native_gui.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

#include "platform/win32/native.h"

namespace platform::win::gui {
namespace {

constexpr UINT kRunCall = WM_APP + 1;
constexpr char16_t kCallClass[] = u"ZentiqUpdateCalls";

HWND H(Window w) { return static_cast<HWND>(w); }
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

LRESULT CALLBACK CallWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* run = reinterpret_cast<std::function<void()>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == kRunCall && run) {
        (*run)();
        return 0;
    }
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete run;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The owner decides about closing: the close box and Escape arrive as
// IDCANCEL. Enter gives an IDOK with no control behind it when the focus is
// not on a push button; the dialog has no OK button, so that one is dropped
// rather than closing the program. The session's end is the owner's to
// answer; a dialog procedure hands a message's result to the system in
// DWLP_MSGRESULT.
INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        return TRUE;  // the focus on the first tab stop: the update button
    }
    auto* onMessage = reinterpret_cast<const MessageHandler*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!onMessage || !*onMessage) return FALSE;
    switch (message) {
        case WM_CLOSE:
            (*onMessage)(WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
            return TRUE;
        case WM_COMMAND: {
            const WORD id = LOWORD(wParam);
            if (id == IDCANCEL) {
                (*onMessage)(WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
            } else if (lParam != 0 && HIWORD(wParam) == BN_CLICKED) {
                (*onMessage)(WM_COMMAND, wParam, 0);
            }
            return TRUE;
        }
        case WM_QUERYENDSESSION:
        case WM_ENDSESSION:
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, (*onMessage)(message, wParam, lParam));
            return TRUE;
        default:
            return FALSE;
    }
}

bool IsDialog(HWND hwnd) {
    wchar_t name[16] = {};
    return GetClassNameW(hwnd, name, 16) && lstrcmpW(name, L"#32770") == 0;
}

}  // namespace

void InitControls() {
    static std::once_flag once;
    std::call_once(once, [] {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
    });
}

Window CreateCallWindow(std::function<void()> run) {
    auto* call = new std::function<void()>(std::move(run));  // freed at WM_NCDESTROY
    HWND hwnd = platform::win::CreateMessageWindow(kCallClass, CallWindowProc, call);
    if (!hwnd) delete call;
    return hwnd;
}

void Wake(Window callWindow) { PostMessageW(H(callWindow), kRunCall, 0, 0); }

Window CreateDialogFromTemplate(const std::vector<std::uint8_t>& dialogEx,
                                const MessageHandler* onMessage) {
    if (dialogEx.size() < 16) return nullptr;
    // DLGTEMPLATEEX keeps its style at offset 12; the window shows when its
    // loop starts, not at creation.
    std::vector<std::uint8_t> bytes(dialogEx);
    DWORD style;
    std::memcpy(&style, bytes.data() + 12, 4);
    style &= ~static_cast<DWORD>(WS_VISIBLE);
    std::memcpy(bytes.data() + 12, &style, 4);
    // The template must be DWORD-aligned.
    std::vector<DWORD> aligned((bytes.size() + 3) / 4);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    return CreateDialogIndirectParamW(GetModuleHandleW(nullptr),
                                      reinterpret_cast<LPCDLGTEMPLATEW>(aligned.data()), nullptr,
                                      DialogProc, reinterpret_cast<LPARAM>(onMessage));
}

Window GetControl(Window dialog, int id) { return GetDlgItem(H(dialog), id); }

void Destroy(Window window) {
    if (IsWindow(H(window))) DestroyWindow(H(window));
}

void SetText(Window window, const std::u16string& text) { SetWindowTextW(H(window), W(text)); }

std::u16string GetText(Window window) {
    const int n = GetWindowTextLengthW(H(window));
    if (n <= 0) return {};
    std::u16string text(static_cast<std::size_t>(n) + 1, u'\0');
    const int got = GetWindowTextW(H(window), reinterpret_cast<wchar_t*>(text.data()), n + 1);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

bool IsEnabled(Window window) { return IsWindowEnabled(H(window)) != FALSE; }
void Focus(Window control) {
    // Through the dialog manager, so that the default button follows the focus.
    if (HWND dialog = GetParent(H(control))) {
        SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(H(control)), TRUE);
    } else {
        SetFocus(H(control));
    }
}
void Enable(Window window, bool enable) {
    const HWND control = H(window);
    const HWND focus = GetFocus();
    const bool hadFocus = !enable && focus && (focus == control || IsChild(control, focus));
    EnableWindow(control, enable ? TRUE : FALSE);
    if (!hadFocus) return;
    // A disabled control loses the focus and the system gives it to no one,
    // so the keys (Escape among them) would reach no dialog. As a dialog
    // manager does, the focus moves on to the next control that takes it,
    // or to the dialog itself when there is none.
    const HWND dialog = GetParent(control);
    if (!dialog || !IsDialog(dialog)) return;
    const HWND next = GetNextDlgTabItem(dialog, control, FALSE);
    if (next && next != control && IsWindowEnabled(next)) {
        Focus(next);
    } else {
        SetFocus(dialog);
    }
}
void Show(Window window, int command) { ShowWindow(H(window), command); }
// The window's own style bit: a control counts as visible before its dialog shows.
bool IsVisible(Window window) {
    return (GetWindowLongPtrW(H(window), GWL_STYLE) & WS_VISIBLE) != 0;
}
bool IsMinimised(Window window) { return IsIconic(H(window)) != FALSE; }

bool ClientSize(Window window, int* width, int* height) {
    RECT r;
    if (!GetClientRect(H(window), &r)) return false;
    *width = r.right - r.left;
    *height = r.bottom - r.top;
    return true;
}

void SetProgressRange(Window bar, int low, int high) {
    SendMessageW(H(bar), PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
}
void SetProgressPos(Window bar, int pos) { SendMessageW(H(bar), PBM_SETPOS, static_cast<WPARAM>(pos), 0); }
int GetProgressPos(Window bar) { return static_cast<int>(SendMessageW(H(bar), PBM_GETPOS, 0, 0)); }

void SetIconPixels(Window window, bool big, int width, int height,
                   const std::vector<std::uint32_t>& pixels) {
    static std::mutex mutex;
    static std::map<const void*, HICON> icons;  // one system icon per image
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<std::size_t>(width) * height) return;
    HICON icon = nullptr;
    {
        std::lock_guard lock(mutex);
        auto it = icons.find(pixels.data());
        if (it != icons.end()) {
            icon = it->second;
        } else {
            BITMAPV5HEADER header{};
            header.bV5Size = sizeof header;
            header.bV5Width = width;
            header.bV5Height = -height;  // top row first
            header.bV5Planes = 1;
            header.bV5BitCount = 32;
            header.bV5Compression = BI_BITFIELDS;
            header.bV5RedMask = 0x00FF0000;
            header.bV5GreenMask = 0x0000FF00;
            header.bV5BlueMask = 0x000000FF;
            header.bV5AlphaMask = 0xFF000000;
            void* bits = nullptr;
            HDC dc = GetDC(nullptr);
            HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header),
                                             DIB_RGB_COLORS, &bits, nullptr, 0);
            ReleaseDC(nullptr, dc);
            if (!color) return;
            std::memcpy(bits, pixels.data(), pixels.size() * 4);
            HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
            ICONINFO info{TRUE, 0, 0, mask, color};
            icon = CreateIconIndirect(&info);
            DeleteObject(mask);
            DeleteObject(color);
            if (!icon) return;
            icons.emplace(pixels.data(), icon);
        }
    }
    SendMessageW(H(window), WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

bool RunMessagesUntil(const std::function<bool()>& done, std::uint32_t maxMs) {
    const ULONGLONG start = GetTickCount64();
    const bool unbounded = maxMs == 0xFFFFFFFFu;
    while (!done()) {
        DWORD wait = 10;
        if (!unbounded) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= maxMs) return false;
            wait = static_cast<DWORD>(std::min<ULONGLONG>(10, maxMs - spent));
        }
        MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));  // for the outer loop
                return done();
            }
            HWND top = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
            if (!top || !IsDialog(top) || !IsDialogMessageW(top, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            if (done()) return true;
        }
    }
    return true;
}

int ShowMessageBox(Window owner, const std::u16string& text, const std::u16string& caption,
               unsigned type) {
    return MessageBoxW(H(owner), W(text), W(caption), type);
}

namespace {

std::atomic<bool> g_itemDialogMissing{false};
std::atomic<FileDialogStyle> g_lastFileDialogStyle{FileDialogStyle::None};

// "desc|pattern|desc|pattern||" as (desc, pattern) pairs.
std::vector<std::pair<std::u16string, std::u16string>> FilterPairs(const std::u16string& filter) {
    std::vector<std::u16string> parts;
    std::u16string part;
    for (char16_t c : filter) {
        if (c != u'|') {
            part.push_back(c);
            continue;
        }
        if (part.empty()) break;  // the "||" that ends the list
        parts.push_back(std::move(part));
        part.clear();
    }
    if (!part.empty()) parts.push_back(std::move(part));
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) pairs.emplace_back(parts[i], parts[i + 1]);
    return pairs;
}

template <typename T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() {
        if (p_) p_->Release();
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    void** out() { return reinterpret_cast<void**>(&p_); }

private:
    T* p_ = nullptr;
};

// COM for this thread while the dialog runs: the item dialog wants a
// single-threaded apartment. Every successful CoInitializeEx, S_FALSE
// (already initialised so) included, is balanced by CoUninitialize.
class ComApartment {
public:
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    // False also when the thread is in the multi-threaded apartment
    // (RPC_E_CHANGED_MODE).
    bool Ready() const { return SUCCEEDED(result_); }

private:
    HRESULT result_;
};

enum class ItemOutcome { Chosen, NotChosen, Unavailable };

ItemOutcome ShowItemDialog(HWND owner, const std::u16string& filter, const std::u16string& initialFolder,
                           const std::u16string& defaultExt, const std::u16string& fileName,
                           std::uint32_t flags, std::u16string* path) {
    if (g_itemDialogMissing) return ItemOutcome::Unavailable;
    ComApartment com;
    if (!com.Ready()) return ItemOutcome::Unavailable;
    ComRef<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                dialog.out()))) {
        return ItemOutcome::Unavailable;
    }
    g_lastFileDialogStyle = FileDialogStyle::Item;

    // The dialog's own options stay (among them: the file must exist); the
    // path must be one the file functions can open. The item dialog has no
    // read-only box to hide.
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    options |= FOS_FORCEFILESYSTEM;
    if (flags & OFN_OVERWRITEPROMPT) options |= FOS_OVERWRITEPROMPT;
    dialog->SetOptions(options);

    const auto pairs = FilterPairs(filter);
    std::vector<COMDLG_FILTERSPEC> specs;
    for (const auto& [name, pattern] : pairs) specs.push_back({W(name), W(pattern)});
    if (!specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    if (!defaultExt.empty()) dialog->SetDefaultExtension(W(defaultExt));
    if (!fileName.empty()) dialog->SetFileName(W(fileName));
    if (!initialFolder.empty()) {
        // As the classic dialog does with its initial folder, the folder of
        // the program's last choice is shown first where the system keeps one.
        ComRef<IShellItem> folder;
        if (SUCCEEDED(SHCreateItemFromParsingName(W(initialFolder), nullptr, IID_IShellItem, folder.out()))) {
            dialog->SetDefaultFolder(folder.get());
        }
    }

    // Any ending but OK (cancelled, closed, withdrawn) chooses nothing.
    if (dialog->Show(owner) != S_OK) return ItemOutcome::NotChosen;
    ComRef<IShellItem> item;
    if (FAILED(dialog->GetResult(reinterpret_cast<IShellItem**>(item.out())))) return ItemOutcome::NotChosen;
    PWSTR name = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return ItemOutcome::NotChosen;
    *path = reinterpret_cast<const char16_t*>(name);
    CoTaskMemFree(name);
    return ItemOutcome::Chosen;
}

std::optional<std::u16string> ShowClassicDialog(HWND owner, const std::u16string& filter,
                                                const std::u16string& initialFolder,
                                                const std::u16string& defaultExt,
                                                const std::u16string& fileName, std::uint32_t flags) {
    g_lastFileDialogStyle = FileDialogStyle::Classic;
    // "desc|pattern|desc|pattern||" becomes the same with NULs.
    std::u16string filters = filter;
    for (char16_t& c : filters) {
        if (c == u'|') c = u'\0';
    }
    filters.push_back(u'\0');
    std::u16string path = fileName;
    path.resize(std::max<std::size_t>(path.size() + 1, 32768), u'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = W(filters);
    ofn.lpstrFile = reinterpret_cast<wchar_t*>(path.data());
    ofn.nMaxFile = static_cast<DWORD>(path.size());
    ofn.lpstrInitialDir = initialFolder.empty() ? nullptr : W(initialFolder);
    ofn.lpstrDefExt = defaultExt.empty() ? nullptr : W(defaultExt);
    ofn.Flags = flags | OFN_EXPLORER | OFN_ENABLESIZING;
    if (!GetOpenFileNameW(&ofn)) return std::nullopt;
    path.resize(std::char_traits<char16_t>::length(path.c_str()));
    return path;
}

}  // namespace

std::optional<std::u16string> OpenFileDialog(Window owner, const std::u16string& filter,
                                             const std::u16string& initialFolder,
                                             const std::u16string& defaultExt,
                                             const std::u16string& fileName,
                                             std::uint32_t flags) {
    std::u16string path;
    switch (ShowItemDialog(H(owner), filter, initialFolder, defaultExt, fileName, flags, &path)) {
        case ItemOutcome::Chosen:
            return path;
        case ItemOutcome::NotChosen:
            return std::nullopt;
        case ItemOutcome::Unavailable:
            break;
    }
    return ShowClassicDialog(H(owner), filter, initialFolder, defaultExt, fileName, flags);
}

void TreatItemDialogAsMissing(bool missing) { g_itemDialogMissing = missing; }

FileDialogStyle LastFileDialogStyle() { return g_lastFileDialogStyle; }

int CloseOwnedDialogs(Window owner) {
    struct Search {
        HWND owner;
        std::vector<HWND> found;
    } search{H(owner), {}};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            wchar_t name[16] = {};
            // #32770 is the class of the system's dialogs, message boxes and
            // the open-file dialog among them.
            if (GetWindow(window, GW_OWNER) == s->owner && GetClassNameW(window, name, 16) &&
                wcscmp(name, L"#32770") == 0) {
                s->found.push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    // The dialog manager turns a close into IDCANCEL, which an OK-only box
    // answers as OK.
    for (HWND window : search.found) PostMessageW(window, WM_CLOSE, 0, 0);
    return static_cast<int>(search.found.size());
}

void Click(Window button) { SendMessageW(H(button), BM_CLICK, 0, 0); }
void Close(Window window) { SendMessageW(H(window), WM_CLOSE, 0, 0); }
Window FocusedWindow() { return GetFocus(); }
void PressKey(unsigned virtualKey) {
    HWND focus = GetFocus();
    const bool system = !focus;
    HWND target = system ? GetActiveWindow() : focus;
    PostMessageW(target, system ? WM_SYSKEYDOWN : WM_KEYDOWN, virtualKey, 1);
    PostMessageW(target, system ? WM_SYSKEYUP : WM_KEYUP, virtualKey, 0xC0000001);
}

}  // namespace platform::win::gui
