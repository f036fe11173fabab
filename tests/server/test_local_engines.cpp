// The local engines for real: pocketsphinx hears espeak-ng's English question, and
// espeak-ng speaks German as 24 kHz PCM.

#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/http.h"
#include "support/ws_client.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace zelvora::test;
using nlohmann::json;

namespace {

const std::string kDevice = "d582447d-7eca-884a-1c62-4a323f80d5fe";

std::string token(Backend &b, const std::string &path) {
    const HttpResult r =
        https_post(b.base_url().toStdString() + path, json{{"deviceId", kDevice}}.dump(),
                   {{"X-Device-ID", kDevice}}, test_pki().ca.toStdString());
    return json::parse(r.body).value("token", "");
}

} // namespace

TEST(LocalEngines, PocketsphinxHearsTheQuestion) {
    Backend b(json{{"engines", {{"stt", "pocketsphinx"}}}});
    const QByteArray audio = spoken_english("what is the capital of france");
    ASSERT_GT(audio.size(), 32000);
    const std::string tok = token(b, "/api/authorize-stt");

    WsClient ws(test_pki().ca);
    const QString url = b.ws_url() + QString::fromStdString("/ws/deepgram?language=en&deviceId=" +
                                                            kDevice + "&token=" + tok);
    ASSERT_TRUE(ws.open(url, QString::fromStdString(kDevice), QString::fromStdString(tok), 20000))
        << ws.error.toStdString();
    for (qsizetype at = 0; at < audio.size(); at += 3200) {
        ws.send_binary(audio.mid(at, 3200));
        ws.wait_messages(ws.messages.size() + 1, 5); // let results flow while sending
    }
    ws.send_text(R"({"type": "CloseStream"})");
    ASSERT_TRUE(ws.wait_closed(30000));
    EXPECT_EQ(ws.close_code, 1000);

    QString finals;
    bool interim = false;
    for (const QString &m : ws.messages) {
        const json result = json::parse(m.toStdString());
        const std::string transcript = result["channel"]["alternatives"][0]["transcript"];
        if (result["is_final"])
            finals += QString::fromStdString(transcript) + " ";
        else
            interim = true;
    }
    EXPECT_TRUE(interim) << "interim hypotheses arrive while the audio flows";
    EXPECT_TRUE(finals.contains("capital")) << finals.toStdString();
    EXPECT_TRUE(finals.contains("france")) << finals.toStdString();

    // No German model: the socket closes at once and says what to do.
    WsClient german(test_pki().ca);
    QString de_url = url;
    de_url.replace("language=en", "language=de");
    german.open(de_url, QString::fromStdString(kDevice), QString::fromStdString(tok));
    ASSERT_TRUE(german.wait_closed());
    EXPECT_EQ(german.close_code, 1008);
    EXPECT_EQ(german.close_reason,
              "no German speech-to-text here: set DEEPGRAM_API_KEY or choose English");
    EXPECT_TRUE(b.log().contains("refused: 400 local speech recognition has no model for "
                                 "language 'de'"));
}

TEST(LocalEngines, EspeakSpeaksGermanAt24kHz) {
    Backend b(json{{"engines", {{"tts", "espeak"}}}});
    const std::string tok = token(b, "/api/authorize");
    const HttpResult r = https_post(
        b.base_url().toStdString() + "/api/tts/speak",
        json{{"text", "Die Hauptstadt von Frankreich ist Paris."}, {"language", "de"}}.dump(),
        {{"X-Device-ID", kDevice}, {"X-Query-Token", tok}, {"Content-Type", "application/json"}},
        test_pki().ca.toStdString());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body.size() % 2, 0u);
    const double seconds = r.body.size() / 2 / 24000.0;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 6.0);
    int peak = 0;
    for (size_t i = 0; i + 1 < r.body.size(); i += 2) {
        const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(r.body[i]) |
                                               (static_cast<uint8_t>(r.body[i + 1]) << 8));
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    EXPECT_GT(peak, 3000) << "speech, not silence";
}
