#include "clients/claude.h"

#include "clients/http_transfer.h"
#include "core/logging.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace zelvora {

namespace {

// Splits a byte stream into lines ending in LF, CR LF or CR, as Server-Sent Events define.
class LineReader {
public:
    template <typename OnLine> bool feed(const char *data, size_t n, OnLine on_line) {
        for (size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (_after_cr && c == '\n') { // the LF of a CR LF pair
                _after_cr = false;
                continue;
            }
            _after_cr = false;
            if (c == '\n' || c == '\r') {
                _after_cr = c == '\r';
                std::string line;
                line.swap(_line);
                if (!on_line(line))
                    return false;
            } else {
                _line += c;
            }
        }
        return true;
    }
    // The last line when the body ends without a line break.
    template <typename OnLine> bool finish(OnLine on_line) {
        if (_line.empty())
            return true;
        std::string line;
        line.swap(_line);
        return on_line(line);
    }

private:
    std::string _line;
    bool _after_cr = false;
};

} // namespace

ClaudeClient::ClaudeClient(QString base_url, int timeout, QString ca_bundle)
    : _base(std::move(base_url)), _timeout(timeout), _ca_bundle(std::move(ca_bundle)) {
    ensure_curl();
}

QString ClaudeClient::stream_answer(const QString &question, const QString &device_id,
                                    const QString &token, const QString &language,
                                    const QString &mode, const QString &length,
                                    const TextCallback &on_token,
                                    const TextCallback &on_complete,
                                    const TextCallback &on_error) {
    QString answer;
    std::string failure; // set by a failure inside the reader
    bool ended = false;  // an end marker arrived

    // One line of the stream; false stops reading.
    auto on_line = [&](const std::string &line) -> bool {
        if (line.rfind("data: ", 0) != 0)
            return true;
        const std::string payload = line.substr(6);
        if (payload == "[DONE]") {
            ended = true;
            return false;
        }
        const nlohmann::json event = nlohmann::json::parse(payload, nullptr, false);
        if (event.is_discarded())
            return true; // not JSON: skipped
        try {
            if (!event.is_object())
                throw std::runtime_error("event is not a JSON object: " + payload);
            const std::string type = event.value("type", "");
            if (type == "content_block_delta") {
                const nlohmann::json delta = event.value("delta", nlohmann::json::object());
                if (!delta.is_object())
                    throw std::runtime_error("\"delta\" is not an object");
                const auto text = delta.find("text");
                if (text != delta.end() && !text->is_string())
                    throw std::runtime_error("\"text\" is not a text");
                const std::string piece = text == delta.end() ? "" : text->get<std::string>();
                if (!piece.empty()) {
                    answer += QString::fromStdString(piece);
                    if (on_token)
                        on_token(answer);
                }
            } else if (type == "message_stop") {
                ended = true;
                return false;
            }
        } catch (const std::exception &e) {
            failure = e.what();
            return false;
        }
        return true;
    };

    try {
        CURL *curl = curl_easy_init();
        if (!curl)
            throw std::runtime_error("the HTTP client could not be created");
        std::unique_ptr<CURL, void (*)(CURL *)> owner(curl, curl_easy_cleanup);
        const nlohmann::json body = {{"question", question.toStdString()},
                                     {"language", language.toStdString()},
                                     {"mode", mode.toStdString()},
                                     {"length", length.toStdString()}};
        const std::string payload = body.dump();
        const std::string url = (_base + QStringLiteral("/api/claude/stream")).toStdString();
        Headers headers;
        headers.add("X-Device-ID", device_id.toStdString());
        headers.add("X-Query-Token", token.toStdString());
        headers.add("Content-Type", "application/json");
        headers.add("Accept", "text/event-stream");

        LineReader reader;
        long status = 0;
        HttpTransfer transfer(curl, std::chrono::seconds(_timeout), _ca_bundle,
                              [&](const char *data, size_t n) {
                                  if (status == 0)
                                      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                                  if (status >= 400)
                                      return false; // a failing status: the body is not read
                                  return reader.feed(data, n, on_line);
                              });
        transfer.cancel_on(&_cancelled);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

        const CURLcode code = transfer.perform();
        status = transfer.status();
        if (status >= 400 && status <= 599)
            throw std::runtime_error("HTTP error " + std::to_string(status) + " from the answer endpoint");
        if (!failure.empty())
            throw std::runtime_error(failure);
        if (code != CURLE_OK && !(transfer.stopped_by_reader() && ended))
            throw std::runtime_error(transfer.error());
        if (!ended) {
            reader.finish(on_line);
            if (!failure.empty())
                throw std::runtime_error(failure);
        }
        if (on_complete)
            on_complete(answer);
        return answer;
    } catch (const std::exception &e) {
        qCCritical(lcClaude).noquote() << QStringLiteral("Claude streaming error: %1")
                                              .arg(QString::fromUtf8(e.what()));
        if (on_error)
            on_error(QString::fromUtf8(e.what()));
        return answer;
    }
}

} // namespace zelvora
