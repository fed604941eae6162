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
#include <atomic>
#include <utility>
#include <vector>
#include <cstring>
#include <future>
#include <thread>

#include "platform/utf.h"
#include "platform/win32/native.h"

namespace platform::hid {
namespace {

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
std::string FoldCase(std::string path) {
    for (char& c : path) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return path;
}

std::string InterfacePath(const wchar_t* name) { return FoldCase(Utf8(name)); }

GUID HidClass() {
    GUID guid;
    HidD_GetHidGuid(&guid);
    return guid;
}

// The lengths of an interface's input and output reports, read through a
// handle without access rights; {0, 0} when the system does not say.
std::pair<std::uint16_t, std::uint16_t> ReportLengths(HANDLE h) {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(h, &preparsed)) return {0, 0};
    HIDP_CAPS caps{};
    const bool known = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(preparsed);
    if (!known) return {0, 0};
    return {caps.InputReportByteLength, caps.OutputReportByteLength};
}

// One direction's overlapped transfer: the OVERLAPPED, its event and the
// report's bytes. The system writes the outcome into the OVERLAPPED, and a
// read's report into the buffer, whenever the transfer ends, so they live on
// the heap, are reused only once the transfer has ended and, when a handle
// closes while its transfer has not, are parked instead of freed.
struct Transfer {
    Transfer() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Transfer() {
        if (event) CloseHandle(event);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool Ended() const { return !inFlight || HasOverlappedIoCompleted(&overlapped); }

    OVERLAPPED overlapped{};
    const HANDLE event;
    std::uint8_t buffer[kReportSize] = {};
    bool inFlight = false;  // started and its end not yet seen
};

// Transfers whose handle was closed before they ended. The memory is the
// system's until they end; each new one parked frees those that have. Never
// destroyed: at the process's end a transfer may still be in flight.
void Park(std::unique_ptr<Transfer> transfer) {
    static auto* mutex = new std::mutex;
    static auto* parked = new std::vector<std::unique_ptr<Transfer>>;
    std::lock_guard lock(*mutex);
    std::erase_if(*parked, [](const auto& t) { return t->Ended(); });
    parked->push_back(std::move(transfer));
}

enum class Outcome {
    Done,     // ended with success; `moved` bytes
    Expired,  // ran out of time and was cancelled
    Failed,   // could not start or ended with an error (the device failed or went away)
    Stuck,    // ran out of time and did not end when cancelled: still in flight
};

// Whether the transfer ends within `ms`. The wait is on the transfer's own
// event, which the system sets when the transfer ends; GetOverlappedResultEx
// waits the same way but came only with Windows 8, and importing it would
// keep the program from starting on Windows 7.
bool EndsWithin(const Transfer& t, DWORD ms) {
    return HasOverlappedIoCompleted(&t.overlapped) || WaitForSingleObject(t.event, ms) == WAIT_OBJECT_0;
}

// The outcome of a transfer that has ended.
Outcome Ended(HANDLE file, Transfer& t, DWORD& moved) {
    if (GetOverlappedResult(file, &t.overlapped, &moved, FALSE)) {
        t.inFlight = false;
        return Outcome::Done;
    }
    const DWORD error = GetLastError();
    // Still in flight after all: its memory stays untouched.
    if (error == ERROR_IO_INCOMPLETE) return Outcome::Stuck;
    t.inFlight = false;
    return error == ERROR_OPERATION_ABORTED ? Outcome::Expired : Outcome::Failed;
}

// Runs one read or write of the transfer's buffer on `file`, waiting at most
// timeoutMs for it and then at most the cancel bound for its cancel.
Outcome Run(HANDLE file, Transfer& t, bool read, DWORD timeoutMs, DWORD& moved,
            WinHidBackend::CancelTransfer cancel) {
    moved = 0;
    t.overlapped = OVERLAPPED{};
    t.overlapped.hEvent = t.event;
    ResetEvent(t.event);
    const BOOL started = read ? ReadFile(file, t.buffer, kReportSize, nullptr, &t.overlapped)
                              : WriteFile(file, t.buffer, kReportSize, nullptr, &t.overlapped);
    if (!started && GetLastError() != ERROR_IO_PENDING) return Outcome::Failed;
    t.inFlight = true;
    // Also a transfer that ended at once.
    if (EndsWithin(t, timeoutMs)) return Ended(file, t, moved);
    if (cancel) {
        cancel(file, &t.overlapped);
    } else {
        CancelIoEx(file, &t.overlapped);
    }
    // A transfer that ended before the cancel reached it ends as it would
    // have; one that does not end is left in flight.
    return EndsWithin(t, WinHidBackend::kCancelBoundMs) ? Ended(file, t, moved) : Outcome::Stuck;
}

}  // namespace

// The system handles open now, by interface path (lower case).
struct WinHidBackend::Registry {
    void Add(const std::string& path) {
        std::lock_guard lock(mutex);
        ++open[path];
    }
    void Remove(const std::string& path) {
        std::lock_guard lock(mutex);
        if (--open[path] == 0) open.erase(path);
    }
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::size_t> open;
};

class WinHidBackend::OpenDevice {
public:
    OpenDevice(HANDLE file, Access access, std::string path, std::shared_ptr<Registry> registry)
        : file(file),
          access(access),
          reader(std::make_unique<Transfer>()),
          writer(std::make_unique<Transfer>()),
          path_(std::move(path)),
          registry_(std::move(registry)) {
        registry_->Add(path_);
    }
    ~OpenDevice() {
        // Closing the handle ends what is still in flight on it; what has
        // not ended yet keeps its memory until it has.
        CloseHandle(file);
        for (auto* transfer : {&reader, &writer}) {
            if (!(*transfer)->Ended()) Park(std::move(*transfer));
        }
        registry_->Remove(path_);
    }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;

    bool Usable() const { return reader->event && writer->event; }

    const HANDLE file;
    const Access access;
    std::mutex readMutex;   // one overlapped read at a time
    std::mutex writeMutex;  // one overlapped write at a time
    std::unique_ptr<Transfer> reader;  // under readMutex
    std::unique_ptr<Transfer> writer;  // under writeMutex
    // A transfer would not end when cancelled: the handle is no use any more.
    std::atomic<bool> lost{false};

private:
    const std::string path_;
    const std::shared_ptr<Registry> registry_;
};

WinHidBackend::WinHidBackend(CancelTransfer cancel)
    : cancel_(cancel), registry_(std::make_shared<Registry>()) {}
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
        // No access asked: the attributes and capabilities can be read even
        // of a device that another program holds, or that the system keeps
        // for itself, and nothing can be sent to the device through it.
        HANDLE h = CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        const bool known = HidD_GetAttributes(h, &attributes);
        const auto [input, output] = known ? ReportLengths(h) : std::pair<std::uint16_t, std::uint16_t>{};
        CloseHandle(h);
        if (!known) continue;
        found.push_back({InterfacePath(detail->DevicePath), attributes.VendorID, attributes.ProductID,
                         input, output});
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
    auto device = std::make_shared<OpenDevice>(h, access, FoldCase(path), registry_);
    if (!device->Usable()) return {kInvalidHandle, OpenError::Other};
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

std::size_t WinHidBackend::OpenHandleCount(const std::string& path) const {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->open.find(FoldCase(path));
    return it == registry_->open.end() ? 0 : it->second;
}

std::size_t WinHidBackend::OpenHandleCount() const {
    std::lock_guard lock(registry_->mutex);
    std::size_t total = 0;
    for (const auto& [path, count] : registry_->open) total += count;
    return total;
}

bool WinHidBackend::Write(Handle handle, const std::uint8_t (&report)[kReportSize],
                          std::uint32_t timeoutMs) {
    std::shared_ptr<OpenDevice> device = Find(handle);
    if (!device || device->access == Access::Read) return false;
    std::lock_guard lock(device->writeMutex);
    if (device->lost) return false;
    Transfer& t = *device->writer;
    std::memcpy(t.buffer, report, kReportSize);
    DWORD written = 0;
    switch (Run(device->file, t, false, timeoutMs, written, cancel_)) {
        case Outcome::Done:
            return written == kReportSize;
        case Outcome::Stuck:
            device->lost = true;
            return false;
        case Outcome::Expired:
        case Outcome::Failed:
            break;
    }
    return false;
}

ReadStatus WinHidBackend::Read(Handle handle, std::uint8_t (&report)[kReportSize],
                               std::uint32_t timeoutMs) {
    std::shared_ptr<OpenDevice> device = Find(handle);
    if (!device || device->access == Access::Write) return ReadStatus::Error;
    std::lock_guard lock(device->readMutex);
    if (device->lost) return ReadStatus::Error;
    Transfer& t = *device->reader;
    DWORD got = 0;
    switch (Run(device->file, t, true, timeoutMs, got, cancel_)) {
        case Outcome::Done:
            break;  // a report that made it before the cancel counts
        case Outcome::Expired:
            return ReadStatus::Timeout;
        case Outcome::Stuck:
            device->lost = true;
            return ReadStatus::Error;
        case Outcome::Failed:
            // Any failure of an open handle is the device gone (Wine reports
            // an unplug during a read as access denied).
            return ReadStatus::Error;
    }
    if (got == 0) return ReadStatus::Error;
    std::memset(report, 0, kReportSize);
    std::memcpy(report + 1, t.buffer + 1, std::min<std::size_t>(got, kReportSize) - 1);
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
