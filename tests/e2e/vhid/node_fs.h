// Hidraw device nodes served from user space, for running the unmodified
// program on its real hidraw backend against an emulated controller.
//
// The kernel will not let a FUSE file be a character device, so each node
// is a regular file in one FUSE directory (mounted allow_other and
// default_permissions, so the kernel itself checks a user's access against
// the modes served here), and <devroot>/hidrawN is a symlink to it. Beside
// it the fake sysfs is laid out as the kernel lays out a uhid device:
//
//   <sys>/class/hidraw/hidrawN -> ../../devices/virtual/misc/uhid/<hid>/hidraw/hidrawN
//   <sys>/devices/virtual/misc/uhid/<hid>/uevent        HID_ID=0003:0000VVVV:0000PPPP ...
//   <sys>/devices/virtual/misc/uhid/<hid>/subsystem     -> ../../../../../bus/hid
//   <sys>/devices/virtual/misc/uhid/<hid>/hidraw/hidrawN/{uevent,dev,subsystem,device}
//
// A node keeps which processes opened it and wrote to it, so that a test can
// tell one program's reports from another's.
//
// where <hid> is 0003:VVVV:PPPP.NNNN with a sequence number that grows with
// every plug, as the kernel's does.
//
// What an open node does is hidraw's: each open file has its own queue of
// input reports (at most 64; later ones are dropped while it is full); a
// read takes one report of up to 64 bytes; it blocks, or fails with EAGAIN
// under O_NONBLOCK, while the queue is empty; poll reports POLLIN while a
// report waits. A write must be one 65-byte report with report id 0. After
// an unplug, open files still read what was queued, then reads fail with
// EIO, writes with ENODEV, and poll reports POLLERR | POLLHUP; the name is
// free again and the next plug takes the lowest free number. The ioctls for
// the device's ids, report descriptor and name answer as hidraw's do, and
// the HID parent's folder holds the same report_descriptor.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;
struct fuse_pollhandle;

namespace vhid {

using InputReport = std::array<std::uint8_t, 64>;
using OutputReport = std::array<std::uint8_t, 65>;

struct NodeAccess {
    unsigned uid = 0, gid = 0;
};

struct NodeFsConfig {
    std::string sysroot = "/sys";
    std::string devroot = "/dev";
    std::string fuseDir;  // an existing empty directory to mount on
    NodeAccess user;      // who gets access to a node once it is granted
    // How long after a node appears its user gets access, as udev's uaccess
    // rule grants it on a desktop: the node is root-only (0600) until then
    // and the grant shows as an attribute change of <devroot>/hidrawN.
    // Negative: the node is the user's from the moment it appears, and its
    // attributes never change.
    int accessDelayMs = 50;
};

class NodeFs {
  public:
    // Called on the file system's thread for every report written to a
    // node; false makes the write fail with EIO (the device refused it).
    using WriteHandler = std::function<bool(int node, const OutputReport&)>;

    NodeFs(NodeFsConfig config, WriteHandler onWrite);
    ~NodeFs();
    NodeFs(const NodeFs&) = delete;
    NodeFs& operator=(const NodeFs&) = delete;

    // Mounts and starts serving; false with a message on failure.
    bool Start(std::string& error);

    // A device appears: sysfs first, then the node, then <devroot>/hidrawN.
    // Returns the node's id; `name` receives "hidrawN".
    int Add(std::uint16_t vendor, std::uint16_t product, std::string& name);
    // The device goes: open files fail from now on, the names go.
    void Remove(int node);
    // An input report from the device to every file open on it.
    void Input(int node, const InputReport& report);

    // Tells the tree's layout, for the control channel: "hidrawN" or "".
    std::string NameOf(int node) const;

    // Who used a node, by process id: how many times each process opened it
    // and how many reports each one wrote to it (refused writes included).
    struct ProcessUse {
        std::map<int, int> opens, writes;
    };
    ProcessUse UseOf(int node) const;

  private:
    struct Node;
    struct OpenFile;
    struct Grant {
        std::chrono::steady_clock::time_point at;
        int node;
    };
    friend struct FuseOps;

    std::shared_ptr<Node> FindLocked(std::uint64_t ino) const;
    std::shared_ptr<Node> LiveByNameLocked(const std::string& name) const;
    void WakeLocked(OpenFile& file);
    void GrantAccess(int node);
    void GrantLoop();
    void MakeSysfs(const Node& node);
    void RemoveSysfs(const Node& node);

    const NodeFsConfig config_;
    const WriteHandler onWrite_;

    mutable std::recursive_mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Node>> nodes_;  // by inode, gone ones too
    std::map<std::uint64_t, std::shared_ptr<OpenFile>> files_;
    std::uint64_t nextIno_ = 2;
    std::uint64_t nextFile_ = 1;
    unsigned nextHidSequence_ = 1;

    fuse_session* session_ = nullptr;
    bool mounted_ = false;
    std::thread loop_;

    std::condition_variable_any grantWake_;
    std::vector<Grant> grants_;
    bool stopping_ = false;
    std::thread grantThread_;
};

}  // namespace vhid
