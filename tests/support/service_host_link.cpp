#include "support/service_host_link.h"

#include <QElapsedTimer>

#include <stdexcept>

namespace zelvora::test {

QString ServiceHostLink::required_variable(const char *name) {
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty())
        throw std::runtime_error(std::string(name) +
                                 " is not set: the Windows suites reach the service through the "
                                 "service host that scripts/test-windows starts");
    return value;
}

ServiceHostLink::ServiceHostLink() {
    const QString address = required_variable("ZELVORA_TEST_SERVICE_HOST");
    const qsizetype colon = address.lastIndexOf(u':');
    _socket.connectToHost(address.left(colon), address.mid(colon + 1).toUShort());
    if (!_socket.waitForConnected(10000))
        throw std::runtime_error("the service host at " + address.toStdString() +
                                 " does not answer: " + _socket.errorString().toStdString());
}

ServiceHostLink::~ServiceHostLink() {
    // The host ends what this connection made when it sees the connection close; waiting for
    // that close keeps a service from outliving its test.
    _socket.disconnectFromHost();
    if (_socket.state() != QAbstractSocket::UnconnectedState)
        _socket.waitForDisconnected(15000);
}

nlohmann::json ServiceHostLink::call(const nlohmann::json &request, int timeout_ms) {
    _socket.write(QByteArray::fromStdString(request.dump() + "\n"));
    QElapsedTimer timer;
    timer.start();
    qsizetype end = -1;
    while ((end = _pending.indexOf('\n')) < 0) {
        if (timer.elapsed() > timeout_ms || _socket.state() != QAbstractSocket::ConnectedState)
            throw std::runtime_error("the service host did not answer " + request.dump());
        if (_socket.waitForReadyRead(100))
            _pending += _socket.readAll();
    }
    const QByteArray line = _pending.left(end);
    _pending.remove(0, end + 1);
    nlohmann::json answer = nlohmann::json::parse(line.toStdString());
    if (answer.contains("error"))
        throw std::runtime_error("the service host: " + answer["error"].get<std::string>());
    return answer;
}

} // namespace zelvora::test
