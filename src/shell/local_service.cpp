/*
 * Keeps one backend process running for this user and reports its state through a signal. Launches
 * go through _launch(), which uses a service that already holds the lock, or writes the
 * configuration and starts a QProcess. What follows is driven by signals: the listening line on
 * standard output means ready, an exit means restart, retry or failure, and two timers bring
 * control back to _launch(). _process is non-null just while this object has a child of its own,
 * and start(), restart() and _launch() branch on that.
 */
#include "shell/local_service.h"

#include "core/store.h"
#include "platform/child_process.h"

#include <QLoggingCategory>
#include <QProcessEnvironment>

namespace zelvora {

namespace {

Q_LOGGING_CATEGORY(lcService, "zelvora.service")

// What the service prints once it listens (server/main.cpp), and its exit code when another
// instance holds the lock.
constexpr char kListening[] = "zelvora-backend listening on ";
constexpr int kAlreadyRunning = 3;
constexpr qsizetype kLogTail = 4096;

const QString kStarting = QStringLiteral("Dienst startet...");
const QString kReady = QStringLiteral("Ready");
const QString kFailed = QStringLiteral("Dienst: Fehler");

} // namespace

LocalService::LocalService(DeviceStore &store, ServiceHome home, Options options, QObject *parent)
    : QObject(parent)
    , _store(store)
    , _home(std::move(home))
    , _options(std::move(options)) {
    _watch.setInterval(_options.watch_ms);
    connect(&_watch, &QTimer::timeout, this, &LocalService::_watch_running_service);
    _restart_timer.setSingleShot(true);
    connect(&_restart_timer, &QTimer::timeout, this, &LocalService::_launch);
}

LocalService::~LocalService() {
    _watch.stop();
    _restart_timer.stop();
    _stop_process();
}

qint64 LocalService::process_id() const {
    return _process ? _process->processId() : 0;
}

// Does nothing while a child exists or a service started elsewhere is in use, as that one counts
// as ready without a _process. After a failure it tries again with a fresh count.
void LocalService::start() {
    if (_process || _state == State::ready)
        return;
    _failed_starts = 0;
    _launch();
}

void LocalService::restart() {
    if (!_process) { // another process's service, or none: start afresh
        _watch.stop();
        _failed_starts = 0;
        _launch();
        return;
    }
    qCInfo(lcService).noquote() << QStringLiteral("Restarting the local service");
    // Set before terminate(), because _on_finished() tells an exit that was asked for from a crash
    // by this flag.
    _restarting = true;
    _set(State::starting, kStarting);
    _process->terminate(); // _on_finished starts it again
}

// Whether another process (a service of this user started elsewhere) holds the lock.
bool LocalService::_held_elsewhere() const {
    return lock_held_elsewhere(_home.lock_file());
}

void LocalService::_launch() {
    // The restart timer may fire after restart() has already launched; a second child must not
    // replace the first.
    if (_process)
        return;
    if (_held_elsewhere()) {
        _use_running_service();
        return;
    }
    if (const QString failure = _home.write_config(_store); !failure.isEmpty()) {
        _reason = failure;
        _set(State::failed, kFailed, QStringLiteral("Lokaler Dienst: %1").arg(failure));
        return;
    }
    // Leftovers of the last run would otherwise join the first line of this one or supply its
    // failure reason.
    _out.clear();
    _err.clear();
    _process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A key set in Einstellungen wins over one in the program's environment.
    for (const ServiceSetting &s : SERVICE_SETTINGS)
        if (s.env)
            if (const QString value = _store.service_setting(s.key); !value.isEmpty())
                env.insert(QString::fromLatin1(s.env), value);
    _process->setProcessEnvironment(env);
    end_with_program(*_process); // also when the program is killed, where the system can
    connect(_process, &QProcess::readyReadStandardOutput, this, &LocalService::_on_output);
    connect(_process, &QProcess::readyReadStandardError, this, [this] {
        const QByteArray chunk = _process->readAllStandardError();
        for (const QByteArray &line : chunk.split('\n'))
            if (!line.trimmed().isEmpty()) // the service never logs a key or a question
                qCDebug(lcService).noquote() << QString::fromUtf8(line);
        // Keeps the last 4096 bytes: 4000 stored plus a chunk of 200 drops the oldest 104.
        _err = (_err + chunk).right(kLogTail);
    });
    connect(_process, &QProcess::finished, this, &LocalService::_on_finished);
    // A crash also brings finished(), which handles it; a program that never started does not, so
    // that case is cleaned up from here.
    connect(_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            _on_failed_to_start();
    });
    _set(State::starting, kStarting);
    qCInfo(lcService).noquote()
        << QStringLiteral("Starting the local service on port %1").arg(_home.port());
    _process->start(_options.program, {QStringLiteral("--config"), _home.config_file()});
}

void LocalService::_on_output() {
    _out += _process->readAllStandardOutput();
    qsizetype end;
    // A read may end inside a line or hold several. From "abc", a line break and "de" the loop
    // takes "abc" and leaves "de" in _out for the next read.
    while ((end = _out.indexOf('\n')) >= 0) {
        const QByteArray line = _out.left(end);
        _out.remove(0, end + 1);
        if (line.startsWith(kListening) && _state != State::ready) {
            _failed_starts = 0;
            _reason.clear();
            qCInfo(lcService).noquote() << QStringLiteral("The local service is ready");
            _set(State::ready, kReady);
        }
    }
}

// Runs inside a signal of the process, hence deleteLater(), which also keeps p valid for
// errorString() below. Goes straight to failed without a retry.
void LocalService::_on_failed_to_start() {
    QProcess *p = _process;
    _process = nullptr;
    p->disconnect(this);
    p->deleteLater();
    _reason =
        QStringLiteral("%1 lässt sich nicht starten (%2)").arg(_options.program, p->errorString());
    qCWarning(lcService).noquote() << QStringLiteral("Local service: %1").arg(_reason);
    _set(State::failed, kFailed, QStringLiteral("Lokaler Dienst: %1").arg(_reason));
}

// Looks for a taken port first, then the service's own last error line, then falls back to the
// exit code. The prefix is 17 characters long, which mid(17) cuts off.
QString LocalService::_failure_reason(int code) const {
    QString last;
    for (const QByteArray &line : _err.split('\n'))
        if (line.startsWith("zelvora-backend: "))
            last = QString::fromUtf8(line.mid(17)).trimmed();
    if (_err.contains("ddress already in use"))
        return QStringLiteral("Port %1 ist von einem anderen Programm belegt").arg(_home.port());
    if (!last.isEmpty())
        return last;
    return QStringLiteral("beendet mit Code %1").arg(code);
}

void LocalService::_on_finished(int code, QProcess::ExitStatus status) {
    QProcess *p = _process;
    _process = nullptr;
    p->deleteLater();
    const bool was_ready = _state == State::ready;
    // Checked first: an exit after terminate() may be reported as a crash and must not count as a
    // failed start.
    if (_restarting) {
        _restarting = false;
        _launch();
        return;
    }
    if (status == QProcess::NormalExit && code == kAlreadyRunning) {
        _use_running_service(); // another start of this user's service came first
        return;
    }
    if (was_ready) {
        qCWarning(lcService).noquote()
            << QStringLiteral("The local service ended (%1); starting it again")
                   .arg(status == QProcess::CrashExit ? QStringLiteral("crashed")
                                                      : QStringLiteral("code %1").arg(code));
        _set(State::starting, kStarting,
             QStringLiteral("Der lokale Dienst wurde beendet und startet neu."));
        _restart_timer.start(_options.restart_delay_ms);
        return;
    }
    _reason = _failure_reason(code);
    // With the default of 3, crashes one and two start the timer and the third fails. An ordinary
    // exit with an error code fails at once. The state stays starting between tries.
    if (++_failed_starts < _options.max_failed_starts && status == QProcess::CrashExit) {
        _restart_timer.start(_options.restart_delay_ms);
        return;
    }
    qCWarning(lcService).noquote() << QStringLiteral("The local service failed: %1").arg(_reason);
    _set(State::failed, kFailed, QStringLiteral("Lokaler Dienst: %1").arg(_reason));
}

// This user's service runs already, started by another process: used as it is, and looked at
// now and then, so that ours starts when that one ends.
void LocalService::_use_running_service() {
    qCInfo(lcService).noquote() << QStringLiteral("The local service runs already: using it");
    _set(State::ready, kReady);
    _watch.start();
}

void LocalService::_watch_running_service() {
    if (_held_elsewhere())
        return;
    // Stopped before _launch(), which starts the watch again if yet another process has taken the
    // lock meanwhile.
    _watch.stop();
    _set(State::starting, kStarting,
         QStringLiteral("Der lokale Dienst wurde beendet und startet neu."));
    _launch();
}

void LocalService::_set(State state, const QString &status, const QString &message) {
    _state = state;
    emit state_changed(state, status, message);
}

void LocalService::_stop_process() {
    if (!_process)
        return;
    QProcess *p = _process;
    _process = nullptr;
    p->disconnect(this); // its exit is asked for: nothing starts again
    p->terminate();
    // Blocks the calling thread: by default up to 3 seconds after terminate(), then at most 1 more
    // after kill().
    if (!p->waitForFinished(_options.stop_wait_ms)) {
        p->kill();
        p->waitForFinished(1000);
    }
    delete p;
}

} // namespace zelvora
