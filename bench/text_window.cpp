// The start-up benchmark's second reference: the bare window with one line of text and one
// emoji button, in Qt's own style. It pays what any window with text pays before its first
// paint (the font configuration, a text face and the colour-emoji face, their shaping), and
// nothing of the program's own.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window.resize(340, 600);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("zelvora")));
    layout->addWidget(new QPushButton(QString::fromUtf8("🎤")));
    layout->addStretch();
    window.show();
    window.raise();
    window.activateWindow();
    return QApplication::exec();
}
