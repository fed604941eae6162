#include "platform/gui/qt/qt_app.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QSettings>
#include <QTranslator>
#include <optional>

#include "platform/gui/qt/qt_backend.h"
#include "platform/gui/qt/single_instance.h"
#include "platform/res/resources.h"

namespace platform::gui {

void SetDesktopFileName(const char* id) { QGuiApplication::setDesktopFileName(QString::fromUtf8(id)); }

bool InstallQtTranslation(QCoreApplication& app, QTranslator& translator, LANGID language) {
    if (language != res::kLangZhCn) return false;
    const QString name = QStringLiteral("qtbase_zh_CN");
    // Qt's own folder first; Debian's location when Qt was moved or relocated.
    for (const QString& folder : {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                                  QStringLiteral("/usr/share/qt6/translations")}) {
        if (translator.load(name, folder)) return app.installTranslator(&translator);
    }
    return false;
}

int RunWithQt(int& argc, char** argv, const std::function<int()>& body, HICON icon,
              const char* oneWindowPerSession) {
    QApplication app(argc, argv);
    std::optional<SingleInstance> instance;
    if (oneWindowPerSession) {
        instance.emplace(QString::fromUtf8(oneWindowPerSession));
        if (instance->Result() == SingleInstance::Start::Raised) return 0;
        if (instance->Result() == SingleInstance::Start::Unanswered) return 1;
    }
    // The program ends when its dialog returns, not when Qt sees the last
    // window close: a message box closed while the dialog is hidden must not
    // end every loop of the thread.
    QApplication::setQuitOnLastWindowClosed(false);
    // The program keeps no settings, and Qt's own dialogs must not keep
    // theirs either (the file dialog would write its last folder and layout
    // to ~/.config/QtProject.conf when it closes): their user settings point
    // below /dev/null, where no file can be made, so nothing is written or
    // read back.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
    if (argc > 0 && argv[0])
        SetProgramName(QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName().toStdU16String());

    QTranslator translator;
    InstallQtTranslation(app, translator, GetUserDefaultUILanguage());
    if (const res::IconImage* image = IconImageOf(icon)) {
        const QImage picture = QtBackend::ImageOf(*image);
        if (!picture.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(picture)));
    }

    QtBackend backend;
    SetBackend(&backend);
    const int result = body();
    backend.Shutdown();
    SetBackend(nullptr);
    return result;
}

}  // namespace platform::gui
