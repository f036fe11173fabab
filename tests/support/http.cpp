#include "support/http.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <curl/curl.h>

#include <cstdlib>

namespace zelvora::test {

namespace {
size_t collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}
} // namespace

HttpResult https_post(const std::string &url, const std::string &body,
                      const std::map<std::string, std::string> &headers, const std::string &ca_file,
                      long timeout_s) {
    HttpResult result;
    CURL *curl = curl_easy_init();
    curl_slist *list = nullptr;
    for (const auto &[k, v] : headers)
        list = curl_slist_append(list, (k + ": " + v).c_str());
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    result.curl_code = curl_easy_perform(curl);
    result.curl_error = error;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return result;
}

std::string tls_exchange(int port, const std::string &ca_file, const std::string &bytes,
                         int timeout_ms, const std::string &from) {
    QSslSocket socket;
    if (!from.empty() && !socket.bind(QHostAddress(QString::fromStdString(from))))
        return {};
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca_file)));
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("localhost"), static_cast<quint16>(port));
    if (!socket.waitForEncrypted(timeout_ms))
        return {};
    socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
    std::string answer;
    // A response with its whole Content-Length body is complete.
    auto complete = [&answer] {
        const auto end = answer.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        const QByteArray head = QByteArray::fromStdString(answer.substr(0, end)).toLower();
        const qsizetype at = head.indexOf("\r\ncontent-length:");
        if (at < 0)
            return false;
        const qsizetype line_end = head.indexOf("\r\n", at + 2);
        const long length =
            head.mid(at + 17, line_end < 0 ? -1 : line_end - at - 17).trimmed().toLong();
        return answer.size() >= end + 4 + static_cast<std::size_t>(length);
    };
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms && !complete()) {
        if (socket.waitForReadyRead(100))
            answer += socket.readAll().toStdString();
        else if (socket.state() != QAbstractSocket::ConnectedState)
            break;
    }
    answer += socket.readAll().toStdString();
    return answer;
}

int status_of(const std::string &response) {
    if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12)
        return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

} // namespace zelvora::test
