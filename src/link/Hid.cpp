#include "link/Hid.h"

#include <algorithm>
#include <cstring>

#include "platform/debug.h"
#include "platform/gui/window_thread.h"
#include "platform/timesource.h"
#include "zentiq_config.h"

BYTE g_OutReport[65] = {};
BYTE g_InReport[64] = {};
std::int32_t g_bBootDevice = 0;

WORD MakerVendorId() { return zentiq_config::kVendorId; }

bool IsSupportedController(WORD vendor, WORD product) {
    if (vendor == kVendorApplicationAlt) return product == kProductApplication;
    if (vendor == MakerVendorId()) return product == kProductApplication || product == kProductBoot;
    return false;
}

namespace {

using platform::hid::Backend;
using platform::hid::kInvalidHandle;

HANDLE ToHandle(platform::hid::Handle h) { return reinterpret_cast<HANDLE>(h); }
platform::hid::Handle FromHandle(HANDLE h) { return reinterpret_cast<platform::hid::Handle>(h); }

void CloseIfValid(Backend* backend, HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE && backend) backend->Close(FromHandle(handle));
    handle = INVALID_HANDLE_VALUE;
}

WPARAM DeviceChangeCode(platform::hid::DeviceEvent event) {
    switch (event) {
        case platform::hid::DeviceEvent::Arrival: return DBT_DEVICEARRIVAL;
        case platform::hid::DeviceEvent::Removal: return DBT_DEVICEREMOVECOMPLETE;
        case platform::hid::DeviceEvent::Changed: break;
    }
    return DBT_DEVNODES_CHANGED;
}

// Interface paths name the same interface whatever their letter case
// (Windows compares device interface paths without case; hidraw node names
// never differ by case alone).
bool SamePath(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// How long a supported controller's node may refuse the user before a probe
// says so: udev's grant normally comes within milliseconds of the node.
constexpr std::uint64_t kAccessGraceMs = 1000;

}  // namespace

CHid::CHid() : m_WriteHandle(INVALID_HANDLE_VALUE), m_ReadHandle(INVALID_HANDLE_VALUE) {}

CHid::~CHid() {
    // The watch goes first: once it is destroyed no event can reach a window
    // through this object.
    m_watch.reset();
    m_NotifyHandle = nullptr;
    CloseDeviceHandles();
    m_DevicePath.Empty();
}

void CHid::CloseDeviceHandles() {
    std::lock_guard lock(m_ioMutex);
    CloseHandlesLocked();
}

void CHid::CloseHandlesLocked() {
    Backend* backend = platform::hid::CurrentBackend();
    CloseIfValid(backend, m_WriteHandle);
    CloseIfValid(backend, m_ReadHandle);
    std::lock_guard pathLock(m_pathMutex);
    m_openPath.clear();
    m_removalPending = false;
}

void CHid::CloseAfterLossLocked() {
    CloseHandlesLocked();
    // A claim on a node that is gone keeps nobody out; on Linux it is one
    // more descriptor of the departed node.
    m_claim.Release();
}

void CHid::CloseIfLost() {
    std::lock_guard lock(m_ioMutex);
    if (m_deviceLost || m_removalPending) CloseAfterLossLocked();
}

void CHid::NoteRemoval(const std::string& path) {
    {
        std::lock_guard pathLock(m_pathMutex);
        if (m_openPath.empty() || !SamePath(m_openPath, path)) return;
        m_deviceLost = true;
        m_removalPending = true;
    }
    CloseIfRemoved();
}

void CHid::CloseIfRemoved() {
    // Whoever holds m_ioMutex when the removal is noted calls this after
    // letting go of it, so one of the two always closes the handles.
    while (m_removalPending) {
        std::unique_lock lock(m_ioMutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        if (m_removalPending) CloseAfterLossLocked();
    }
}

BOOL CHid::FindDevice(HANDLE& handle) {
    handle = INVALID_HANDLE_VALUE;
    Backend* backend = platform::hid::CurrentBackend();
    if (!backend) return FALSE;

    const auto interfaces = backend->Enumerate();
    // A node that went away starts afresh if its name comes back.
    std::erase_if(m_refusedSince, [&](const auto& entry) {
        return std::none_of(interfaces.begin(), interfaces.end(),
                            [&](const auto& info) { return info.path == entry.first; });
    });
    for (const auto& info : interfaces) {
        // The ids come with the list (Linux: the node's sysfs uevent;
        // Windows: a handle without access), so other people's devices
        // (keyboards, security keys, other controllers) are never opened.
        if (!IsSupportedController(info.vendorId, info.productId)) continue;
        // Where the system tells the report lengths without opening the
        // interface (Windows lists each of a device's top-level collections
        // as an interface of the same ids), one whose reports are not 65
        // bytes both ways cannot carry the protocol's frames.
        const auto fits = [](std::uint16_t length) {
            return length == 0 || length == platform::hid::kReportSize;
        };
        if (!fits(info.inputReportLength) || !fits(info.outputReportLength)) {
            platform::DebugPrintf(u"skipping %s (%04x:%04x): reports of %d and %d bytes, not %d\n",
                                  CString::FromUtf8(info.path), info.vendorId, info.productId,
                                  static_cast<int>(info.inputReportLength),
                                  static_cast<int>(info.outputReportLength),
                                  static_cast<int>(platform::hid::kReportSize));
            continue;
        }
        const auto opened = backend->Open(info.path, platform::hid::Access::ReadWrite);
        if (opened.handle == kInvalidHandle) {
            // A supported controller that the user may not open is worth a
            // line: otherwise it just looks absent.
            if (opened.error == platform::hid::OpenError::PermissionDenied) NoteRefused(info);
            continue;
        }
        m_refusedSince.erase(info.path);
        handle = ToHandle(opened.handle);
        m_DevicePath = CString::FromUtf8(info.path);
        platform::DebugPrintf(u"m_DevicePath:%s\n", m_DevicePath);
        g_bBootDevice = (info.vendorId == MakerVendorId() && info.productId == kProductBoot) ? 1 : 0;
        return TRUE;
    }
    return FALSE;
}

void CHid::NoteRefused(const platform::hid::InterfaceInfo& info) {
    const std::uint64_t now = platform::Time().NowMs();
    const auto [it, first] = m_refusedSince.try_emplace(info.path, now);
    if (first || now - it->second < kAccessGraceMs) return;
    platform::DebugPrintf(u"cannot open %s (%04x:%04x): permission denied\n",
                          CString::FromUtf8(info.path), info.vendorId, info.productId);
}

BOOL CHid::IsDevicePresent() {
    CloseIfRemoved();
    HANDLE handle = INVALID_HANDLE_VALUE;
    const BOOL found = FindDevice(handle);
    if (!m_NotifyArmed) {
        RegisterNotify();
        m_NotifyArmed = 1;
    }
    if (found) {
        m_DevicePresent = 1;
        CloseIfValid(platform::hid::CurrentBackend(), handle);
        return TRUE;
    }
    m_DevicePresent = 0;
    return FALSE;
}

BOOL CHid::OpenDevice() {
    Backend* backend = platform::hid::CurrentBackend();
    BOOL opened = FALSE;
    {
        std::lock_guard lock(m_ioMutex);
        opened = OpenDeviceLocked(backend);
    }
    // A removal noted while the handles were being opened.
    CloseIfRemoved();
    if (!opened) return FALSE;
    SetTimeout(200);
    return TRUE;
}

BOOL CHid::OpenDeviceLocked(Backend* backend) {
    // Every arrival and every press of the button opens again; the pair
    // of an earlier open would otherwise leak one pair per call.
    CloseIfValid(backend, m_WriteHandle);
    CloseIfValid(backend, m_ReadHandle);
    m_deviceLost = false;
    const std::string path = m_DevicePath.ToUtf8();
    {
        // From here a removal of this path closes what is opened below.
        std::lock_guard pathLock(m_pathMutex);
        m_removalPending = false;
        m_openPath = path;
    }
    if (!m_claim.Take(backend, path)) return FALSE;  // nothing for a controller in use

    const auto writer = backend->Open(path, platform::hid::Access::Write);
    if (writer.handle == kInvalidHandle) {
        m_claim.Release();
        return FALSE;
    }
    m_WriteHandle = ToHandle(writer.handle);

    const auto reader = backend->Open(path, platform::hid::Access::Read);
    if (reader.handle == kInvalidHandle) {
        m_claim.Release();
        return FALSE;
    }
    m_ReadHandle = ToHandle(reader.handle);
    return TRUE;
}

DWORD CHid::ReadHid(BYTE* destination, BYTE count) {
    DWORD result;
    {
        std::lock_guard lock(m_ioMutex);
        result = ReadLocked(destination, count);
    }
    CloseIfRemoved();
    return result;
}

DWORD CHid::ReadLocked(BYTE* destination, BYTE count) {
    if (m_removalPending) CloseAfterLossLocked();
    // A device lost fails every read at once, as its dead handle would.
    if (m_ReadHandle == INVALID_HANDLE_VALUE) return m_deviceLost ? WAIT_FAILED : WAIT_ABANDONED;
    Backend* backend = platform::hid::CurrentBackend();
    if (!backend) return WAIT_FAILED;

    platform::hid::Report report = {};
    switch (backend->Read(FromHandle(m_ReadHandle), report, m_ReadTimeout)) {
        case platform::hid::ReadStatus::Report: {
            // A report holds 64 data bytes; a larger count would read past it.
            const std::size_t n = count > 64 ? 64 : count;
            if (n != 0 && destination) std::memcpy(destination, report + 1, n);
            return WAIT_OBJECT_0;
        }
        case platform::hid::ReadStatus::Timeout:
            return WAIT_TIMEOUT;
        case platform::hid::ReadStatus::Error:
            break;
    }
    m_deviceLost = true;
    CloseAfterLossLocked();
    return WAIT_FAILED;
}

BOOL CHid::WriteHid(const BYTE* data, BYTE count) {
    // 64 data bytes fit behind the report id; more would run past the report.
    if (count > 64) {
        platform::DebugPrintf(u"WriteHid: %d bytes do not fit in one report\n", count);
        return FALSE;
    }
    BOOL result;
    {
        std::lock_guard lock(m_ioMutex);
        result = WriteLocked(data, count);
    }
    CloseIfRemoved();
    return result;
}

BOOL CHid::WriteLocked(const BYTE* data, BYTE count) {
    if (m_removalPending) CloseAfterLossLocked();
    g_OutReport[0] = 0;
    if (count != 0 && data) std::memcpy(g_OutReport + 1, data, count);
    if (m_WriteHandle == INVALID_HANDLE_VALUE) return FALSE;
    Backend* backend = platform::hid::CurrentBackend();
    if (!backend) return FALSE;
    if (backend->Write(FromHandle(m_WriteHandle), g_OutReport, m_writeTimeout)) return TRUE;
    // A report the system would not take, in time or at all: the device is
    // as good as gone.
    m_deviceLost = true;
    CloseAfterLossLocked();
    return FALSE;
}

BOOL CHid::RegisterNotify() {
    Backend* backend = platform::hid::CurrentBackend();
    if (!backend) return FALSE;
    const HWND window = m_NotifyWindow;
    // The watch is destroyed before the rest of this object, so the
    // callback may use it.
    m_watch = backend->StartWatch([this, window](platform::hid::DeviceEvent event,
                                                 const std::string& path) {
        // Before the window hears of it: its probe then finds the handles
        // of a removed device already closed.
        if (event == platform::hid::DeviceEvent::Removal) NoteRemoval(path);
        platform::gui::PostWindowMessage(window, WM_DEVICECHANGE, DeviceChangeCode(event), 0);
    });
    m_NotifyHandle = m_watch.get();
    return m_watch != nullptr;
}

void CHid::SetTimeout(DWORD milliseconds) { m_ReadTimeout = milliseconds; }
