// A throw-away sysfs/dev pair for the hidraw backend: uevent files under
// sys/class/hidraw and FIFOs (or symlinks to them) under dev, so the backend
// runs its real system calls on real descriptors.
#pragma once

#include <string>

namespace hidraw_test {

class FakeTree {
public:
    FakeTree();
    ~FakeTree();
    FakeTree(const FakeTree&) = delete;
    FakeTree& operator=(const FakeTree&) = delete;

    const std::string& root() const { return root_; }
    std::string sys() const { return root_ + "/sys"; }
    std::string dev() const { return root_ + "/dev"; }
    std::string Node(const std::string& name) const { return dev() + "/" + name; }

    // sys/class/hidraw/<name>/device/uevent with exactly this text.
    void AddUevent(const std::string& name, const std::string& text) const;
    // The uevent the kernel writes for a USB HID interface, and a FIFO node.
    void AddInterface(const std::string& name, const std::string& hidId) const;
    // A FIFO at dev/<name> (or anywhere below the root with a relative path).
    std::string MakeFifo(const std::string& relative) const;

private:
    std::string root_;
};

}  // namespace hidraw_test
