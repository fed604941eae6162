// The whole program on Qt's offscreen platform: one QApplication and one
// installed QtBackend for every test, as the program itself runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gui/qt/qt_app.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    return platform::gui::RunWithQt(argc, argv, [] { return RUN_ALL_TESTS(); });
}
