// Qt tests need one QApplication for the whole program; they run offscreen
// unless a platform was chosen. Started with kRunWithQtChild as its only
// argument, the program instead plays the real program's start through
// RunWithQt (which makes its own QApplication), for run_with_qt_test.cpp.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "qt/support/run_with_qt_child.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (argc == 2 && std::strcmp(argv[1], qt_support::kRunWithQtChild) == 0)
        return qt_support::RunWithQtChild(argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
