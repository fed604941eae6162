#include <fcntl.h>
#include <unistd.h>

#include "flash/Flash.h"

namespace flash {

Interrupt::Interrupt() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Interrupt::~Interrupt() {
    for (const int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void Interrupt::Wake() {
    if (fds_[1] >= 0) {
        const char byte = 1;
        // A full pipe already wakes every wait: the byte may be dropped.
        [[maybe_unused]] const ssize_t n = ::write(fds_[1], &byte, 1);
    }
}

}  // namespace flash
