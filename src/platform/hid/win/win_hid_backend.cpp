#include "platform/hid/win/win_hid_backend.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dbt.h>
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>  // mingw-w64's HID header has no C++ linkage block of its own
}

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "platform/utf.h"
#include "platform/win32/native.h"

namespace platform::hid {
namespace {

// A HID write completes as soon as the class driver has queued the report;
// one still pending after this long is taken as a device that is gone.
constexpr DWORD kWriteBoundMs = 2000;

std::wstring Wide(const std::string& utf8) {
    const std::u16string text = FromUtf8(utf8);
    return std::wstring(text.begin(), text.end());
}

std::string Utf8(const wchar_t* text) {
    const std::u16string wide(reinterpret_cast<const char16_t*>(text));
    return ToUtf8(wide);
}

// An interface path as the backend hands it out, from SetupAPI's list and
// from the watch alike. Windows compares these paths without regard to case
// and does not keep one case: SetupAPI lists "\\?\hid#vid_5a54&..." where the
// removal of the same interface names "\\?\HID#VID_5A54&...". One case for
// both lets a caller match an event to the interface it opened. Only ASCII
// letters are folded; the path opens the same in any case.
std::string InterfacePath(const wchar_t* name) {
    std::string path = Utf8(name);
    for (char& c : path) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return path;
}

GUID HidClass() {
    GUID guid;
    HidD_GetHidGuid(&guid);
    return guid;
}

}  // namespace

class WinHidBackend::OpenDevice {
public:
    OpenDevice(HANDLE file, Access access)
        : file(file),
          access(access),
          readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          writeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~OpenDevice() {
        CloseHandle(file);
        if (readEvent) CloseHandle(readEvent);
        if (writeEvent) CloseHandle(writeEvent);
    }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;

    const HANDLE file;
    const Access access;
    const HANDLE readEvent;
    const HANDLE writeEvent;
    std::mutex readMutex;   // one overlapped read at a time
    std::mutex writeMutex;  // one overlapped write at a time
};

WinHidBackend::WinHidBackend() = default;
WinHidBackend::~WinHidBackend() = default;

std::vector<InterfaceInfo> WinHidBackend::Enumerate() {
    std::vector<InterfaceInfo> found;
    GUID hid = HidClass();
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return found;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA entry{};
        entry.cbSize = sizeof entry;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &entry)) break;
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &entry, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &entry, detail, size, nullptr, nullptr)) continue;
        // No access asked: the attributes can be read even of a device that
        // another program holds, or that the system keeps for itself.
        HANDLE h = CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        const bool known = HidD_GetAttributes(h, &attributes);
        CloseHandle(h);
        if (!known) continue;
        found.push_back({InterfacePath(detail->DevicePath), attributes.VendorID, attributes.ProductID});
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

OpenResult WinHidBackend::Open(const std::string& path, Access access) {
    const DWORD rights = access == Access::Read    ? GENERIC_READ
                         : access == Access::Write ? GENERIC_WRITE
                                                   : GENERIC_READ | GENERIC_WRITE;
    HANDLE h = CreateFileW(Wide(path).c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            return {kInvalidHandle, OpenError::PermissionDenied};
        }
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return {kInvalidHandle, OpenError::NotFound};
        }
        return {kInvalidHandle, OpenError::Other};
    }
    auto device = std::make_shared<OpenDevice>(h, access);
    if (!device->readEvent || !device->writeEvent) return {kInvalidHandle, OpenError::Other};
    std::lock_guard lock(mutex_);
    const Handle handle = nextHandle_++;
    devices_.emplace(handle, std::move(device));
    return {handle, OpenError::None};
}

std::shared_ptr<WinHidBackend::OpenDevice> WinHidBackend::Find(Handle handle) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(handle);
    return it == devices_.end() ? nullptr : it->second;
}

void WinHidBackend::Close(Handle handle) {
    std::shared_ptr<OpenDevice> device;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(handle);
        if (it == devices_.end()) return;
        device = std::move(it->second);
        devices_.erase(it);
    }
    // A read on the other thread keeps the device until it returns.
}

bool WinHidBackend::Write(Handle handle, const std::uint8_t (&report)[kReportSize],
                          std::uint32_t /*timeoutMs*/) {
    std::shared_ptr<OpenDevice> device = Find(handle);
    if (!device || device->access == Access::Read) return false;
    std::lock_guard lock(device->writeMutex);
    OVERLAPPED ov{};
    ov.hEvent = device->writeEvent;
    ResetEvent(ov.hEvent);
    if (!WriteFile(device->file, report, kReportSize, nullptr, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(ov.hEvent, kWriteBoundMs) != WAIT_OBJECT_0) {
            CancelIoEx(device->file, &ov);
        }
    }
    DWORD written = 0;
    // Waits for the end of the write, cancelled or not: the OVERLAPPED lives
    // on this stack.
    if (!GetOverlappedResult(device->file, &ov, &written, TRUE)) return false;
    return written == kReportSize;
}

ReadStatus WinHidBackend::Read(Handle handle, std::uint8_t (&report)[kReportSize],
                               std::uint32_t timeoutMs) {
    std::shared_ptr<OpenDevice> device = Find(handle);
    if (!device || device->access == Access::Write) return ReadStatus::Error;
    std::lock_guard lock(device->readMutex);
    std::uint8_t buffer[kReportSize] = {};
    OVERLAPPED ov{};
    ov.hEvent = device->readEvent;
    ResetEvent(ov.hEvent);
    if (!ReadFile(device->file, buffer, kReportSize, nullptr, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return ReadStatus::Error;
        if (WaitForSingleObject(ov.hEvent, timeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(device->file, &ov);
        }
    }
    // The read has ended or is being cancelled; its end is awaited here, so
    // no late completion writes into a buffer that is gone or is taken for
    // the next read's report. A report that made it before the cancel counts.
    DWORD got = 0;
    if (!GetOverlappedResult(device->file, &ov, &got, TRUE)) {
        // Any other failure of an open handle is the device gone (Wine
        // reports an unplug during a read as access denied).
        return GetLastError() == ERROR_OPERATION_ABORTED ? ReadStatus::Timeout : ReadStatus::Error;
    }
    if (got == 0) return ReadStatus::Error;
    std::memset(report, 0, kReportSize);
    std::memcpy(report + 1, buffer + 1, std::min<std::size_t>(got, kReportSize) - 1);
    return ReadStatus::Report;
}

namespace {

using EventSink = std::function<void(DeviceEvent, const std::string& path)>;
constexpr char16_t kWatchClass[] = u"ZentiqHidWatch";

LRESULT CALLBACK WatchWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* sink = reinterpret_cast<EventSink*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_DEVICECHANGE && sink) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        const bool isInterface = header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE;
        if (wParam == DBT_DEVNODES_CHANGED) {
            (*sink)(DeviceEvent::Changed, std::string());
        } else if (isInterface && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
            const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
            (*sink)(wParam == DBT_DEVICEARRIVAL ? DeviceEvent::Arrival : DeviceEvent::Removal,
                    InterfacePath(iface->dbcc_name));
        }
        return TRUE;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The watch's thread owns a message-only window registered for the HID
// interface class; the destructor closes the window and joins the thread.
class WinWatch final : public Watch {
public:
    explicit WinWatch(EventSink sink) : sink_(std::move(sink)) {}
    ~WinWatch() override {
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

    bool Start() {
        std::promise<HWND> ready;
        std::future<HWND> made = ready.get_future();
        thread_ = std::thread([this, &ready] { Run(ready); });
        window_ = made.get();
        return window_ != nullptr;
    }

private:
    void Run(std::promise<HWND>& ready) {
        HWND hwnd = platform::win::CreateMessageWindow(kWatchClass, WatchWindowProc, &sink_);
        HDEVNOTIFY notify = nullptr;
        if (hwnd) {
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = HidClass();
            notify = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (!notify) {
                DestroyWindow(hwnd);
                hwnd = nullptr;
            }
        }
        ready.set_value(hwnd);
        if (!hwnd) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        UnregisterDeviceNotification(notify);
    }

    EventSink sink_;
    std::thread thread_;
    HWND window_ = nullptr;
};

}  // namespace

std::unique_ptr<Watch> WinHidBackend::StartWatch(EventSink onEvent) {
    auto watch = std::make_unique<WinWatch>(std::move(onEvent));
    if (!watch->Start()) return nullptr;
    return watch;
}

}  // namespace platform::hid
