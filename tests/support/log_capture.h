#pragma once
// Collects the log entries made while it lives, as "LEVEL logger: message".

#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace zelvora::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString &line) const { return lines().contains(line); }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &);
    QtMessageHandler _previous;
};

} // namespace zelvora::test
