#include "node_fs.h"

#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

namespace vhid {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kQueueLimit = 64;  // reports an open file keeps, as hidraw does
constexpr unsigned kHidrawMajor = 240;
constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;

// One vendor-defined collection with a 64-byte input and a 64-byte output
// report, no report ids: what the controller's interface declares.
constexpr std::uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x75, 0x08, 0x95, 0x40, 0x81, 0x02,  // input: 64 bytes
    0x09, 0x03, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x75, 0x08, 0x95, 0x40, 0x91, 0x02,  // output: 64 bytes
    0xC0,                                // end collection
};
constexpr char kHidName[] = "Virtual controller";

// The process a request came from. FUSE names the thread that made the
// call; its process is the thread group /proc tells of (the caller waits in
// the call meanwhile, so the thread is there to be asked about).
int ProcessOf(fuse_req_t req) {
    const pid_t thread = fuse_req_ctx(req)->pid;
    std::ifstream status("/proc/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Tgid:", 0) == 0) return std::atoi(line.c_str() + 5);
    }
    return thread;
}

std::string Hex(unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", width, value);
    return text;
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

struct NodeFs::Node {
    fuse_ino_t ino;
    unsigned number;      // N of hidrawN
    std::string hidName;  // 0003:VVVV:PPPP.NNNN
    std::uint16_t vendor, product;
    bool live = true;
    unsigned uid = 0, gid = 0;
    mode_t mode = 0600;
    ProcessUse use;
    std::string Name() const { return "hidraw" + std::to_string(number); }
};

struct NodeFs::OpenFile {
    std::shared_ptr<Node> node;
    int flags;
    std::deque<InputReport> queue;
    struct WaitingRead {
        fuse_req_t req;
        size_t size;  // what the read asked for: a report is cut to it, as hidraw does
    };
    std::deque<WaitingRead> waitingReads;  // blocking reads held until a report or an unplug
    fuse_pollhandle* poll = nullptr;
};

// The FUSE low-level callbacks; each finds the NodeFs in the request.
struct FuseOps {
    static NodeFs& Self(fuse_req_t req) { return *static_cast<NodeFs*>(fuse_req_userdata(req)); }

    // The open file a request is for, under the caller's lock; nullptr after
    // answering EBADF when it is not (or no longer) open.
    static NodeFs::OpenFile* FileOf(NodeFs& self, fuse_req_t req, const fuse_file_info* fi) {
        auto it = self.files_.find(fi->fh);
        if (it == self.files_.end()) {
            fuse_reply_err(req, EBADF);
            return nullptr;
        }
        return it->second.get();
    }

    static struct stat AttrOf(const NodeFs::Node* node) {
        struct stat st {};
        if (!node) {
            st.st_ino = kRootIno;
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
            return st;
        }
        st.st_ino = node->ino;
        st.st_mode = S_IFREG | node->mode;
        st.st_nlink = node->live ? 1 : 0;
        st.st_uid = node->uid;
        st.st_gid = node->gid;
        return st;
    }

    static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        NodeFs& self = Self(req);
        std::lock_guard lock(self.mutex_);
        auto node = parent == kRootIno ? self.LiveByNameLocked(name) : nullptr;
        if (!node) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_entry_param entry{};
        entry.ino = node->ino;
        entry.generation = 1;
        entry.attr = AttrOf(node.get());
        entry.attr_timeout = 0;   // access changes must be seen at once
        entry.entry_timeout = 0;  // and so must a name that went
        fuse_reply_entry(req, &entry);
    }

    static void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        NodeFs& self = Self(req);
        std::lock_guard lock(self.mutex_);
        if (ino == kRootIno) {
            struct stat st = AttrOf(nullptr);
            fuse_reply_attr(req, &st, 0);
            return;
        }
        auto node = self.FindLocked(ino);
        if (!node) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        struct stat st = AttrOf(node.get());
        fuse_reply_attr(req, &st, 0);
    }

    static void Setattr(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) {
        fuse_reply_err(req, EPERM);  // access is the daemon's to give
    }

    static void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
        NodeFs& self = Self(req);
        if (ino != kRootIno) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        std::vector<std::pair<std::string, struct stat>> entries;
        {
            std::lock_guard lock(self.mutex_);
            entries.push_back({".", AttrOf(nullptr)});
            entries.push_back({"..", AttrOf(nullptr)});
            for (const auto& [n, node] : self.nodes_) {
                if (node->live) entries.push_back({node->Name(), AttrOf(node.get())});
            }
        }
        std::vector<char> buffer(size);
        std::size_t used = 0;
        for (std::size_t i = static_cast<std::size_t>(off); i < entries.size(); ++i) {
            std::size_t need =
                fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].first.c_str(),
                                  &entries[i].second, static_cast<off_t>(i + 1));
            if (need > size - used) break;
            used += need;
        }
        fuse_reply_buf(req, buffer.data(), used);
    }

    static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        NodeFs& self = Self(req);
        std::lock_guard lock(self.mutex_);
        auto node = self.FindLocked(ino);
        if (!node || !node->live) {
            fuse_reply_err(req, ENODEV);
            return;
        }
        ++node->use.opens[ProcessOf(req)];
        auto file = std::make_shared<NodeFs::OpenFile>();
        file->node = node;
        file->flags = fi->flags;
        const std::uint64_t fh = self.nextFile_++;
        self.files_.emplace(fh, std::move(file));
        fi->fh = fh;
        fi->direct_io = 1;  // one report per read and per write, never cached
        fi->nonseekable = 1;
        fuse_reply_open(req, fi);
    }

    static void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        NodeFs& self = Self(req);
        std::lock_guard lock(self.mutex_);
        auto it = self.files_.find(fi->fh);
        if (it != self.files_.end()) {
            if (it->second->poll) fuse_pollhandle_destroy(it->second->poll);
            for (const auto& waiting : it->second->waitingReads) fuse_reply_err(waiting.req, EBADF);
            self.files_.erase(it);
        }
        fuse_reply_err(req, 0);
    }

    static void Interrupted(fuse_req_t req, void* data) {
        NodeFs& self = *static_cast<NodeFs*>(data);
        std::lock_guard lock(self.mutex_);
        for (auto& [fh, file] : self.files_) {
            auto& waiting = file->waitingReads;
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (it->req == req) {
                    waiting.erase(it);
                    fuse_reply_err(req, EINTR);
                    return;
                }
            }
        }
    }

    static void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
        NodeFs& self = Self(req);
        std::lock_guard lock(self.mutex_);
        NodeFs::OpenFile* open = FileOf(self, req, fi);
        if (!open) return;
        NodeFs::OpenFile& file = *open;
        if (!file.queue.empty()) {
            InputReport report = file.queue.front();
            file.queue.pop_front();
            fuse_reply_buf(req, reinterpret_cast<const char*>(report.data()),
                           std::min(size, report.size()));
            return;
        }
        if (!file.node->live) {
            fuse_reply_err(req, EIO);
            return;
        }
        // The flags of this read, not of the open: fcntl may have changed them.
        if (fi->flags & O_NONBLOCK) {
            fuse_reply_err(req, EAGAIN);
            return;
        }
        file.waitingReads.push_back({req, size});
        // Runs at once (under this recursive lock) if a signal came already.
        fuse_req_interrupt_func(req, &FuseOps::Interrupted, &self);
    }

    static void Write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t,
                      fuse_file_info* fi) {
        NodeFs& self = Self(req);
        int node;
        {
            std::lock_guard lock(self.mutex_);
            const NodeFs::OpenFile* file = FileOf(self, req, fi);
            if (!file) return;
            if (!file->node->live) {
                fuse_reply_err(req, ENODEV);
                return;
            }
            node = static_cast<int>(file->node->ino);
            ++file->node->use.writes[ProcessOf(req)];
        }
        // The controller takes whole unnumbered reports only; anything else
        // would reach it as a malformed transfer.
        if (size != OutputReport().size() || buf[0] != 0) {
            std::fprintf(stderr, "vhid: refused a write of %zu bytes (report id %d)\n", size,
                         size ? buf[0] : -1);
            fuse_reply_err(req, EINVAL);
            return;
        }
        OutputReport report;
        std::memcpy(report.data(), buf, report.size());
        // Outside the lock: the device may answer or go away meanwhile.
        if (!self.onWrite_(node, report)) {
            fuse_reply_err(req, EIO);
            return;
        }
        fuse_reply_write(req, size);
    }

    // The hidraw ioctls a HID stack asks first: the device's ids, its report
    // descriptor and its name. FUSE hands them over as restricted ioctls,
    // sized by their command numbers.
    static void Ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
                      unsigned, const void*, size_t, size_t outSize) {
        NodeFs& self = Self(req);
        std::lock_guard lock(self.mutex_);
        const NodeFs::OpenFile* file = FileOf(self, req, fi);
        if (!file) return;
        const NodeFs::Node& node = *file->node;
        if (!node.live) {
            fuse_reply_err(req, ENODEV);
            return;
        }
        auto reply = [&](const void* data, std::size_t size) {
            fuse_reply_ioctl(req, 0, data, std::min(size, outSize));
        };
        if (cmd == HIDIOCGRDESCSIZE) {
            const int size = sizeof kReportDescriptor;
            reply(&size, sizeof size);
        } else if (cmd == HIDIOCGRDESC) {
            hidraw_report_descriptor descriptor{};
            descriptor.size = sizeof kReportDescriptor;
            std::memcpy(descriptor.value, kReportDescriptor, sizeof kReportDescriptor);
            reply(&descriptor, sizeof descriptor);
        } else if (cmd == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            info.bustype = 3;  // BUS_USB
            info.vendor = static_cast<__s16>(node.vendor);
            info.product = static_cast<__s16>(node.product);
            reply(&info, sizeof info);
        } else if (_IOC_TYPE(cmd) == 'H' && _IOC_NR(cmd) == _IOC_NR(HIDIOCGRAWNAME(0))) {
            reply(kHidName, sizeof kHidName);
        } else {
            fuse_reply_err(req, ENOTTY);
        }
    }

    static void Poll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
        NodeFs& self = Self(req);
        std::lock_guard lock(self.mutex_);
        NodeFs::OpenFile* open = FileOf(self, req, fi);
        if (!open) {
            if (ph) fuse_pollhandle_destroy(ph);
            return;
        }
        NodeFs::OpenFile& file = *open;
        if (ph) {
            if (file.poll) fuse_pollhandle_destroy(file.poll);
            file.poll = ph;
        }
        unsigned events = POLLOUT | POLLWRNORM;
        if (!file.queue.empty()) events |= POLLIN | POLLRDNORM;
        if (!file.node->live) events |= POLLERR | POLLHUP;
        fuse_reply_poll(req, events);
    }
};

NodeFs::NodeFs(NodeFsConfig config, WriteHandler onWrite)
    : config_(std::move(config)), onWrite_(std::move(onWrite)) {}

NodeFs::~NodeFs() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        grantWake_.notify_all();
    }
    if (grantThread_.joinable()) grantThread_.join();
    std::vector<std::shared_ptr<Node>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [ino, node] : nodes_) {
            if (node->live) live.push_back(node);
        }
    }
    for (const auto& node : live) Remove(static_cast<int>(node->ino));
    if (session_) {
        fuse_session_exit(session_);
        if (mounted_) fuse_session_unmount(session_);  // ends the loop's read
        if (loop_.joinable()) loop_.join();
        fuse_session_destroy(session_);
    }
}

bool NodeFs::Start(std::string& error) {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.lookup = FuseOps::Lookup;
        o.getattr = FuseOps::Getattr;
        o.setattr = FuseOps::Setattr;
        o.readdir = FuseOps::Readdir;
        o.open = FuseOps::Open;
        o.release = FuseOps::Release;
        o.read = FuseOps::Read;
        o.write = FuseOps::Write;
        o.poll = FuseOps::Poll;
        o.ioctl = FuseOps::Ioctl;
        return o;
    }();
    // allow_other: the unprivileged user may look in at all; default_permissions:
    // the kernel checks that user against the node's owner and mode.
    const char* argv[] = {"vhid", "-o", "allow_other,default_permissions,fsname=vhid,subtype=vhid"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session_ = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (!session_) {
        error = "fuse_session_new failed";
        return false;
    }
    if (fuse_session_mount(session_, config_.fuseDir.c_str()) != 0) {
        error = "cannot mount FUSE on " + config_.fuseDir + " (is /dev/fuse there?)";
        return false;
    }
    mounted_ = true;
    loop_ = std::thread([this] { fuse_session_loop(session_); });
    grantThread_ = std::thread([this] { GrantLoop(); });
    return true;
}

std::shared_ptr<NodeFs::Node> NodeFs::FindLocked(std::uint64_t ino) const {
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<NodeFs::Node> NodeFs::LiveByNameLocked(const std::string& name) const {
    for (const auto& [ino, node] : nodes_) {
        if (node->live && node->Name() == name) return node;
    }
    return nullptr;
}

std::string NodeFs::NameOf(int node) const {
    std::lock_guard lock(mutex_);
    auto n = FindLocked(static_cast<std::uint64_t>(node));
    return n && n->live ? n->Name() : std::string();
}

NodeFs::ProcessUse NodeFs::UseOf(int node) const {
    std::lock_guard lock(mutex_);
    auto n = FindLocked(static_cast<std::uint64_t>(node));
    return n ? n->use : ProcessUse{};
}

int NodeFs::Add(std::uint16_t vendor, std::uint16_t product, std::string& name) {
    auto node = std::make_shared<Node>();
    {
        std::lock_guard lock(mutex_);
        // The kernel hands out the lowest free minor number.
        std::set<unsigned> taken;
        for (const auto& [ino, n] : nodes_) {
            if (n->live) taken.insert(n->number);
        }
        unsigned number = 0;
        while (taken.count(number)) ++number;
        node->ino = nextIno_++;
        node->number = number;
        node->vendor = vendor;
        node->product = product;
        node->hidName =
            "0003:" + Hex(vendor, 4) + ":" + Hex(product, 4) + "." + Hex(nextHidSequence_++, 4);
        if (config_.accessDelayMs < 0) {
            node->uid = config_.user.uid;
            node->gid = config_.user.gid;
        }
        nodes_.emplace(node->ino, node);
    }
    name = node->Name();
    MakeSysfs(*node);
    const fs::path dev = fs::path(config_.devroot) / name;
    std::error_code ec;
    fs::create_symlink(fs::path(config_.fuseDir) / name, dev, ec);
    if (ec) std::fprintf(stderr, "vhid: cannot create %s: %s\n", dev.c_str(), ec.message().c_str());
    if (config_.accessDelayMs >= 0) {
        std::lock_guard lock(mutex_);
        grants_.push_back(
            {std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.accessDelayMs),
             static_cast<int>(node->ino)});
        grantWake_.notify_all();
    }
    return static_cast<int>(node->ino);
}

void NodeFs::Remove(int id) {
    std::shared_ptr<Node> node;
    {
        std::lock_guard lock(mutex_);
        node = FindLocked(static_cast<std::uint64_t>(id));
        if (!node || !node->live) return;
        node->live = false;
        for (auto& [fh, file] : files_) {
            if (file->node != node) continue;
            // What is queued can still be read; a read waiting for more fails.
            if (file->queue.empty()) {
                for (const auto& waiting : file->waitingReads) fuse_reply_err(waiting.req, EIO);
                file->waitingReads.clear();
            }
            if (file->poll) fuse_lowlevel_notify_poll(file->poll);
        }
    }
    std::error_code ec;
    fs::remove(fs::path(config_.devroot) / node->Name(), ec);
    RemoveSysfs(*node);
}

void NodeFs::WakeLocked(OpenFile& file) {
    while (!file.waitingReads.empty() && !file.queue.empty()) {
        const auto waiting = file.waitingReads.front();
        file.waitingReads.pop_front();
        const InputReport report = file.queue.front();
        file.queue.pop_front();
        fuse_reply_buf(waiting.req, reinterpret_cast<const char*>(report.data()),
                       std::min(waiting.size, report.size()));
    }
    if (!file.queue.empty() && file.poll) fuse_lowlevel_notify_poll(file.poll);
}

void NodeFs::Input(int id, const InputReport& report) {
    std::lock_guard lock(mutex_);
    for (auto& [fh, file] : files_) {
        if (static_cast<int>(file->node->ino) != id || !file->node->live) continue;
        if (file->queue.size() >= kQueueLimit) continue;  // hidraw drops what does not fit
        file->queue.push_back(report);
        WakeLocked(*file);
    }
}

void NodeFs::GrantLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (grants_.empty()) {
            grantWake_.wait(lock);
            continue;
        }
        auto next = std::min_element(grants_.begin(), grants_.end(),
                                     [](const Grant& a, const Grant& b) { return a.at < b.at; });
        if (const auto at = next->at; at > std::chrono::steady_clock::now()) {
            // A copy: an Add while waiting may move the vector's elements.
            grantWake_.wait_until(lock, at);
            continue;
        }
        const int node = next->node;
        grants_.erase(next);
        lock.unlock();
        GrantAccess(node);
        lock.lock();
    }
}

void NodeFs::GrantAccess(int id) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        auto node = FindLocked(static_cast<std::uint64_t>(id));
        if (!node || !node->live) return;
        node->uid = config_.user.uid;
        node->gid = config_.user.gid;
        name = node->Name();
    }
    fuse_lowlevel_notify_inval_inode(session_, static_cast<fuse_ino_t>(id), 0, 0);
    // What the desktop's ACL change shows on the device directory: an
    // attribute change of the node's own entry.
    const std::string dev = (fs::path(config_.devroot) / name).string();
    if (::fchownat(AT_FDCWD, dev.c_str(), config_.user.uid, config_.user.gid,
                   AT_SYMLINK_NOFOLLOW) != 0) {
        std::fprintf(stderr, "vhid: cannot change %s: %s\n", dev.c_str(), std::strerror(errno));
    }
}

void NodeFs::MakeSysfs(const Node& node) {
    const fs::path sys(config_.sysroot);
    const fs::path hid = sys / "devices/virtual/misc/uhid" / node.hidName;
    const fs::path dev = hid / "hidraw" / node.Name();
    std::error_code ec;
    fs::create_directories(dev, ec);
    const std::string vendor = Hex(node.vendor, 8), product = Hex(node.product, 8);
    WriteText(hid / "uevent", "DRIVER=hid-generic\nHID_ID=0003:" + vendor + ":" + product +
                                  "\nHID_NAME=" + kHidName +
                                  "\nHID_PHYS=vhid\nHID_UNIQ=\n"
                                  "MODALIAS=hid:b0003g0001v" +
                                  vendor + "p" + product + "\n");
    fs::create_symlink("../../../../../bus/hid", hid / "subsystem", ec);
    WriteText(hid / "report_descriptor",
              std::string(std::begin(kReportDescriptor), std::end(kReportDescriptor)));
    const std::string number = std::to_string(node.number);
    WriteText(dev / "uevent", "MAJOR=" + std::to_string(kHidrawMajor) + "\nMINOR=" + number +
                                  "\nDEVNAME=" + node.Name() + "\n");
    WriteText(dev / "dev", std::to_string(kHidrawMajor) + ":" + number + "\n");
    fs::create_symlink("../../../../../../../class/hidraw", dev / "subsystem", ec);
    fs::create_symlink("../../../" + node.hidName, dev / "device", ec);
    fs::create_symlink("../../devices/virtual/misc/uhid/" + node.hidName + "/hidraw/" + node.Name(),
                       sys / "class/hidraw" / node.Name(), ec);
    if (ec)
        std::fprintf(stderr, "vhid: sysfs entry for %s: %s\n", node.Name().c_str(),
                     ec.message().c_str());
}

void NodeFs::RemoveSysfs(const Node& node) {
    const fs::path sys(config_.sysroot);
    std::error_code ec;
    fs::remove(sys / "class/hidraw" / node.Name(), ec);
    fs::remove_all(sys / "devices/virtual/misc/uhid" / node.hidName, ec);
}

}  // namespace vhid
