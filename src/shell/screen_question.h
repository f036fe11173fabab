#pragma once
// ScreenQuestion: the screen's text for a question. A screenshot without this program's
// windows, read off the GUI thread by the worker; while a recording runs the text goes with
// the question being spoken, otherwise what the screen asks is answered at once. It says
// what went wrong in the window's words and leaves the window's look to the window.

#include <QObject>
#include <QString>

#include <functional>

class QImage;
class QWidget;

namespace zelvora {

class ScreenShot;
class Worker;

class ScreenQuestion : public QObject {
    Q_OBJECT
public:
    // window: whose windows step aside for the screenshot, and the parent. recording: whether
    // the window is recording, asked when the text has been read. `worker` must outlive this.
    ScreenQuestion(QWidget *window, Worker &worker, std::function<bool()> recording);

    // The screen's button and hotkey. A press while a reading is under way does nothing.
    // GUI thread, as everything here.
    void ask();
    bool reading() const { return _reading; }

    // "Bildschirm: 1.234 Zeichen" once a text has been read, until cleared (at the next press):
    // the transcript shows it over the words.
    const QString &note() const { return _note; }
    void clear_note() { _note.clear(); }

signals:
    void reading_changed(bool reading);
    // The text was read and goes to the worker right after this: with the question being
    // recorded (`attached`) or as a question of its own, which takes the answer pane.
    void asking(bool attached);
    // No text went anywhere, and why ("Bildschirm: ..."). `recording`: a recording goes on
    // without the screen; otherwise nothing was asked.
    void failed(const QString &message, bool recording);

private:
    void _on_captured(const QImage &image, const QString &failure);
    void _on_read(const QString &text, const QString &failure);

    Worker &_worker;
    ScreenShot *_shot; // a child
    std::function<bool()> _recording;
    bool _reading = false;
    QString _note;
};

} // namespace zelvora
