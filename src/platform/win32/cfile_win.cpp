// CFile on Windows: the same contract as on Linux, through CreateFileW and
// ReadFile (see native.cpp).
#include "platform/cfile.h"

#include "platform/win32/native.h"

CFile::~CFile() { Close(); }

BOOL CFile::Open(LPCWSTR path, UINT /*flags*/) {
    // Drops a file left open by an earlier call, so a failed Open leaves the object closed rather
    // than on the old file.
    Close();
    if (!path) return FALSE;
    fd_ = platform::win::OpenFileForReading(path);
    return fd_ >= 0 ? TRUE : FALSE;
}

ULONGLONG CFile::GetLength() const {
    ULONGLONG size = 0;
    if (fd_ < 0 || !platform::win::FileSize(fd_, size)) return kError;
    return size;
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    ULONGLONG position = 0;
    if (fd_ < 0 || from > end) return kError;
    if (!platform::win::SeekFile(fd_, offset, static_cast<int>(from), position)) return kError;
    return position;
}

UINT CFile::Read(void* buffer, UINT count) {
    if (fd_ < 0) return kReadError;
    auto* out = static_cast<unsigned char*>(buffer);
    UINT total = 0;
    // One read may deliver less than asked, so it repeats until the buffer is full or a read of 0
    // bytes marks the end. An error part-way returns kReadError, not the bytes read so far.
    while (total < count) {
        std::uint32_t got = 0;
        if (!platform::win::ReadFileOnce(fd_, out + total, count - total, got)) return kReadError;
        if (got == 0) break;
        total += got;
    }
    return total;
}

bool CFile::GetIdentity(Identity& identity) const {
    platform::win::FileStamp stamp;
    if (fd_ < 0 || !platform::win::FileIdentity(fd_, stamp)) return false;
    identity.device = stamp.volume;
    identity.inode = stamp.index;
    identity.size = stamp.size;
    // lastWrite counts 100 ns units: 25000001 gives 2 s and 500000100 ns. The count starts in
    // 1601, as FILETIME does, not in 1970.
    identity.modifiedSec = stamp.lastWrite / 10000000;
    identity.modifiedNsec = (stamp.lastWrite % 10000000) * 100;
    return true;
}

void CFile::Close() {
    if (fd_ >= 0) {
        platform::win::CloseFile(fd_);
        // Makes a second Close, such as the destructor's, do nothing.
        fd_ = -1;
    }
}
