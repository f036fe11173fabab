// The start-up benchmark's reference: an empty frameless, always-on-top Qt window of the
// overlay's size, shown the way the program shows its own.

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window.resize(340, 600);
    window.show();
    window.raise();
    window.activateWindow();
    return QApplication::exec();
}
