// Entry point of the widget suites: a QApplication on the platform QT_QPA_PLATFORM names
// (offscreen in ctest).

#include "core/process_setup.h"
#include "shell/qt_texts.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    zelvora::prepare_process(); // as the program does
    // Test discovery runs the binary without ctest's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    zelvora::install_qt_german_texts(); // as the program does
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
