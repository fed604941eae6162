// The claim on a Windows HID interface: a named mutex in the global
// namespace whose name comes from the interface path, one name for one
// interface whatever the case of its path. A second claim, in this process
// or another, is refused while the first lives, and granted after it.
#include <gtest/gtest.h>

#include <process.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/hid/win/win_hid_backend.h"
#include "platform/utf.h"

namespace {

using platform::hid::ClaimStatus;
using platform::hid::WinHidBackend;

constexpr char kProbeVariable[] = "ZENTIQ_CLAIM_PROBE";
constexpr int kProbeExit = 40;  // + the ClaimStatus the probe got

// This program started again as another process: with kProbeVariable set,
// it claims that path once and ends with what it got, before any test runs.
const bool kProbeRan = [] {
    const char* path = std::getenv(kProbeVariable);
    if (!path) return false;
    WinHidBackend hid;
    const auto result = hid.ClaimDevice(path);
    std::_Exit(kProbeExit + static_cast<int>(result.status));
}();

// What another process gets when it claims `path` now.
ClaimStatus AnotherProcessClaims(const std::string& path) {
    _putenv_s(kProbeVariable, path.c_str());
    const intptr_t code = _spawnl(_P_WAIT, _pgmptr, _pgmptr, "--gtest_list_tests", nullptr);
    _putenv_s(kProbeVariable, "");
    EXPECT_GE(code, kProbeExit) << "the probe did not run";
    return static_cast<ClaimStatus>(code - kProbeExit);
}

constexpr char kPath[] = R"(\\?\hid#vid_5a54&pid_3208#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";

TEST(WinClaim, NameIsTheFoldedPathInTheGlobalNamespace) {
    const std::u16string name = WinHidBackend::ClaimName(kPath);
    EXPECT_EQ(platform::ToUtf8(name),
              "Global\\zentiq-update.controller.//?/hid#vid_5a54&pid_3208#7&1a2b3c4d&0&0000#"
              "{4d1e55b2-f16f-11cf-88cb-001111000030}");
    // Windows hands the same path out in either case.
    EXPECT_EQ(WinHidBackend::ClaimName(R"(\\?\HID#VID_5A54&PID_3208#7&1A2B3C4D&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030})"),
              name);
    EXPECT_EQ(name.find(u'\\', 7), std::u16string::npos) << "a backslash after the namespace";

    // A path too long for an object's name is named by its hash: within
    // MAX_PATH, the same for either case, different for another path.
    const std::string longPath = std::string(kPath) + std::string(300, 'x');
    const std::u16string hashed = WinHidBackend::ClaimName(longPath);
    EXPECT_LT(hashed.size(), 260u);
    EXPECT_EQ(WinHidBackend::ClaimName(std::string(kPath) + std::string(300, 'X')), hashed);
    EXPECT_NE(WinHidBackend::ClaimName(longPath + "y"), hashed);
}

TEST(WinClaim, ASecondClaimIsRefusedInThisProcessAndAnotherUntilTheFirstEnds) {
    ASSERT_FALSE(kProbeRan);
    WinHidBackend hid;
    const std::string path = std::string(kPath) + "-refusal";
    auto first = hid.ClaimDevice(path);
    ASSERT_EQ(first.status, ClaimStatus::Held);
    ASSERT_NE(first.claim, nullptr);

    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto second = hid.ClaimDevice(upper);
    EXPECT_EQ(second.status, ClaimStatus::Busy);
    EXPECT_EQ(second.claim, nullptr);
    EXPECT_EQ(AnotherProcessClaims(path), ClaimStatus::Busy);
    EXPECT_EQ(hid.ClaimDevice(std::string(kPath) + "-another").status, ClaimStatus::Held)
        << "another interface is another claim";

    first.claim.reset();
    EXPECT_EQ(AnotherProcessClaims(path), ClaimStatus::Held);
    EXPECT_EQ(hid.ClaimDevice(path).status, ClaimStatus::Held) << "the other process's claim ended with it";
}

}  // namespace
