#pragma once
// SingleInstance: one window per user. The first start listens on a local socket in the
// user's runtime folder; a second start finds it, asks the running program to bring its
// window forward, and ends (no second overlay whose hotkey the first one holds).

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace zelvora {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `dir`: where the socket and its lock live (the user's runtime folder by default).
    explicit SingleInstance(QString dir = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when another instance runs and was asked to show its window: this one ends.
    // Otherwise this instance listens from now on, and `show` runs on each later start.
    bool hand_over(std::function<void()> show);

    QString socket_path() const { return _socket; }

private:
    QString _socket;
    QLockFile _lock;
    QLocalServer *_server = nullptr; // owned by this object
    std::function<void()> _show;
};

} // namespace zelvora
