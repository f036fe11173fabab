// The answer pane under a fast stream: coalesced renders, the exact text at the end, and the
// first paint of each answer told once.

#include "core/markdown.h"
#include "shell/answer_view.h"
#include "shell/styles.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QThread>
#include <QUrl>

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

namespace {

// Takes the addresses the system browser would be asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

} // namespace

TEST(AnswerView, ALinkOpensInTheSystemBrowserAndTheAnswerStays) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QTextBrowser pane;
    pane.resize(320, 200);
    AnswerView view(&pane, nullptr);
    view.show_markdown(QStringLiteral("[Doku](https://example.org/x)"));
    view.flush();
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    const QTextCursor start(pane.document());
    const QPoint on_link = pane.cursorRect(start).center() + QPoint(4, 0);
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, on_link);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened[0], QUrl(QStringLiteral("https://example.org/x")));
    EXPECT_EQ(pane.toPlainText(), QStringLiteral("Doku")); // not replaced by the address
}

// A line that can't break anywhere (an address, a hash, code) wraps inside the pane: nothing
// to scroll sideways, whatever it sits in.
TEST(AnswerView, ALongUnbreakableLineWrapsInsideThePane) {
    const QString word(400, u'x');
    const QString texts[] = {
        word,
        QStringLiteral("`%1`").arg(word),
        QStringLiteral("```\n%1\n```").arg(word),
        QStringLiteral("| a |\n|---|\n| %1 |").arg(word),
        QStringLiteral("1. %1").arg(word),
        QStringLiteral("```\n        %1\n```").arg(QString(200, u'=')),
        QString(300, QChar(0x2500)),
    };
    for (const QString &text : texts) {
        QTextBrowser pane;
        pane.setObjectName(QStringLiteral("answer"));
        pane.setStyleSheet(answer_style(13));
        pane.document()->setDefaultStyleSheet(ANSWER_DOCUMENT_STYLE);
        pane.resize(292, 300);
        AnswerView view(&pane, nullptr);
        view.show_markdown(text);
        view.flush();
        pane.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
        EXPECT_EQ(pane.horizontalScrollBar()->maximum(), 0) << text.left(12).toStdString();
    }
}

#include "test_answer_view.moc"
