// CHid: the program's one door to the controller. Finds the first supported
// controller among the HID interfaces present, opens it and moves whole
// 65-byte reports: one write of an output report, one timed read of an input
// report. It gives no meaning to the bytes it carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cstring.h"
#include "platform/hid/hid_backend.h"
#include "platform/winapi.h"

// Product ids of the supported controllers.
inline constexpr WORD kProductApplication = 0x5750;
inline constexpr WORD kProductBoot = 0x3208;
inline constexpr WORD kVendorApplicationAlt = 0x0483;
// The maker's vendor id, fixed when the program is built.
WORD MakerVendorId();

// Is (vendor, product) one of the supported controllers?
bool IsSupportedController(WORD vendor, WORD product);

// How long one write of the window thread's probe (the information request,
// the version query) may wait for the system to take a report: the window
// handles nothing else meanwhile. The update's own writes keep the
// backend's longer bound (platform::hid::kWriteTimeoutMs), since a
// controller busy with an erase may hold off a report for a while.
inline constexpr DWORD kProbeWriteTimeoutMs = 2000;

extern BYTE g_OutReport[65];
extern BYTE g_InReport[64];
extern std::int32_t g_bBootDevice;  // 1: the controller found last is in boot mode

class CHid {
public:
    CHid();
    virtual ~CHid();
    CHid(const CHid&) = delete;
    CHid& operator=(const CHid&) = delete;

    BOOL FindDevice(HANDLE& handle);
    BOOL IsDevicePresent();
    BOOL OpenDevice();
    DWORD ReadHid(BYTE* destination, BYTE count);
    BOOL WriteHid(const BYTE* data, BYTE count);
    BOOL RegisterNotify();
    void SetTimeout(DWORD milliseconds);
    // The bound of each write from now on (platform::hid::kWriteTimeoutMs
    // until changed); a write not taken within it is the device's loss.
    void SetWriteTimeout(DWORD milliseconds) { m_writeTimeout = milliseconds; }
    DWORD WriteTimeout() const { return m_writeTimeout; }

    // True after a read or write on the open handles failed because the
    // device failed or went away, or the watch saw the open device removed;
    // OpenDevice clears it. The update engine ends an update by it instead
    // of polling a controller that is gone.
    //
    // The loss also closes both handles and lets go of the claim at once:
    // Windows finishes removing a surprise-removed device only when every
    // handle on it is closed, so a handle kept until the next OpenDevice
    // would keep a re-plugged controller from coming back. Reads and
    // writes after a loss fail at once, as they would on the dead handles.
    bool DeviceLost() const { return m_deviceLost.load(); }
    // Closes the handles and lets go of the claim when the device was lost
    // (nothing otherwise). The update's worker calls it as it ends.
    void CloseIfLost();

    // OpenDevice claims the controller first (platform/hid/claim.h) and
    // opens nothing when another update holds it. The claim lasts until
    // ReleaseClaim, the next OpenDevice or the end of the link; a failed
    // OpenDevice holds none.
    void ReleaseClaim() { m_claim.Release(); }
    bool HoldsClaim() const { return m_claim.Held(); }
    [[nodiscard]] platform::hid::ReleaseClaimAtExit ReleaseClaimAtScopeExit() {
        return platform::hid::ReleaseClaimAtExit(m_claim);
    }

    // Members in declaration order.
    HWND m_NotifyWindow = nullptr;
    std::int32_t m_DevicePresent = 0;
    HANDLE m_WriteHandle;
    HANDLE m_ReadHandle;
    CString m_DevicePath;
    DWORD m_ReadTimeout = 10;
    std::int32_t m_NotifyArmed = 0;
    HDEVNOTIFY m_NotifyHandle = nullptr;

private:
    void CloseDeviceHandles();
    void CloseHandlesLocked();  // m_ioMutex held
    BOOL OpenDeviceLocked(platform::hid::Backend* backend);
    DWORD ReadLocked(BYTE* destination, BYTE count);
    BOOL WriteLocked(const BYTE* data, BYTE count);
    // With m_ioMutex held: the handles closed, the claim let go.
    void CloseAfterLossLocked();
    // The watch saw `path` removed: the open device, if it is that one, is
    // lost. Runs on the watch's thread and never waits for a report that is
    // moving: the thread that moves it closes the handles when it is done.
    void NoteRemoval(const std::string& path);
    // Closes the handles of a device whose removal was seen, unless a report
    // is moving (its thread calls this again when it lets go of m_ioMutex).
    void CloseIfRemoved();
    // A supported controller whose node refuses the user: on a desktop every
    // new node is root's alone until udev grants the seat's user access a
    // few milliseconds later, so a refusal is worth a line only once it has
    // lasted. Node path -> when a probe first found it refused (ms).
    void NoteRefused(const platform::hid::InterfaceInfo& info);
    std::map<std::string, std::uint64_t> m_refusedSince;
    std::unique_ptr<platform::hid::Watch> m_watch;
    // Guards the two handles and the report buffers while a report moves, so
    // that a re-open on the window thread cannot close a handle under a read.
    mutable std::mutex m_ioMutex;
    std::atomic<bool> m_deviceLost{false};
    std::atomic<DWORD> m_writeTimeout{platform::hid::kWriteTimeoutMs};
    // Set by a removal of the open device until its handles are closed.
    std::atomic<bool> m_removalPending{false};
    // The path the handles are open on (empty when none), for the watch's
    // thread to compare with. Taken after m_ioMutex, never before it.
    std::mutex m_pathMutex;
    std::string m_openPath;
    platform::hid::ClaimHolder m_claim;
};

// Writes through `hid` are bounded by `milliseconds` while this lives, as
// before it after.
class ScopedWriteTimeout {
public:
    ScopedWriteTimeout(CHid& hid, DWORD milliseconds) : hid_(hid), previous_(hid.WriteTimeout()) {
        hid.SetWriteTimeout(milliseconds);
    }
    ~ScopedWriteTimeout() { hid_.SetWriteTimeout(previous_); }
    ScopedWriteTimeout(const ScopedWriteTimeout&) = delete;
    ScopedWriteTimeout& operator=(const ScopedWriteTimeout&) = delete;

private:
    CHid& hid_;
    DWORD previous_;
};
