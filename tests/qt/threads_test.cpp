// Calls from other threads: window operations, boxes and the file dialog
// run on the window thread while the calling thread waits; posted calls run
// in order, also inside a box's own loop; once the window thread has stopped
// serving, waiting callers are released instead of hanging.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/gui/window_thread.h"
#include "qt/support/dialog_fixture.h"
#include "qt/support/qt_support.h"

namespace {

using platform::gui::PostToWindowThread;
using platform::gui::SendToWindowThread;
using qt_support::QtDialogTest;

constexpr DWORD kWaitMs = 10000;

// Runs `work` on a worker thread while the window thread serves calls.
template <typename Work>
void OnWorker(platform::gui::QtBackend& backend, Work work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    EXPECT_TRUE(backend.PumpUntil([&] { return done.load(); }, kWaitMs));
    worker.join();
}

TEST_F(QtDialogTest, AWorkersWindowCallRunsOnTheWindowThreadWhileTheWorkerWaits) {
    std::atomic<bool> returned{false};
    bool ranOnWindowThread = false;
    bool handled = false;
    std::thread worker([&] {
        handled = SendToWindowThread([&] {
            ranOnWindowThread = backend.IsWindowThread();
            backend.SetWindowText(Control(1007), u"from the worker");
            backend.SetProgressPos(Control(1003), 150);
        });
        returned = true;
    });
    // Nobody serves calls yet, so the worker is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(backend.PumpUntil([&] { return returned.load(); }, kWaitMs));
    worker.join();
    EXPECT_TRUE(handled);
    EXPECT_TRUE(ranOnWindowThread);
    EXPECT_EQ(qobject_cast<QPushButton*>(Widget(1007))->text(), QStringLiteral("from the worker"));
    EXPECT_EQ(qobject_cast<QProgressBar*>(Widget(1003))->value(), 100);
    EXPECT_EQ(backend.GetProgressPos(Control(1003)), 150);
}

TEST_F(QtDialogTest, PumpUntilGivesUpAfterItsTime) {
    EXPECT_FALSE(backend.PumpUntil([] { return false; }, 30));
    // A condition turned true by another thread, with no event, still ends it.
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(backend.PumpUntil([&] { return flag.load(); }, kWaitMs));
    setter.join();
}

TEST_F(QtDialogTest, PostedCallsRunInOrderAlsoWhileABoxIsOpen) {
    std::vector<int> order;
    int boxResult = 0;
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            PostToWindowThread([&, i] {
                order.push_back(i);
                if (i == 10) {
                    boxResult = backend.MessageBox(dialog, u"waiting", u"", MB_OKCANCEL);
                    order.push_back(1000);
                }
                // Runs inside the box's loop: the box is still open.
                if (i == 49) {
                    if (QMessageBox* box = qt_support::OpenMessageBox())
                        qt_support::PressButton(box, QMessageBox::Ok);
                }
            });
        }
    });
    worker.join();
    EXPECT_TRUE(backend.PumpUntil([&] { return order.size() == 51; }, kWaitMs));
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(i);
    expected.push_back(1000);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(boxResult, IDOK);
}

TEST_F(QtDialogTest, ABoxFromAWorkerIsOwnedByTheDialogAndReturnsTheUsersAnswer) {
    enum class Answer { Ok, Cancel, Escape, Close };
    struct Case {
        UINT type;
        Answer answer;
        int expected;
    } cases[] = {
        {MB_OK, Answer::Ok, IDOK},           {MB_OK, Answer::Escape, IDOK},
        {MB_OK, Answer::Close, IDOK},        {MB_OKCANCEL, Answer::Ok, IDOK},
        {MB_OKCANCEL, Answer::Cancel, IDCANCEL}, {MB_OKCANCEL, Answer::Escape, IDCANCEL},
        {MB_OKCANCEL, Answer::Close, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " answer " << int(c.answer));
        QString title, text;
        QWidget* parent = nullptr;
        int buttons = 0;
        qt_support::WhenOpen<QMessageBox>([&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            parent = box->parentWidget();
            buttons = static_cast<int>(box->buttons().size());
            switch (c.answer) {
                case Answer::Ok: qt_support::PressButton(box, QMessageBox::Ok); break;
                case Answer::Cancel: qt_support::PressButton(box, QMessageBox::Cancel); break;
                case Answer::Escape: qt_support::PressKey(box, Qt::Key_Escape); break;
                case Answer::Close: box->close(); break;
            }
        });
        int result = 0;
        OnWorker(backend, [&] {
            SendToWindowThread([&] {
                result = backend.MessageBox(dialog, u"Line one\r\nLine two", u"", c.type);
            });
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(title.toStdU16String(), platform::gui::ProgramName());
        EXPECT_EQ(text, QStringLiteral("Line one\nLine two"));
        EXPECT_EQ(parent, DialogWidget());
        EXPECT_EQ(buttons, c.type == MB_OKCANCEL ? 2 : 1);
    }
}

// A window that is going away withdraws the boxes it owns: each ends as if
// the user had closed it, and boxes of other owners stay.
TEST_F(QtDialogTest, WithdrawingEndsTheOwnersOpenBoxesAsIfClosed) {
    struct Case {
        UINT type;
        int expected;
    } cases[] = {{MB_OK, IDOK}, {MB_OKCANCEL, IDCANCEL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        int otherOwner = -1, owned = -1;
        bool stillOpenForOthers = false;
        qt_support::WhenOpen<QMessageBox>([&](QMessageBox* box) {
            otherOwner = backend.WithdrawBoxes(nullptr);
            stillOpenForOthers = box->isVisible();
            owned = backend.WithdrawBoxes(dialog);
        });
        int result = 0;
        OnWorker(backend, [&] {
            SendToWindowThread([&] { result = backend.MessageBox(dialog, u"asked", u"", c.type); });
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(otherOwner, 0);
        EXPECT_TRUE(stillOpenForOthers);
        EXPECT_EQ(owned, 1);
        EXPECT_EQ(qt_support::OpenMessageBox(), nullptr);
        EXPECT_EQ(backend.WithdrawBoxes(dialog), 0);  // nothing left open
    }
}

// A worker's box gives way to a window that refuses boxes: the box open
// now is withdrawn, and a later box or file dialog returns at once unshown.
TEST_F(QtDialogTest, AWorkersBoxesGiveWayOnceTheWindowRefusesThem) {
    CWnd window(dialog);
    qt_support::WhenOpen<QMessageBox>([&](QMessageBox*) {
        window.RefuseBoxes(TRUE);
        EXPECT_EQ(window.WithdrawBoxes(), 1);
    });
    int first = 0, later = 0;
    INT_PTR file = 0;
    std::atomic<bool> shownLater{false};
    OnWorker(backend, [&] {
        first = window.MessageBox(u"open when the window goes", u"", MB_OKCANCEL);
        later = window.MessageBox(u"asked after", u"", MB_OKCANCEL);
        CFileDialog files(TRUE, u"*.*", nullptr, OFN_HIDEREADONLY, u"Firmware(*.dat)|*.dat||",
                          &window);
        file = files.DoModal();
        SendToWindowThread([&] { shownLater = qt_support::OpenMessageBox() != nullptr; });
    });
    EXPECT_EQ(first, IDCANCEL);
    EXPECT_EQ(later, IDCANCEL);
    EXPECT_EQ(file, IDCANCEL);
    EXPECT_FALSE(shownLater.load());

    // Allowed again, a box is shown and answered by the user.
    window.RefuseBoxes(FALSE);
    qt_support::WhenOpen<QMessageBox>(
        [](QMessageBox* box) { qt_support::PressButton(box, QMessageBox::Ok); });
    OnWorker(backend, [&] { later = window.MessageBox(u"asked again", u"", MB_OKCANCEL); });
    EXPECT_EQ(later, IDOK);
}

TEST(QtFileDialogFilters, WindowsFiltersBecomeQtNameFilters) {
    struct Case {
        std::u16string filter;
        QStringList expected;
    } cases[] = {
        {u"Firmware(*.dat)|*.dat||", {QStringLiteral("Firmware(*.dat) (*.dat)")}},
        {u"Packages|*.dat;*.bin|All files|*.*||",
         {QStringLiteral("Packages (*.dat *.bin)"), QStringLiteral("All files (*.*)")}},
        {u"No terminator|*.dat", {QStringLiteral("No terminator (*.dat)")}},
        {u"", {}},
        {u"Description without pattern|", {}},
        {u"||Hidden|*.x||", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::gui::QtBackend::NameFilters(c.filter), c.expected)
            << QString::fromStdU16String(c.filter).toStdString();
    }
}

class QtFileDialogTest : public QtDialogTest {
protected:
    void SetUp() override {
        QtDialogTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        QFile file(folder.filePath(QStringLiteral("fw.dat")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        request.open = true;
        request.defaultExt = u"*.*";
        request.filter = u"Firmware(*.dat)|*.dat||";
        request.initialFolder = folder.path().toStdU16String();
    }
    std::optional<std::u16string> AskFromWorker() {
        std::optional<std::u16string> chosen = u"not asked";
        OnWorker(backend, [&] {
            SendToWindowThread([&] { chosen = backend.FileDialog(dialog, request); });
        });
        return chosen;
    }
    QTemporaryDir folder;
    platform::gui::FileDialogRequest request;
};

TEST_F(QtFileDialogTest, ATypedExistingFileIsReturnedWithItsFullPath) {
    QString directory;
    QStringList filters;
    QString suffix = QStringLiteral("unset");
    QWidget* parent = nullptr;
    qt_support::WhenOpen<QFileDialog>([&](QFileDialog* d) {
        directory = d->directory().absolutePath();
        filters = d->nameFilters();
        suffix = d->defaultSuffix();
        parent = d->parentWidget();
        qt_support::TypePathAndAccept(d, QStringLiteral("fw.dat"));
    });
    EXPECT_EQ(AskFromWorker(), QDir(folder.path()).filePath(QStringLiteral("fw.dat")).toStdU16String());
    EXPECT_EQ(directory, QDir(folder.path()).absolutePath());
    EXPECT_EQ(filters, QStringList{QStringLiteral("Firmware(*.dat) (*.dat)")});
    EXPECT_TRUE(suffix.isEmpty());  // "*.*" adds nothing to a typed name
    EXPECT_EQ(parent, DialogWidget());
}

TEST_F(QtFileDialogTest, EscapeOrAMissingFileGivesNothing) {
    // A name that does not exist is not taken: Qt says so in a box of its
    // own and the dialog stays open; the user then gives up with Escape.
    bool warned = false;
    bool stillOpen = false;
    qt_support::WhenOpen<QFileDialog>([&](QFileDialog* d) {
        qt_support::WhenOpen<QMessageBox>([&](QMessageBox* box) {
            warned = box->text().contains(QStringLiteral("missing.dat"));
            qt_support::PressKey(box, Qt::Key_Escape);
        });
        qt_support::TypePathAndAccept(d, QStringLiteral("missing.dat"));
        stillOpen = d->isVisible();
        qt_support::PressKey(d, Qt::Key_Escape);
    });
    EXPECT_EQ(AskFromWorker(), std::nullopt);
    EXPECT_TRUE(warned);
    EXPECT_TRUE(stillOpen);
}

TEST_F(QtFileDialogTest, AWithdrawnFileDialogChoosesNothing) {
    int withdrawn = 0;
    qt_support::WhenOpen<QFileDialog>([&](QFileDialog*) { withdrawn = backend.WithdrawBoxes(dialog); });
    EXPECT_EQ(AskFromWorker(), std::nullopt);
    EXPECT_EQ(withdrawn, 1);
}

TEST_F(QtDialogTest, OnceTheDialogsLoopHasEndedCallersAreReleasedUnserved) {
    qt_support::WhenOpen<QDialog>([this](QDialog*) { backend.EndModal(dialog, IDOK); });
    ASSERT_EQ(backend.RunModal(dialog), IDOK);

    bool ran = false;
    bool handled = true;
    std::thread worker([&] { handled = SendToWindowThread([&] { ran = true; }); });
    worker.join();  // returns without the window thread's help
    EXPECT_FALSE(handled);
    EXPECT_FALSE(ran);

    // A new window serves calls again.
    const HWND second = backend.CreateDialogWindow(*tmpl, &owner);
    OnWorker(backend, [&] { handled = SendToWindowThread([&] { ran = true; }); });
    EXPECT_TRUE(handled);
    EXPECT_TRUE(ran);
    backend.DestroyWindow(second);
}

TEST_F(QtDialogTest, ShutdownReleasesACallerWhoseCallIsStillQueued) {
    bool ran = false;
    std::atomic<bool> handled{true};
    std::thread worker([&] { handled = SendToWindowThread([&] { ran = true; }); });
    // Whether the call is queued by now or comes later, it is never run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    backend.Shutdown();
    worker.join();
    EXPECT_FALSE(handled.load());
    EXPECT_FALSE(ran);
    EXPECT_EQ(backend.Widget(dialog), nullptr);
}

// The dialog classes on top: Escape reaches CDialog as IDCANCEL, which ends
// DoModal.
TEST(QtCDialog, EscapeEndsDoModalWithCancel) {
    platform::gui::QtBackend backend;
    platform::gui::SetBackend(&backend);
    CDialog dialog(102);
    qt_support::WhenOpen<QDialog>([](QDialog* d) { qt_support::PressKey(d, Qt::Key_Escape); });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    platform::gui::SetBackend(nullptr);
}

}  // namespace
