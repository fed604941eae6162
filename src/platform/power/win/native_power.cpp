#include "platform/power/win/power_system.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform::power {
namespace {

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

class Win32Power final : public PowerSystem {
public:
    // Power requests came with Windows 7: looked up at run time, so that
    // the program still starts where they are missing and goes on without
    // them there.
    Win32Power() {
        if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
            create_ = reinterpret_cast<CreateFn>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "PowerCreateRequest")));
            set_ = reinterpret_cast<RequestFn>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "PowerSetRequest")));
            clear_ = reinterpret_cast<RequestFn>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "PowerClearRequest")));
        }
    }

    void* CreateRequest(const std::u16string& why) override {
        if (!create_ || !set_ || !clear_) {
            SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
            return nullptr;
        }
        // The system copies the reason; the text need not outlive the call.
        std::u16string reason = why;
        REASON_CONTEXT context{};
        context.Version = POWER_REQUEST_CONTEXT_VERSION;
        context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
        context.Reason.SimpleReasonString = reinterpret_cast<LPWSTR>(reason.data());
        HANDLE request = create_(&context);
        // Failure is INVALID_HANDLE_VALUE, not a null handle.
        if (request == INVALID_HANDLE_VALUE || request == nullptr) return nullptr;
        return request;
    }

    bool SetSystemRequired(void* request) override {
        return set_(static_cast<HANDLE>(request), PowerRequestSystemRequired) != FALSE;
    }

    bool ClearSystemRequired(void* request) override {
        return clear_(static_cast<HANDLE>(request), PowerRequestSystemRequired) != FALSE;
    }

    void CloseRequest(void* request) override { CloseHandle(static_cast<HANDLE>(request)); }

    bool BlockShutdown(void* window, const std::u16string& why) override {
        return ShutdownBlockReasonCreate(static_cast<HWND>(window), W(why)) != FALSE;
    }

    bool UnblockShutdown(void* window) override {
        return ShutdownBlockReasonDestroy(static_cast<HWND>(window)) != FALSE;
    }

    std::uint32_t LastError() override { return GetLastError(); }

private:
    using CreateFn = HANDLE(WINAPI*)(PREASON_CONTEXT);
    using RequestFn = BOOL(WINAPI*)(HANDLE, POWER_REQUEST_TYPE);
    CreateFn create_ = nullptr;
    RequestFn set_ = nullptr;
    RequestFn clear_ = nullptr;
};

}  // namespace

PowerSystem& SystemPower() {
    static Win32Power power;
    return power;
}

}  // namespace platform::power
