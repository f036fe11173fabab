#pragma once
// Runs the event loop in short steps until `done` or `ms` have passed: the benchmarks' wait
// for what the program does on its own threads and the GUI thread.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

inline void pump_until(const std::function<bool()> &done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}
