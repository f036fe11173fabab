#pragma once
// LocalService: this user's own backend service, which the program runs while it runs.
// It writes the service's configuration for each start (ServiceHome), starts the service
// (the engines chosen from the models and keys there), learns that it is up from the line
// it prints once it listens, says its state for the window (starting, ready, failed with the
// reason), starts it again when it dies, and stops it with the program. A service of this
// user that is already running (the lock in its folder is held) is used instead of a second.
//
// The program runs the service itself rather than leaving it to a systemd user unit: not
// every session has a user manager (containers, other init systems, a plain X session), the
// keys come from the program's settings through the service's environment at each start, the
// window has to say the state in words, and nothing holds the port or a loaded model in
// memory while the program isn't running. The service also ends if the program is killed
// (the parent-death signal).
//
// GUI thread only: QProcess, its signals and the timers run on it.

#include "clients/service_home.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

namespace zelvora {

class DeviceStore;

class LocalService : public QObject {
    Q_OBJECT
public:
    enum class State { stopped, starting, ready, failed };

    struct Options {
        QString program;             // zelvora-backend (service_program_path())
        int restart_delay_ms = 1000; // after the service died, before it starts again
        int max_failed_starts = 3;   // starts in a row that never got ready, then failed
        int watch_ms = 2000;         // how often another process's service is looked at
        int stop_wait_ms = 3000;     // for the service's own shutdown, then it is killed
    };

    // `home` must have been prepared (its port settled, its access key made).
    LocalService(DeviceStore &store, ServiceHome home, Options options, QObject *parent = nullptr);
    // Stops the service this object started, and waits for it.
    ~LocalService() override;

    // Starts the service, or takes the one of this user that already runs.
    void start();
    // Stops the service and starts it again: it chooses its engines anew from the models and
    // keys there now. For a change of the providers' settings, or a model that came.
    void restart();

    State state() const { return _state; }
    QString reason() const { return _reason; }
    // The service's process id while this object runs it; 0 otherwise.
    qint64 process_id() const;

signals:
    // `status`: the status line's words; `message`: what the answer pane says, or empty.
    void state_changed(zelvora::LocalService::State state, const QString &status,
                       const QString &message);

private:
    void _launch();
    void _on_output();
    void _on_finished(int code, QProcess::ExitStatus status);
    void _on_failed_to_start();
    void _use_running_service();
    void _watch_running_service();
    bool _held_elsewhere() const;
    QString _failure_reason(int code) const;
    void _set(State state, const QString &status, const QString &message = {});
    void _stop_process();

    DeviceStore &_store;
    ServiceHome _home;
    Options _options;
    QProcess *_process = nullptr; // owned by this object, while it runs a service
    QTimer _watch;                // another process's service: is it still there?
    QTimer _restart_timer;
    QByteArray _out; // the service's standard output, up to its next line break
    QByteArray _err; // the last lines of its log, for the reason of a failure
    State _state = State::stopped;
    QString _reason;
    int _failed_starts = 0;
    bool _restarting = false; // restart(): the exit that comes is asked for
};

} // namespace zelvora
