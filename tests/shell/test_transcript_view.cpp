// The transcript under a run of results: what it shows is always the text it was given, and
// each update replaces only what differs from the text on show (a call's earlier lines stay
// as they are laid out).

#include "shell/transcript_view.h"

#include <QTextDocument>

#include <gtest/gtest.h>

#include <vector>

using namespace zelvora;

namespace {

struct Step {
    QString text;           // what the worker reports
    qsizetype first_change; // where the document may first change: the words on show before it stay
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

const QString kMe = QStringLiteral("Ich: ");
const QString kThem = QString::fromUtf8("Gegenüber: ");

} // namespace

TEST(TranscriptView, ShowsEachTextAndReplacesOnlyWhatChanged) {
    const QString call = kThem + QStringLiteral("Erzählen Sie von Ihrem letzten Projekt.\n") + kMe +
                         QStringLiteral("Ein Compiler für");
    const std::vector<Case> cases = {
        {"finals appended, a partial replaced",
         {{QStringLiteral("wie"), 0},
          {QString::fromUtf8("Wie spät"), 0}, // the partial's word corrected by the final
          {QString::fromUtf8("Wie spät ist"), 8},
          {QString::fromUtf8("Wie spät ist es?"), 9},
          {QString::fromUtf8("Wie spät ist es? Und"), 16}}},
        {"a partial that shrinks, then a different one",
         {{QStringLiteral("Was ist ein Threadpool"), 0},
          {QStringLiteral("Was ist ein Thread"), 18},
          {QStringLiteral("Was ist ein Thread?"), 18},
          {QStringLiteral("Was ist eine Queue?"), 11}}},
        {"a call's labelled lines, the newest turn growing",
         {{kThem + QStringLiteral("Erzählen Sie"), 0},
          {kThem + QStringLiteral("Erzählen Sie von Ihrem letzten Projekt."), kThem.size() + 12},
          {call, kThem.size() + 39},
          {call + QStringLiteral(" Mikrocontroller"), call.size()},
          {call + QStringLiteral(" Mikrocontroller.\n") + kThem + QStringLiteral("Warum?"),
           call.size() + 16}}},
        {"the screen's note over the question, then cleared",
         {{QStringLiteral("Bildschirm: 1.234 Zeichen"), 0},
          {QStringLiteral("Bildschirm: 1.234 Zeichen\nWas"), 25},
          {QString(), 0},
          {QStringLiteral("Neu"), 0}}},
        {"characters outside the basic plane that share their first half",
         {{QString::fromUtf8("Gut 😀"), 0}, {QString::fromUtf8("Gut 😃"), 4}}},
    };
    for (const Case &c : cases) {
        TranscriptView view;
        view.resize(300, 60);
        view.show();
        qsizetype changed_at = -1;
        QObject::connect(view.document(), &QTextDocument::contentsChange,
                         [&](int position, int, int) {
                             if (changed_at < 0 || position < changed_at)
                                 changed_at = position;
                         });
        for (const Step &step : c.steps) {
            changed_at = -1;
            view.show_text(step.text);
            EXPECT_EQ(view.document()->toPlainText(), step.text) << c.name;
            EXPECT_EQ(view.text(), step.text) << c.name;
            EXPECT_GE(changed_at, step.first_change)
                << c.name << ": " << step.text.toStdString() << " re-laid from " << changed_at;
        }
    }
}
