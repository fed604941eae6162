// SelectPackage: the user picks a package file, the walk finds the section
// for the attached controller, the user confirms its version, and the dialog
// records where the section lies (and, in application mode, announces it).
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "package/PackageFile.h"
#include "package/WantedType.h"
#include "platform/debug.h"
#include "platform/power/inhibit.h"
#include "ui/UpdateDlg.h"

namespace {

// The folder buffer the file dialog is given holds 256 UTF-16 units with the
// terminator.
constexpr std::size_t kFolderBuffer = 256;

// The current folder as the file dialog's initial folder. A folder that does
// not fit the buffer is not cut to a prefix (that would be some other,
// possibly absent, folder): the dialog gets no initial folder and opens at
// its default.
std::u16string InitialFolder() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return {};
    std::u16string folder = cwd.u16string();
    if (folder.size() >= kFolderBuffer) return {};
    return folder;
}

}  // namespace

WORD CUpdateDlg::WantedDeviceType() const {
    const std::array<DWORD, 3> ids = {m_DevSerial[0], m_DevSerial[1], m_DevSerial[2]};
    return package::WantedDeviceType(g_bBootDevice != 0, package::BootModeRead{m_DevType, m_DevTypeIds},
                                     ids);
}

BOOL CUpdateDlg::SelectPackage() {
    const CString filter = LoadText(3) + u"(*.dat)|*.dat||";
    std::memset(&m_SectionHeader, 0, sizeof m_SectionHeader);
    const CString initialFolder(InitialFolder());

    CFileDialog dialog(TRUE, u"*.*", u"", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, filter, this);
    dialog.m_ofn.lpstrInitialDir = initialFolder;
    if (dialog.DoModal() != IDOK) return 0;
    m_PackagePath = dialog.GetPathName();

    // The file stays open from here to the end of the transfer: a file
    // replaced under the same name meanwhile (a download finishing, a sync
    // client) does not change what is sent.
    if (!m_PackageFile.Open(m_PackagePath, CFile::modeRead)) return 0;
    const package::WalkResult found = package::FindSection(m_PackageFile, WantedDeviceType());
    if (!m_PackageFile.GetIdentity(m_PackageIdentity)) {
        m_PackageFile.Close();
        return 0;
    }
    switch (found.outcome) {
        case package::WalkOutcome::Found:
            break;
        case package::WalkOutcome::NoSection:
        case package::WalkOutcome::ShortHeader:
            m_PackageFile.Close();
            return 0;  // no section for this controller: the caller decides
        default:
            m_PackageFile.Close();
            platform::DebugPrintf(u"%s\n", package::Describe(found.outcome));
            return 0;
    }

    m_SectionHeader = found.header;
    m_SectionOffset = found.bodyOffset;
    desVersion = found.header.version;
    m_SectionLength = found.header.bodyLength;
    m_SectionAddress = found.header.startAddress;
    m_SentBytes = 0;

    CString text;
    text.Format(u"%s %s\n", LoadText(5), package::VersionText(found.header));
    // Only OK confirms; a box closed any other way declines.
    if (MessageBox(text, LoadText(6), MB_OKCANCEL) != IDOK) {
        m_PackageFile.Close();
        platform::DebugPrintf(u"MessageBox == IDCANCEL\n");
        return 0;
    }
    // The same file may have been rewritten in place while the question was
    // open: then what was confirmed is no longer there to send.
    if (m_PackageFile.Seek(m_SectionOffset, CFile::begin) != m_SectionOffset ||
        ReadPackage(0) == CFile::kReadError) {
        m_PackageFile.Close();
        return 0;
    }

    m_Hid.SetTimeout(10);
    platform::power::KeepAwake();  // until the worker ends
    desVersion = VersionWord(m_SectionHeader);

    if (g_bBootDevice == 0) {
        g_nAppState = 1;
        devlink::SendSectionInfo(m_Hid, CurrentSectionInfo());
        platform::DebugPrintf(u"desVersion is %d\n", static_cast<std::int32_t>(desVersion));
    }
    return 1;
}

UINT CUpdateDlg::ReadPackage(DWORD count) {
    CFile::Identity now;
    if (!m_PackageFile.GetIdentity(now)) return CFile::kReadError;
    if (!(now == m_PackageIdentity)) {
        platform::DebugPrintf(u"package changed since it was confirmed\n");
        m_PackageFile.Close();
        return CFile::kReadError;
    }
    if (count == 0) return 0;
    return m_PackageFile.Read(m_ChunkBuffer, std::min<DWORD>(count, sizeof m_ChunkBuffer));
}
