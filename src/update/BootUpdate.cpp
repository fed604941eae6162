// The boot-mode update: the tool drives the controller's boot firmware through
// erase, the section's body in acknowledged 46-byte chunks, the App_Serial
// words, the version word, and the command to leave boot mode. Runs on the
// worker thread that the update button starts. A run that ends before the
// erase was acknowledged ends quietly; from then on the controller holds no
// complete firmware until the run succeeds, so every other ending shows the
// failure box (unless the user closed the window) and the bar goes back to
// 0. Either way the button is refreshed by a fresh probe and the controller
// is left in boot mode (no exit command), so that the user can try again.
#include <algorithm>

#include "package/PackageFile.h"
#include "platform/debug.h"
#include "platform/gui/afxwin.h"
#include "ui/UpdateDlg.h"
#include "update/WindowSteps.h"

namespace {

// Attempts at one chunk before the run gives up. Each failed attempt already
// cost the channel its 20 polls (about 200 ms at the 10 ms read time-out), so
// five attempts stop a controller that no longer acknowledges after about a
// second instead of never.
constexpr int kChunkAttempts = 5;

}  // namespace

DWORD UpdateThreadBoot(LPVOID /*parameter*/) {
    g_pUpdateDlg->BootUpdate();
    return 0;
}

BOOL CUpdateDlg::WriteVersion() {
    const BYTE bytes[4] = {static_cast<BYTE>(desVersion), static_cast<BYTE>(desVersion >> 8),
                           static_cast<BYTE>(desVersion >> 16),
                           static_cast<BYTE>(desVersion >> 24)};
    return BootWrite(bytes, kVersionAddress, 4, 4, FALSE);
}

void CUpdateDlg::BootUpdate() {
    // Ending quietly: a fresh probe decides the button, nothing is shown.
    auto finish = [this] {
        m_PackageFile.Close();
        RefreshUpdateButton();
    };
    // Ending after the region was erased without having written it whole.
    auto fail = [this, &finish] {
        if (!m_bCloseRequested) update::ShowUpdateFailed(*this);
        finish();
    };

    if (!SelectPackage()) return finish();
    if (m_SectionLength == 0) return finish();
    if (m_bCloseRequested) return finish();
    // Every write address below is m_SectionAddress plus an offset inside
    // the section, in 32 bits: only a region that ends at 2^32 at the latest
    // keeps those sums from wrapping to the controller's lowest addresses.
    // The selection refuses such a section; nothing is sent for one here
    // either, whoever set the members.
    if (!package::RegionFits(m_SectionAddress, m_SectionLength)) {
        platform::DebugPrintf(u"%s\n", package::Describe(package::WalkOutcome::RegionWraps));
        return finish();
    }

    if (!BootErase(kBootCmdErase, m_SectionAddress, m_SectionLength)) return finish();

    // Every chunk is cut to what is left of the section, so that nothing
    // behind the section's end is written (it lies outside the erased
    // region) and the controller receives exactly the section's body.
    auto readChunk = [this](DWORD written) -> UINT {
        const DWORD left = m_SectionLength - written;
        return ReadPackage(std::min<DWORD>(kBootChunkSize, left));
    };

    UINT n = readChunk(0);
    update::SetProgress(m_SentBytes * 100 / m_SectionLength);

    DWORD w = 0;
    int attempts = 0;
    while (w < m_SectionLength) {
        // A package that ends before the section does (0 bytes read), or a
        // read error, ends the run rather than writing empty chunks.
        if (n == 0 || n == CFile::kReadError || m_bCloseRequested) return fail();
        // w < m_SectionLength and the region fits: the sum does not wrap.
        if (BootWrite(m_ChunkBuffer, m_SectionAddress + w, n, m_SectionLength, TRUE)) {
            w += n;
            m_SentBytes += n;
            attempts = 0;
            if (w < m_SectionLength) n = readChunk(w);
            update::SetProgress(m_SentBytes * 100 / m_SectionLength);
            continue;
        }
        // Not acknowledged: the same bytes again at the same address, unless
        // the controller is gone or has refused too often.
        if (++attempts >= kChunkAttempts || m_Hid.DeviceLost()) return fail();
    }
    m_PackageFile.Close();

    if (!WriteAppSerial()) return fail();
    if (!WriteVersion()) return fail();
    BootExit();  // a missing acknowledgement here does not undo the update

    g_bStop = 1;
    update::ShowUpdateSucceeded(*this);
    finish();
}
