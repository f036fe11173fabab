// The answer pane under a fast stream: coalesced renders, the exact text at the end, and the
// first paint of each answer told once.

#include "core/markdown.h"
#include "shell/answer_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextBrowser>
#include <QThread>

#include <gtest/gtest.h>

using namespace zelvora;

namespace {

void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

} // namespace

TEST(AnswerView, AFastStreamIsCoalescedAndEndsExact) {
    QTextBrowser pane;
    AnswerView view(&pane, nullptr);
    QString text;
    // Two thousand pieces with no time between them: the pane renders the first at once and
    // the newest when the next render is due, never once per piece.
    for (int i = 0; i < 2000; ++i) {
        text += QStringLiteral("**word** %1 ").arg(i);
        if (i % 40 == 0)
            text += QStringLiteral("\n\n- item\n\n");
        view.show_markdown(text);
    }
    EXPECT_LT(view.renders(), 5);
    view.flush();
    QTextBrowser whole;
    whole.setHtml(markdown_to_html(text));
    EXPECT_EQ(pane.toHtml(), whole.toHtml());
    // A render that is due runs by itself, with the newest text. When it is due depends on
    // what the last render cost (four times it; under a sanitizer that is more than 200 ms).
    view.show_markdown(text + QStringLiteral("end"));
    whole.setHtml(markdown_to_html(text + QStringLiteral("end")));
    for (int i = 0; i < 250 && pane.toHtml() != whole.toHtml(); ++i)
        pump(20);
    EXPECT_EQ(pane.toHtml(), whole.toHtml());
}

TEST(AnswerView, TheFirstPaintOfEachAnswerIsToldOnce) {
    QTextBrowser pane;
    AnswerView view(&pane, nullptr);
    int told = 0;
    view.on_first_paint = [&told] { ++told; };
    pane.show();
    pump(100);
    EXPECT_EQ(told, 0) << "an empty pane painted is no answer";
    view.show_markdown(QStringLiteral("Erste"));
    pump(100);
    view.show_markdown(QStringLiteral("Erste Worte"));
    pane.viewport()->update();
    pump(100);
    EXPECT_EQ(told, 1);
    view.show_markdown(QString()); // the next answer starts
    view.show_markdown(QStringLiteral("Zweite"));
    pump(100);
    EXPECT_EQ(told, 2);
}
