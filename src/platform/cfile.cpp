#include "platform/cfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/utf.h"

CFile::~CFile() { Close(); }

BOOL CFile::Open(LPCWSTR path, UINT /*flags*/) {
    Close();
    if (!path) return FALSE;
    const std::string p = platform::ToUtf8(path);
    // A package is a regular file. Anything else that bears the name (a
    // FIFO, a device) could block the open or every read for ever, so the
    // open does not wait, the kind is checked on what was opened, and only
    // then are reads made blocking again.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return FALSE;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return FALSE;
    }
    fd_ = fd;
    return TRUE;
}

ULONGLONG CFile::GetLength() const {
    if (fd_ < 0) return kError;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return kError;
    return static_cast<ULONGLONG>(st.st_size);
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    if (fd_ < 0) return kError;
    int whence = from == begin ? SEEK_SET : from == current ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    return r < 0 ? kError : static_cast<ULONGLONG>(r);
}

UINT CFile::Read(void* buffer, UINT count) {
    if (fd_ < 0) return kReadError;
    auto* out = static_cast<unsigned char*>(buffer);
    UINT total = 0;
    while (total < count) {
        ssize_t n = ::read(fd_, out + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kReadError;
        }
        if (n == 0) break;
        total += static_cast<UINT>(n);
    }
    return total;
}

bool CFile::GetIdentity(Identity& identity) const {
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.inode = static_cast<std::uint64_t>(st.st_ino);
    identity.size = static_cast<std::uint64_t>(st.st_size);
    identity.modifiedSec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    identity.modifiedNsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return true;
}

void CFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
