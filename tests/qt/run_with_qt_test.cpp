// The program's start on Qt, in a child process: the backend is installed
// for the body on the window thread, Qt's buttons follow the user's
// language, the program's name and icon are set, and the backend is gone
// afterwards; nothing is written to the user's home.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QDirIterator>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "qt/support/run_with_qt_child.h"

namespace {

// The child's home and configuration folder: an empty temporary folder.
QString RunChild(const QString& locale, const QString& home, int* exitCode) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), locale);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(qt_support::kRunWithQtChild)});
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished();
        *exitCode = -1;
        return {};
    }
    *exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -2;
    return QString::fromUtf8(child.readAllStandardOutput());
}

TEST(QtRunWithQt, RunsTheBodyWithTheBackendInTheUsersLanguage) {
    struct Case {
        const char* locale;
        QString okButton;
    } cases[] = {{"zh_CN.UTF-8", QStringLiteral(u"确定")}, {"en_US.UTF-8", QStringLiteral("OK")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        int exitCode = 0;
        const QString out = RunChild(QString::fromLatin1(c.locale), home.path(), &exitCode);
        EXPECT_EQ(exitCode, qt_support::kChildBodyResult) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("backend=1\n"))) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("window-thread=1\n")));
        EXPECT_TRUE(out.contains(QStringLiteral("ok-button=") + c.okButton + QLatin1Char('\n')))
            << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("program-name=test_qt\n")));
        EXPECT_TRUE(out.contains(QStringLiteral("icon=1\n")));
        EXPECT_TRUE(out.contains(QStringLiteral("backend-after=0\n")));
        // The program writes no settings file, Qt's file dialog included.
        EXPECT_TRUE(out.contains(QStringLiteral("file-dialog=0\n"))) << out.toStdString();
        QDirIterator written(home.path(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
        EXPECT_FALSE(written.hasNext()) << "written: " << written.next().toStdString();
    }
}

}  // namespace
