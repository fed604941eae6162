// The claim on a Windows HID interface: a named mutex whose name is made
// from the interface path. Its existence is the claim. The first program to
// create it holds the claim as long as it keeps the handle; any later
// CreateMutexW of the same name, from this process or another, finds the
// object there (ERROR_ALREADY_EXISTS) and is refused. The mutex is never
// waited on, so it belongs to no thread and may be let go from any one (the
// update takes it on the window thread and ends it on its worker). The
// system closes a process's handles when it ends, and a named object
// vanishes with its last handle, so a crash never leaves the controller
// claimed.
//
// The name lives in the global namespace (Global\), not the session's: a
// user's update keeps running in a session that fast user switching has put
// in the background while another user's session reaches the same
// controller, and only the global namespace is shared between sessions.
// Creating a mutex there needs no privilege (only file mappings and
// symbolic links do). A name another user created is refused to us with
// ERROR_ACCESS_DENIED by its default security; it exists only while that
// user's program holds it, so that is a busy controller too.
#include "platform/hid/win/win_hid_backend.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/utf.h"

namespace platform::hid {
namespace {

constexpr char16_t kClaimPrefix[] = u"Global\\zentiq-update.controller.";

class MutexClaim final : public DeviceClaim {
public:
    explicit MutexClaim(HANDLE mutex) : mutex_(mutex) {}
    ~MutexClaim() override { CloseHandle(mutex_); }
    MutexClaim(const MutexClaim&) = delete;
    MutexClaim& operator=(const MutexClaim&) = delete;

private:
    const HANDLE mutex_;
};

}  // namespace

std::u16string WinHidBackend::ClaimName(const std::string& path) {
    // One interface, one name: Windows compares interface paths without
    // regard to case but hands them out in either, so the letters are folded
    // as the backend folds its paths (ASCII only). A name may hold no
    // backslash after its namespace, and the path begins with \\?\.
    std::string folded = path;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '\\') c = '/';
    }
    std::u16string name = kClaimPrefix;
    name += FromUtf8(folded);
    if (name.size() < MAX_PATH) return name;

    // A kernel object's name is limited to MAX_PATH characters: a longer
    // path is named by its 64-bit FNV-1a hash instead.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : folded) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::u16string(kClaimPrefix) + u"#" + FromUtf8(hex);
}

ClaimResult WinHidBackend::ClaimDevice(const std::string& path) {
    const std::u16string name = ClaimName(path);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()));
    if (!mutex) {
        return {nullptr, GetLastError() == ERROR_ACCESS_DENIED ? ClaimStatus::Busy
                                                               : ClaimStatus::Failed};
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return {nullptr, ClaimStatus::Busy};
    }
    return {std::make_unique<MutexClaim>(mutex), ClaimStatus::Held};
}

}  // namespace platform::hid
