// Entry point of the suites that need the window system itself (the screen as the user sees
// it): a private X server for the whole process, and the QApplication on it through xcb.
// Listing the tests needs neither.

#include "shell/qt_texts.h"
#include "support/xvfb.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

int main(int argc, char **argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    std::unique_ptr<zelvora::test::Xvfb> x;
    if (listing) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        x = std::make_unique<zelvora::test::Xvfb>(QStringLiteral("1920x1080x24"));
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("WAYLAND_DISPLAY");
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        zelvora::install_qt_german_texts(); // as the program does
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
