// CFile: a file opened for reading. Every failure comes back as a result the
// caller checks; nothing is thrown.
#pragma once

#include <cstdint>

#include "platform/winapi.h"

using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;

class CFile {
public:
    enum OpenFlags : UINT { modeRead = 0x0000, shareDenyNone = 0x0040, typeBinary = 0x8000 };
    enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };
    static constexpr ULONGLONG kError = ~0ull;  // GetLength, Seek
    static constexpr UINT kReadError = ~0u;     // Read

    CFile() = default;
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens an existing file for reading (the only mode the program uses).
    BOOL Open(LPCWSTR path, UINT flags = modeRead);
    bool IsOpen() const { return fd_ >= 0; }
    ULONGLONG GetLength() const;
    // New position from the start, or kError.
    ULONGLONG Seek(LONGLONG offset, UINT from);
    // Bytes read (0 at the end of the file), or kReadError.
    UINT Read(void* buffer, UINT count);
    // Closing a file that is not open does nothing.
    void Close();

    // What tells one version of a file from another: the file itself (device
    // and inode), its size and its last modification. Taken from the open
    // file, so that a name that now points elsewhere does not matter.
    struct Identity {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedSec = 0, modifiedNsec = 0;
        bool operator==(const Identity&) const = default;
    };
    // False when the file is not open or cannot be examined.
    bool GetIdentity(Identity& identity) const;

private:
    int fd_ = -1;
};
