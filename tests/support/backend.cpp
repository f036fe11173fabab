/*
 * Runs the service as a child process for a test and makes the files it needs: certificates, a
 * configuration and a provider's key. A configuration is the defaults with the test's own members
 * merged in, written to a temporary directory that lives as long as the run. Backend starts the
 * binary on it and learns the port from the child's stdout, while stderr gathers in one log that
 * its methods share. The certificates are made on first use and then serve the whole process.
 */
#include "support/backend.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>

namespace zelvora::test {

// The file has a fixed name, so a second call on the same `dir` replaces the first key. `dir` must
// outlive the service's use of the file, because the directory goes with it.
nlohmann::json provider_key(const QTemporaryDir &dir, const std::string &key) {
    const QString path = dir.filePath(QStringLiteral("provider-key"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::fromStdString(key + "\n")) < 0)
        throw std::runtime_error("cannot write " + path.toStdString());
    // Pairs that start with a string make a JSON object here, not an array of arrays.
    return {{"key_file", path.toStdString()}, {"key_env", "ZELVORA_TEST_NO_SUCH_VARIABLE"}};
}

namespace {
// A CA and a localhost certificate made by scripts/local-ca, once per process.
TestPki make_pki(QTemporaryDir &dir) {
    const QString script = QStringLiteral(ZELVORA_SOURCE_DIR "/scripts/local-ca");
    // QProcess::execute gives a negative value when the script can't start or crashes, so this one
    // test covers those cases as well as a failing exit.
    if (QProcess::execute(script, {dir.path()}) != 0)
        throw std::runtime_error("scripts/local-ca failed");
    return {dir.path(), dir.path() + "/ca.pem", dir.path() + "/server.pem",
            dir.path() + "/server.key"};
}
} // namespace

const TestPki &test_pki() {
    // Static like the paths that point into it: the files stay until the process ends, and later
    // calls return the same PKI without running the script again.
    static QTemporaryDir dir;
    static const TestPki pki = make_pki(dir);
    return pki;
}

const TestPki &other_pki() {
    static QTemporaryDir dir;
    static const TestPki pki = make_pki(dir);
    return pki;
}

std::pair<QString, QString> test_cert_for(const QString &name) {
    const TestPki &pki = test_pki();
    const QString key = pki.dir + "/" + name + ".key", cert = pki.dir + "/" + name + ".pem";
    // The certificate is what the second openssl call writes, after the key, so finding it means
    // that an earlier call made the pair.
    if (QFile::exists(cert))
        return {cert, key};
    // The name goes into an extension file because `openssl x509 -req` does not by default take
    // extensions over from the request, and TLS clients check the host against subjectAltName.
    const QString csr = pki.dir + "/" + name + ".csr", ext = pki.dir + "/" + name + ".ext";
    QFile e(ext);
    if (!e.open(QIODevice::WriteOnly) ||
        e.write(("subjectAltName=DNS:" + name + "\n").toUtf8()) < 0)
        throw std::runtime_error("cannot write the certificate extension file");
    // Closed now so that the buffered text is on disk before openssl reads it.
    e.close();
    // `-nodes` leaves the key without a passphrase, so nothing prompts. The signing step runs only
    // if the request was made.
    if (QProcess::execute("openssl",
                          {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-subj", "/CN=" + name, "-keyout", key, "-out", csr}) != 0 ||
        QProcess::execute("openssl",
                          {"x509", "-req", "-in", csr, "-CA", pki.ca, "-CAkey", pki.dir + "/ca.key",
                           "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", cert}) != 0)
        throw std::runtime_error("openssl could not make a certificate for " + name.toStdString());
    return {cert, key};
}

namespace {

// The defaults (port 0, the test PKI, scripted engines, the secret in `dir`) with `overrides`,
// written to `dir`/config.json; its path.
QString write_config(const QTemporaryDir &dir, const nlohmann::json &overrides) {
    const TestPki &pki = test_pki();
    nlohmann::json config = {
        {"port", 0},
        {"cert_file", pki.cert.toStdString()},
        {"key_file", pki.key.toStdString()},
        {"token_secret_file", (dir.path() + "/token-secret").toStdString()},
        {"engines", {{"stt", "scripted"}, {"answers", "scripted"}, {"tts", "scripted"}}},
    };
    // Objects merge member by member and null removes a member: {"engines": {"tts": "x"}} keeps
    // the other two engines scripted. Arrays are replaced whole.
    config.merge_patch(overrides);
    const QString path = dir.path() + "/config.json";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::fromStdString(config.dump(2))) < 0)
        throw std::runtime_error("cannot write the backend configuration");
    return path;
}

} // namespace

FailedStart start_expecting_failure(const nlohmann::json &config, long file_size_limit) {
    QTemporaryDir dir;
    const QString path = write_config(dir, config);
    QProcess process;
    // The modifier runs in the child between fork and exec, so the limit never touches the test
    // process. 0 is a real limit; a negative value means none.
    if (file_size_limit >= 0)
        process.setChildProcessModifier([file_size_limit] {
            ::signal(SIGXFSZ, SIG_IGN); // kept across exec: a write past the limit fails
            // RLIMIT_FSIZE counts for files and not for pipes, so the child's output still reaches
            // the test.
            const rlimit limit{static_cast<rlim_t>(file_size_limit),
                               static_cast<rlim_t>(file_size_limit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    process.start(QStringLiteral(ZELVORA_BACKEND_BINARY), {"--config", path});
    FailedStart result;
    if (!process.waitForStarted(5000))
        throw std::runtime_error("zelvora-backend did not start");
    QByteArray out;
    if (!process.waitForFinished(20000)) {
        process.terminate();
        process.waitForFinished(5000);
    }
    out = process.readAllStandardOutput();
    result.listened = out.contains("listening on");
    result.exit_code = process.exitCode();
    result.log = QString::fromUtf8(process.readAllStandardError());
    return result;
}

Backend::Backend(const nlohmann::json &overrides) {
    const QString path = write_config(_dir, overrides);

    // A benchmark may run another build's service beside this one's (before and after a
    // change, in the same run).
    _process.start(qEnvironmentVariable("ZELVORA_BENCH_BACKEND", ZELVORA_BACKEND_BINARY),
                   {"--config", path});
    if (!_process.waitForStarted(5000))
        throw std::runtime_error("zelvora-backend did not start");
    QElapsedTimer timer;
    timer.start();
    static const QRegularExpression listening("listening on https://[^:]+:(\\d+)");
    QByteArray out;
    while (timer.elapsed() < 20000) {
        // Returns early when output comes; the 100 ms only bound how long an exit or the deadline
        // goes unnoticed.
        _process.waitForReadyRead(100);
        out += _process.readAllStandardOutput();
        _log += _process.readAllStandardError();
        const auto m = listening.match(QString::fromUtf8(out));
        if (m.hasMatch()) {
            _port = m.captured(1).toInt();
            return;
        }
        // Tested after the reads, so that what a dying service wrote is in the message below.
        if (_process.state() != QProcess::Running)
            break;
    }
    // A constructor that throws doesn't run ~Backend; the QProcess member's own destructor kills a
    // child that is still running.
    throw std::runtime_error("zelvora-backend did not listen: " + _log.toStdString());
}

// Asks with SIGTERM first and kills after 5 s. After stop() has seen the process end there is
// nothing to do. The members go in reverse order, so the directory is removed after the process.
Backend::~Backend() {
    if (_process.state() == QProcess::Running) {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(2000);
        }
    }
}

QString Backend::log() {
    while (_process.waitForReadyRead(50)) // nothing else reads the pipe without an event loop
        _log += _process.readAllStandardError();
    // The wait watches stdout, the current read channel, and can return false although stderr text
    // came in meanwhile; this read picks that up.
    _log += _process.readAllStandardError();
    return QString::fromUtf8(_log);
}

int Backend::stop() {
    _process.terminate();
    _process.waitForFinished(10000);
    // Keeps the shutdown messages, so log() still returns them after the stop.
    _log += _process.readAllStandardError();
    return _process.exitCode();
}

} // namespace zelvora::test
