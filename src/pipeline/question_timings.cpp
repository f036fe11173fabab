#include "pipeline/question_timings.h"

#include <QStringList>

namespace zelvora {

namespace {

QString span(const char *name, double from, double to) {
    const QString value =
        from > 0 && to > 0 ? QStringLiteral("%1 s").arg(to - from, 0, 'f', 3) : QStringLiteral("-");
    return QStringLiteral("%1 %2").arg(QLatin1String(name), value);
}

} // namespace

QString QuestionTimings::text() const {
    if (decided > 0)
        return QStringList{
            span("last word->decided", stop, decided),
            span("last word->answer request", stop, request),
            span("request->first token", request, first_token),
            span("first token->painted", first_token, painted),
            span("last word->first painted word", stop, painted),
            QStringLiteral("drafts %1 started, %2 dropped").arg(drafts_started).arg(drafts_dropped)}
            .join(QStringLiteral(", "));
    return QStringList{span("press->capture", press, capture),
                       span("press->socket ready", press, socket_ready),
                       span("press->first partial", press, first_partial),
                       span("stop->last final", stop, flushed),
                       span("stop->answer request", stop, request),
                       span("request->first token", request, first_token),
                       span("first token->painted", first_token, painted),
                       span("stop->first painted word", stop, painted)}
        .join(QStringLiteral(", "));
}

} // namespace zelvora
