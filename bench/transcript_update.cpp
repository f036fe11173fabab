// The transcript's cost per update in a long call: every partial result brings the whole text
// again, a call's labelled lines with the words still being recognised last. For a call of 10
// and 100 KB (a 60-minute two-sided call is about 60 KB), each update is timed from the text
// handed over to the window painted: the window's transcript, beside the word-wrapped label
// in a scroll area it replaced, both in the window's style sheet.
// Usage: transcript_update [UPDATES]   (QT_QPA_PLATFORM=offscreen or under an X server)

#include "percentile.h"
#include "shell/styles.h"
#include "shell/transcript_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <vector>

using namespace zelvora;

namespace {

const QStringList kWords =
    QString::fromUtf8("also ich habe in meinem letzten Projekt einen Compiler für "
                      "Mikrocontroller geschrieben und dabei viel über Register gelernt")
        .split(u' ');

// A call's text of about `bytes`: turns of both sides, one line each.
QString call_of(int bytes) {
    QString text;
    int turn = 0, word = 0;
    while (text.toUtf8().size() < bytes) {
        text += (turn % 2 ? QStringLiteral("Ich:") : QString::fromUtf8("Gegenüber:"));
        for (int i = 0; i < 30; ++i)
            text += u' ' + kWords[word++ % kWords.size()];
        text += u'\n';
        ++turn;
    }
    return text;
}

// Counts the paints of a widget: each timed update must end painted.
struct PaintCount : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The window's column around the transcript, with the window's sheet.
struct Column {
    QWidget window;
    explicit Column(QWidget *transcript) {
        window.setStyleSheet(STYLESHEET);
        window.resize(340, 200);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(14, 12, 14, 12);
        layout->addWidget(transcript);
        layout->addStretch();
        window.show();
        QElapsedTimer waited;
        waited.start();
        while (!(window.windowHandle() && window.windowHandle()->isExposed()) &&
               waited.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
};

// Per update: the newest turn grows by a word (a partial); every eighth word is final (the same
// text again), every thirtieth starts a new turn. Returns the milliseconds of each update, to
// the window painted.
std::vector<double> run(const std::function<void(const QString &)> &show, QWidget &window,
                        const QString &start, int updates) {
    QString finals = start + QStringLiteral("Ich:");
    std::vector<double> ms;
    for (int i = 0; i < updates; ++i) {
        const QString partial = finals + u' ' + kWords[i % kWords.size()];
        QElapsedTimer t;
        t.start();
        show(partial);
        QApplication::sendPostedEvents(); // the layout's requests, as the event loop would
        window.repaint();
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (i % 8 == 7) {
            finals = partial;
            if (i % 30 == 29)
                finals += QStringLiteral("\nGegenüber:");
            show(finals);
            QApplication::sendPostedEvents();
            window.repaint();
        }
    }
    return ms;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const int updates = argc > 1 ? std::atoi(argv[1]) : 200;
    std::printf("%-44s %10s %10s %10s\n", "per update, to the window painted (ms)", "p50", "p99",
                "max");
    for (const int kb : {10, 100}) {
        const QString start = call_of(kb * 1024);

        auto *view = new TranscriptView;
        view->setObjectName(QStringLiteral("transcript"));
        view->setMaximumHeight(60);
        Column with_view(view);
        view->show_text(start);
        PaintCount view_paints;
        view->viewport()->installEventFilter(&view_paints);
        const std::vector<double> now =
            run([view](const QString &t) { view->show_text(t); }, with_view.window, start, updates);

        // The reference: the label the transcript was, in its scroll area.
        auto *label = new QLabel;
        label->setObjectName(QStringLiteral("transcript"));
        label->setStyleSheet(
            QStringLiteral("QLabel#transcript { font-size: 13px; color: #c8c8cc; padding: 6px; "
                           "background-color: rgba(255, 255, 255, 8); border-radius: 6px; }"));
        label->setWordWrap(true);
        label->setMinimumHeight(60);
        label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        auto *scroll = new QScrollArea;
        scroll->setWidget(label);
        scroll->setWidgetResizable(true);
        scroll->setMaximumHeight(60);
        scroll->setStyleSheet(SCROLL_AREA_STYLE);
        Column with_label(scroll);
        label->setText(start);
        PaintCount label_paints;
        label->installEventFilter(&label_paints);
        const std::vector<double> before = run(
            [label, scroll](const QString &t) {
                label->setText(t);
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            },
            with_label.window, start, updates);

        const auto print = [](const QString &name, const std::vector<double> &v) {
            std::printf("%-44s %10.2f %10.2f %10.2f\n", qPrintable(name), percentile(v, 0.5),
                        percentile(v, 0.99), percentile(v, 1.0));
        };
        print(QStringLiteral("%1 KB call: the transcript").arg(kb), now);
        print(QStringLiteral("%1 KB call: reference, the word-wrapped label").arg(kb), before);
        std::printf("  (paints: %d of the transcript, %d of the label, for %d updates)\n",
                    view_paints.paints, label_paints.paints, updates);
    }
    return 0;
}
