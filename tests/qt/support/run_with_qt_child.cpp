#include "qt/support/run_with_qt_child.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>

#include "platform/gui/backend.h"
#include "platform/gui/qt/qt_app.h"
#include "platform/res/resources.h"
#include "platform/utf.h"

namespace qt_support {

int RunWithQtChild(int& argc, char** argv) {
    const int result = platform::gui::RunWithQt(
        argc, argv,
        [] {
            using platform::gui::Current;
            using platform::gui::HasBackend;
            std::printf("backend=%d\n", HasBackend() ? 1 : 0);
            std::printf("window-thread=%d\n", HasBackend() && Current().IsWindowThread() ? 1 : 0);
            QMessageBox box;
            box.setStandardButtons(QMessageBox::Ok);
            std::printf("ok-button=%s\n", box.button(QMessageBox::Ok)->text().toUtf8().constData());
            std::printf("program-name=%s\n", platform::ToUtf8(platform::gui::ProgramName()).c_str());
            std::printf("icon=%d\n", QApplication::windowIcon().isNull() ? 0 : 1);
            // The file dialog opened and closed again, as the program does
            // it (Qt's dialog saves its state when it goes).
            QTimer::singleShot(0, [] {
                if (QWidget* dialog = QApplication::activeModalWidget())
                    static_cast<QDialog*>(dialog)->reject();
            });
            const auto chosen = Current().FileDialog(nullptr, {});
            std::printf("file-dialog=%d\n", chosen ? 1 : 0);
            return kChildBodyResult;
        },
        LoadIconW(152));
    std::printf("backend-after=%d\n", platform::gui::HasBackend() ? 1 : 0);
    std::fflush(stdout);
    return result;
}

}  // namespace qt_support
