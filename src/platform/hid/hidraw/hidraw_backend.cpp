#include "platform/hid/hidraw/hidraw_backend.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/cstring.h"
#include "platform/debug.h"

namespace platform::hid {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNodePrefix = "hidraw";
// hidraw hands over the data of an unnumbered report without its id byte.
constexpr std::size_t kDataSize = kReportSize - 1;

std::string Join(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

// "hidraw12" -> 12; anything else (no digits, trailing text, too large) -> none.
std::optional<unsigned> NodeNumber(std::string_view name) {
    if (name.substr(0, kNodePrefix.size()) != kNodePrefix) {
        return std::nullopt;
    }
    std::string_view digits = name.substr(kNodePrefix.size());
    unsigned n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return n;
}

// One hex field of HID_ID: 1 to 8 hex digits and nothing else.
std::optional<std::uint32_t> HexField(std::string_view text) {
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

struct HidId {
    std::uint16_t vendor;
    std::uint16_t product;
};

// HID_ID=bus:vendor:product, each field hex and 32 bits wide in the kernel's
// text. An id that does not fit 16 bits is refused rather than cut down, so
// a virtual device can never pass for another maker's vendor and product.
std::optional<HidId> ParseHidId(std::string_view value) {
    std::size_t first = value.find(':');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t second = value.find(':', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    auto bus = HexField(value.substr(0, first));
    auto vendor = HexField(value.substr(first + 1, second - first - 1));
    auto product = HexField(value.substr(second + 1));
    if (!bus || !vendor || !product || *vendor > 0xFFFF || *product > 0xFFFF) {
        return std::nullopt;
    }
    return HidId{static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*product)};
}

std::optional<HidId> ReadUevent(const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    constexpr std::string_view kKey = "HID_ID=";
    std::string line;
    while (std::getline(in, line)) {
        if (std::string_view(line).substr(0, kKey.size()) == kKey) {
            return ParseHidId(std::string_view(line).substr(kKey.size()));
        }
    }
    return std::nullopt;
}

OpenError OpenErrorFrom(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return OpenError::PermissionDenied;
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return OpenError::NotFound;
    default:
        return OpenError::Other;
    }
}

// Watches one directory on a thread of its own; the destructor wakes the
// thread through an eventfd and joins it, so no callback outlives it.
class InotifyWatch final : public Watch {
public:
    using Callback = std::function<void(DeviceEvent, const std::string&)>;

    // nullptr with errno set when the kernel gives no watch.
    static std::unique_ptr<Watch> Start(const std::string& dir, Callback& onEvent) {
        int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify < 0) {
            return nullptr;
        }
        constexpr std::uint32_t kMask =
            IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0 || ::inotify_add_watch(inotify, dir.c_str(), kMask) < 0) {
            const int error = errno;
            if (wake >= 0) {
                ::close(wake);
            }
            ::close(inotify);
            errno = error;
            return nullptr;
        }
        std::unique_ptr<InotifyWatch> watch(
            new InotifyWatch(dir, onEvent, inotify, wake));
        try {
            watch->thread_ = std::thread(&InotifyWatch::Run, watch.get());
        } catch (const std::system_error&) {
            return nullptr;  // the destructor closes both descriptors
        }
        return watch;
    }

    ~InotifyWatch() override {
        stopping_.store(true);
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        ::close(wake_);
        ::close(inotify_);
    }

private:
    InotifyWatch(std::string dir, Callback onEvent, int inotify, int wake)
        : dir_(std::move(dir)), onEvent_(std::move(onEvent)), inotify_(inotify), wake_(wake) {}

    void Run() {
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        while (!stopping_.load()) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, MsToNextLook()) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            LookAgain();
            if (fds[0].revents == 0) {
                continue;  // only a look was due
            }
            if ((fds[0].revents & POLLIN) == 0) {
                return;  // POLLERR or POLLNVAL: nothing more will come
            }
            ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return;
            }
            if (!Deliver(buffer, static_cast<std::size_t>(n))) {
                return;
            }
        }
    }

    // False once the watch on the directory has gone (directory removed).
    bool Deliver(const char* buffer, std::size_t size) {
        bool watching = true;
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= size && !stopping_.load()) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name = buffer + offset + sizeof(inotify_event);
            offset += sizeof(inotify_event) + event.len;
            if (event.mask & IN_Q_OVERFLOW) {
                // Events were lost; whoever listens must look again.
                onEvent_(DeviceEvent::Changed, dir_);
                continue;
            }
            if (event.mask & IN_IGNORED) {
                watching = false;
                continue;
            }
            std::string_view entry(name, ::strnlen(name, event.len));
            if (entry.substr(0, kNodePrefix.size()) != kNodePrefix) {
                continue;
            }
            std::optional<DeviceEvent> kind;
            const std::string path = Join(dir_, entry);
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
                kind = DeviceEvent::Arrival;
                if (!Accessible(path)) {
                    looks_[path] = Clock::now() + kLookAgainAfter;
                }
            } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
                kind = DeviceEvent::Removal;
                looks_.erase(path);
            } else if (event.mask & IN_ATTRIB) {
                kind = DeviceEvent::Changed;
            }
            if (kind) {
                onEvent_(*kind, path);
            }
        }
        return watching;
    }

    // A node this process may not open yet is looked at once more a little
    // after it appeared: on a desktop udev grants access within milliseconds
    // (an attribute change), and if that has not happened by then, the
    // listener is told again (a change) so that it probes and can say why
    // the controller stays out of reach. Runs on the watch thread only.
    using Clock = std::chrono::steady_clock;
    static constexpr auto kLookAgainAfter = std::chrono::milliseconds(1100);

    static bool Accessible(const std::string& path) {
        return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 || errno != EACCES;
    }

    int MsToNextLook() const {
        if (looks_.empty()) {
            return -1;
        }
        auto next = Clock::time_point::max();
        for (const auto& [path, due] : looks_) {
            next = std::min(next, due);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }

    void LookAgain() {
        const auto now = Clock::now();
        for (auto it = looks_.begin(); it != looks_.end() && !stopping_.load();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            const std::string path = it->first;
            it = looks_.erase(it);
            if (!Accessible(path)) {
                onEvent_(DeviceEvent::Changed, path);
            }
        }
    }

    const std::string dir_;
    const Callback onEvent_;
    const int inotify_;
    const int wake_;
    std::atomic<bool> stopping_{false};
    std::map<std::string, Clock::time_point> looks_;
    std::thread thread_;
};

// The stand-in when inotify cannot be had (the per-user instance limit, no
// descriptors left): the directory is looked at about once a second and its
// hidraw* entries compared with the last look, so plugging is still noticed.
class PollingWatch final : public Watch {
public:
    using Callback = std::function<void(DeviceEvent, const std::string&)>;
    static constexpr auto kPeriod = std::chrono::seconds(1);

    static std::unique_ptr<Watch> Start(const std::string& dir, Callback onEvent) {
        std::unique_ptr<PollingWatch> watch(new PollingWatch(dir, std::move(onEvent)));
        watch->last_ = watch->Look();
        try {
            watch->thread_ = std::thread(&PollingWatch::Run, watch.get());
        } catch (const std::system_error&) {
            return nullptr;
        }
        return watch;
    }

    ~PollingWatch() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    // What tells one node from another and a changed node from itself: a
    // new inode is a new node, a new ctime a change of its attributes.
    struct Entry {
        ino_t inode;
        timespec ctime;
        bool operator==(const Entry& o) const {
            return inode == o.inode && ctime.tv_sec == o.ctime.tv_sec &&
                   ctime.tv_nsec == o.ctime.tv_nsec;
        }
    };
    using Snapshot = std::map<std::string, Entry>;

    PollingWatch(std::string dir, Callback onEvent) : dir_(std::move(dir)), onEvent_(std::move(onEvent)) {}

    Snapshot Look() const {
        Snapshot snapshot;
        std::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.substr(0, kNodePrefix.size()) != kNodePrefix) {
                continue;
            }
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0) {
                snapshot.emplace(name, Entry{st.st_ino, st.st_ctim});
            }
        }
        return snapshot;
    }

    void Run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, kPeriod, [this] { return stopping_; })) {
            lock.unlock();
            Snapshot now = Look();
            for (const auto& [name, entry] : last_) {
                auto it = now.find(name);
                if (it == now.end() || it->second.inode != entry.inode) {
                    onEvent_(DeviceEvent::Removal, Join(dir_, name));
                }
            }
            for (const auto& [name, entry] : now) {
                auto it = last_.find(name);
                if (it == last_.end() || it->second.inode != entry.inode) {
                    onEvent_(DeviceEvent::Arrival, Join(dir_, name));
                } else if (!(it->second == entry)) {
                    onEvent_(DeviceEvent::Changed, Join(dir_, name));
                }
            }
            last_ = std::move(now);
            lock.lock();
        }
    }

    const std::string dir_;
    const Callback onEvent_;
    Snapshot last_;  // the watch thread's own after the start
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

// An open node. The descriptor is closed when the last user lets go, so a
// Close on one thread never pulls the descriptor out from under a Read or
// Write running on the other (nor lets the number be reused meanwhile).
//
// Writes are made by a thread of the file's own. usbhid hands an output
// report to the device and waits, uninterruptibly, up to the USB core's 5 s
// for it to be taken; a caller that wants a shorter bound cannot stop that
// wait, so it waits for the writer at most its time-out instead. The report
// is copied into the file's own buffer, and the writer holds the file (and
// so the descriptor) until its write returns: a write that completes after
// the caller gave up touches nothing the caller still has. A write that
// timed out leaves the file refusing every later write (the device is as
// good as gone; the caller closes it).
//
// A write of an output report returns within 5 s on every hidraw transport:
// usbhid waits at most the USB core's USB_CTRL_SET_TIMEOUT for the device,
// and uhid and Bluetooth's hidp queue the report and return. A caller whose
// bound is at least that long writes on its own thread.
constexpr std::uint32_t kSystemWriteBoundMs = 5000;

class HidrawBackend::OpenFile : public std::enable_shared_from_this<OpenFile> {
public:
    OpenFile(int fd, Access access) : fd_(fd), access_(access) {}
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return fd_; }
    bool CanRead() const { return access_ != Access::Write; }
    bool CanWrite() const { return access_ != Access::Read; }

    bool Write(const std::uint8_t (&report)[kReportSize], std::uint32_t timeoutMs) {
        // One write at a time on a file; each caller's own bound starts when
        // its report is handed over.
        std::lock_guard call(callMutex_);
        std::unique_lock lock(mutex_);
        if (stuck_ || stopping_) {
            return false;
        }
        if (timeoutMs >= kSystemWriteBoundMs) {
            // The kernel's own bound is within the caller's: the write is
            // made here, without two thread switches per report. Only a
            // write that timed out can still be running on the writer, and
            // after one the file takes no more (stuck_ above).
            lock.unlock();
            ssize_t n;
            do {
                n = ::write(fd_, report, kReportSize);
            } while (n < 0 && errno == EINTR);
            return n == static_cast<ssize_t>(kReportSize);
        }
        if (!writerStarted_) {
            // The writer holds the file until it ends: Stop() ends it.
            std::thread([self = shared_from_this()] { self->WriterLoop(); }).detach();
            writerStarted_ = true;
        }
        std::memcpy(buffer_, report, kReportSize);
        state_ = State::Queued;
        wake_.notify_all();
        if (!wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return state_ == State::Done; })) {
            // A report the writer has not begun is withdrawn; one the kernel
            // holds is left to it.
            if (state_ == State::Queued) {
                state_ = State::Idle;
            }
            stuck_ = true;
            return false;
        }
        state_ = State::Idle;
        return written_;
    }

    // The file was closed: the writer ends once any write it is making has
    // returned, and lets go of the file (the descriptor closes then).
    void Stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }

private:
    enum class State { Idle, Queued, Writing, Done };

    void WriterLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return state_ == State::Queued || stopping_; });
            if (state_ != State::Queued) {
                return;
            }
            state_ = State::Writing;
            lock.unlock();
            ssize_t n;
            do {
                n = ::write(fd_, buffer_, kReportSize);
            } while (n < 0 && errno == EINTR);
            lock.lock();
            written_ = n == static_cast<ssize_t>(kReportSize);
            state_ = State::Done;
            wake_.notify_all();
        }
    }

    const int fd_;
    const Access access_;

    std::mutex callMutex_;
    std::mutex mutex_;  // guards the members below
    std::condition_variable wake_;
    State state_ = State::Idle;
    std::uint8_t buffer_[kReportSize] = {};  // the writer's alone while Writing
    bool written_ = false;
    bool writerStarted_ = false;
    bool stuck_ = false;
    bool stopping_ = false;
};

HidrawBackend::HidrawBackend(std::string sysroot, std::string devroot)
    : sysroot_(std::move(sysroot)), devroot_(std::move(devroot)) {}

HidrawBackend::~HidrawBackend() {
    // Writers of files never closed end too (after any write they are in).
    std::lock_guard lock(mutex_);
    for (auto& [handle, file] : files_) {
        file->Stop();
    }
}

std::vector<InterfaceInfo> HidrawBackend::Enumerate() {
    std::vector<std::pair<unsigned, std::string>> nodes;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(sysroot_) / "class" / "hidraw", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (auto n = NodeNumber(name)) {
            nodes.emplace_back(*n, std::move(name));
        }
    }
    // Numeric order: hidraw10 comes after hidraw9.
    std::sort(nodes.begin(), nodes.end());

    std::vector<InterfaceInfo> result;
    for (const auto& [n, name] : nodes) {
        auto id = ReadUevent(fs::path(sysroot_) / "class" / "hidraw" / name / "device" / "uevent");
        if (!id) {
            continue;
        }
        std::string node = Join(devroot_, name);
        std::error_code existsError;
        if (!fs::exists(node, existsError)) {
            continue;
        }
        result.push_back(InterfaceInfo{std::move(node), id->vendor, id->product});
    }
    return result;
}

OpenResult HidrawBackend::Open(const std::string& path, Access access) {
    // O_NONBLOCK keeps the open itself from waiting on any node, and keeps a
    // read from blocking after poll has said there is data.
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (access) {
    case Access::Read:
        flags |= O_RDONLY;
        break;
    case Access::Write:
        flags |= O_WRONLY;
        break;
    case Access::ReadWrite:
        flags |= O_RDWR;
        break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return {kInvalidHandle, OpenErrorFrom(errno)};
    }
    // A write hands over the whole report before it returns, as the
    // contract says, so a write-only handle is made blocking after the open.
    if (access == Access::Write && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
        ::close(fd);
        return {kInvalidHandle, OpenError::Other};
    }
    auto file = std::make_shared<OpenFile>(fd, access);
    std::lock_guard lock(mutex_);
    Handle handle = nextHandle_++;
    files_.emplace(handle, std::move(file));
    return {handle, OpenError::None};
}

void HidrawBackend::Close(Handle handle) {
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(handle);
        if (it == files_.end()) {
            return;
        }
        file = std::move(it->second);
        files_.erase(it);
    }
    file->Stop();
    // `file` goes here: the descriptor closes now unless a Read or Write on
    // the other thread, or a write the kernel still holds, keeps it.
}

std::shared_ptr<HidrawBackend::OpenFile> HidrawBackend::Find(Handle handle) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(handle);
    return it == files_.end() ? nullptr : it->second;
}

bool HidrawBackend::Write(Handle handle, const std::uint8_t (&report)[kReportSize],
                          std::uint32_t timeoutMs) {
    auto file = Find(handle);
    if (!file || !file->CanWrite()) {
        return false;
    }
    return file->Write(report, timeoutMs);
}

ReadStatus HidrawBackend::Read(Handle handle, std::uint8_t (&report)[kReportSize],
                               std::uint32_t timeoutMs) {
    auto file = Find(handle);
    if (!file || !file->CanRead()) {
        return ReadStatus::Error;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Wait what is left of the time-out (after a signal too), rounded up
        // so the wait never ends short of the deadline, in poll-sized pieces.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        left = std::max<decltype(left)>(left, 0);
        const bool lastPiece = left <= INT_MAX;
        pollfd pfd{file->fd(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, lastPiece ? static_cast<int>(left) : INT_MAX);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadStatus::Error;
        }
        if (ready == 0) {
            if (lastPiece) {
                return ReadStatus::Timeout;
            }
            continue;
        }
        if ((pfd.revents & POLLIN) == 0) {
            return ReadStatus::Error;  // POLLERR, POLLHUP or POLLNVAL and no data
        }
        std::uint8_t data[kDataSize];
        ssize_t n = ::read(file->fd(), data, sizeof data);
        if (n > 0) {
            report[0] = 0;
            std::memcpy(report + 1, data, static_cast<std::size_t>(n));
            std::memset(report + 1 + n, 0, kDataSize - static_cast<std::size_t>(n));
            return ReadStatus::Report;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;  // the report was taken elsewhere or a signal came; wait on
        }
        return ReadStatus::Error;  // 0: the writer is gone; EIO/ENODEV: unplugged
    }
}

std::unique_ptr<Watch> HidrawBackend::StartWatch(
    std::function<void(DeviceEvent, const std::string& path)> onEvent) {
    if (auto watch = InotifyWatch::Start(devroot_, onEvent)) {
        return watch;
    }
    const int error = errno;
    std::error_code ec;
    if (!fs::is_directory(devroot_, ec)) {
        return nullptr;  // nothing to watch, and nothing to look at either
    }
    platform::DebugPrintf(u"cannot watch %s for devices (%s): looking once a second instead\n",
                          CString::FromUtf8(devroot_), CString::FromUtf8(std::strerror(error)));
    return PollingWatch::Start(devroot_, std::move(onEvent));
}

std::unique_ptr<Backend> MakeSystemHidBackend() { return std::make_unique<HidrawBackend>(); }

}  // namespace platform::hid
