// The claim on a hidraw node: an exclusive flock(2) on a descriptor that the
// claim opens for itself. flock's lock belongs to that one open file, so it
// is this claim's alone, whatever the descriptors that move reports do
// meanwhile; it is refused to every other open file of the node, in this
// process or any other, and the kernel drops it when the descriptor is
// closed, by the claim's end or by the process's.
//
// The lock is on the node's inode: a controller unplugged and another
// plugged under the same name get a new node and a lock of their own.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/hid/hidraw/hidraw_backend.h"

namespace platform::hid {
namespace {

class NodeClaim final : public DeviceClaim {
public:
    explicit NodeClaim(int fd) : fd_(fd) {}
    ~NodeClaim() override { ::close(fd_); }
    NodeClaim(const NodeClaim&) = delete;
    NodeClaim& operator=(const NodeClaim&) = delete;

private:
    const int fd_;
};

}  // namespace

ClaimResult HidrawBackend::ClaimDevice(const std::string& path) {
    // flock takes any access; write-only is the access the update needs
    // (a node this process may not write to is no controller it can update)
    // and asks for nothing the claim does not use. O_NONBLOCK keeps the open
    // from waiting on the node.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {nullptr, ClaimStatus::Failed};

    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked < 0 && errno == EINTR);
    if (locked == 0) return {std::make_unique<NodeClaim>(fd), ClaimStatus::Held};
    const int error = errno;
    ::close(fd);
    return {nullptr, error == EWOULDBLOCK ? ClaimStatus::Busy : ClaimStatus::Failed};
}

}  // namespace platform::hid
