#pragma once
// Waiting in tests: runs the Qt event loop (queued signals, sockets) until a condition holds
// or the time is up.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace zelvora::test {

template <typename Done> bool pump_until(Done done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return done();
}

inline void pump(int ms) {
    pump_until([] { return false; }, ms);
}

} // namespace zelvora::test
