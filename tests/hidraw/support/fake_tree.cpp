#include "hidraw/support/fake_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace hidraw_test {

FakeTree::FakeTree() {
    std::string pattern = (fs::temp_directory_path() / "hidraw-tree.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    // Others may pass through, so a test can tell a denied node from a
    // denied directory.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(sys() + "/class/hidraw");
    fs::create_directories(dev());
}

FakeTree::~FakeTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void FakeTree::AddUevent(const std::string& name, const std::string& text) const {
    fs::path dir = fs::path(sys()) / "class" / "hidraw" / name / "device";
    fs::create_directories(dir);
    std::ofstream(dir / "uevent") << text;
}

void FakeTree::AddInterface(const std::string& name, const std::string& hidId) const {
    AddUevent(name, "DRIVER=hid-generic\nHID_ID=" + hidId +
                        "\nHID_NAME=Test Pad\nHID_PHYS=usb-0000:00:14.0-1/input0\nHID_UNIQ=\n"
                        "MODALIAS=hid:b0003g0001v00005A54p00003208\n");
    MakeFifo("dev/" + name);
}

std::string FakeTree::MakeFifo(const std::string& relative) const {
    std::string path = root_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    if (::mkfifo(path.c_str(), 0666) != 0) {
        throw std::runtime_error("mkfifo failed: " + path);
    }
    return path;
}

}  // namespace hidraw_test
