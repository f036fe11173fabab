#pragma once
// The worker's signals as its background threads emit them.

#include <QObject>
#include <QString>

namespace zelvora {

// Relays signals from background threads: it lives on the GUI thread and is owned by the
// worker's shared core, so it outlives the Worker while threads still finish.
class WorkerSignals : public QObject {
    Q_OBJECT
signals:
    void transcript_partial(const QString &text);
    void transcript_final(const QString &text);
    void answer_chunk(const QString &text);
    void answer_done();
    void transcription_copied(const QString &text);
    void status_changed(const QString &status);
    void error_occurred(const QString &message);
};

} // namespace zelvora
