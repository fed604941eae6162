// The sysfs uevent text of the hidraw enumeration: the real hidraw backend
// lists a fake tree (one hidraw node whose device's uevent file holds the
// input) as it lists /sys and /dev.
//
// Property: the interface is listed exactly when the first HID_ID line is
// bus:vendor:product with 1 to 8 hex digits each and vendor and product fit
// 16 bits, and then with exactly those ids and the node's path.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/hid/hidraw/hidraw_backend.h"
#include "support/rig.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
    Tree() {
        root = fs::temp_directory_path() / ("zentiq-fuzz-uevent-" + std::to_string(::getpid()));
        fs::create_directories(root / "sys/class/hidraw/hidraw0/device");
        fs::create_directories(root / "dev");
        std::ofstream(root / "dev/hidraw0").put('\n');
        uevent = root / "sys/class/hidraw/hidraw0/device/uevent";
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    fs::path uevent;
};

std::optional<std::uint32_t> Hex(std::string_view s) {
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// The ids the text gives, read the plain way.
std::optional<std::pair<std::uint16_t, std::uint16_t>> Expected(std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (line.starts_with("HID_ID=")) {
            const std::string_view value = line.substr(7);
            const std::size_t a = value.find(':');
            if (a == std::string_view::npos) return std::nullopt;
            const std::size_t b = value.find(':', a + 1);
            if (b == std::string_view::npos) return std::nullopt;
            const auto bus = Hex(value.substr(0, a));
            const auto vendor = Hex(value.substr(a + 1, b - a - 1));
            const auto product = Hex(value.substr(b + 1));
            if (!bus || !vendor || !product || *vendor > 0xFFFF || *product > 0xFFFF) return std::nullopt;
            return std::pair{static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*product)};
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree;
    {
        std::ofstream out(tree.uevent, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fuzz::Fail("cannot write the uevent file");
    }
    platform::hid::HidrawBackend hidraw((tree.root / "sys").string(), (tree.root / "dev").string());
    const auto found = hidraw.Enumerate();
    const auto expected = Expected({reinterpret_cast<const char*>(data), size});

    if (!expected) {
        FUZZ_CHECK(found.empty(), "an interface listed from a uevent without a well-formed HID_ID");
        return 0;
    }
    FUZZ_CHECK(found.size() == 1, "the interface with a well-formed HID_ID is not listed");
    FUZZ_CHECK(found[0].path == (tree.root / "dev/hidraw0").string(), "the interface has another path");
    FUZZ_CHECK(found[0].vendorId == expected->first && found[0].productId == expected->second,
               "the interface has other ids than its HID_ID");
    return 0;
}
