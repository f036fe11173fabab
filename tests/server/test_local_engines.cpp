// The local engines for real: pocketsphinx hears espeak-ng's English question, and
// espeak-ng speaks German as 24 kHz PCM.

#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/http.h"
#include "support/service_calls.h"
#include "support/tiny_whisper.h"
#include "support/ws_client.h"
#include "wire.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

namespace wire = zelvora::wire;

using namespace zelvora::test;
using nlohmann::json;

namespace {

const std::string kDevice = "d582447d-7eca-884a-1c62-4a323f80d5fe";

std::string token(Backend &b, const std::string &path) {
    return device_token(b.base_url(), kDevice, path);
}

} // namespace

TEST(LocalEngines, PocketsphinxHearsTheQuestion) {
    Backend b(json{{"engines", {{"stt", "pocketsphinx"}}}});
    const QByteArray audio = spoken_english("what is the capital of france");
    ASSERT_GT(audio.size(), 32000);
    const std::string tok = token(b, wire::AUTHORIZE_STT_PATH);

    WsClient ws(test_pki().ca);
    const QString url = speech_socket_url(b.ws_url(), kDevice, tok);
    ASSERT_TRUE(ws.open(url, QString::fromStdString(kDevice), QString::fromStdString(tok), 20000))
        << ws.error.toStdString();
    for (qsizetype at = 0; at < audio.size(); at += 3200) {
        ws.send_binary(audio.mid(at, 3200));
        ws.wait_messages(ws.messages.size() + 1, 5); // let results flow while sending
    }
    ws.send_text(R"({"type": "CloseStream"})");
    ASSERT_TRUE(ws.wait_closed(30000));
    EXPECT_EQ(ws.close_code, 1000);
    EXPECT_EQ(ws.decoding_notices, 1) << "the engine decodes the rest: it says so at the flush";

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
    EXPECT_EQ(german.close_reason.toStdString(),
              "Für Deutsch fehlt ggml-base.bin in ~/.zelvora/models: Deepgram-Schlüssel in "
              "Einstellungen oder English wählen");
    EXPECT_TRUE(b.log().contains("refused: 400 local speech recognition has no model for "
                                 "language 'de'"));
    // No model for the other languages either: the socket closes at once and names the one
    // asked for.
    const struct {
        const char *code, *name;
    } others[] = {{"fr", "French"}, {"tr", "Turkish"}, {"pt", "Portuguese"}};
    for (const auto &o : others) {
        SCOPED_TRACE(o.code);
        WsClient other(test_pki().ca);
        QString other_url = url;
        other_url.replace("language=en", QStringLiteral("language=") + o.code);
        other.open(other_url, QString::fromStdString(kDevice), QString::fromStdString(tok));
        ASSERT_TRUE(other.wait_closed());
        EXPECT_EQ(other.close_code, 1008);
        EXPECT_EQ(other.close_reason,
                  QString::fromUtf8("Für %1 fehlt ggml-base.bin in ~/.zelvora/models: "
                                    "Deepgram-Schlüssel in Einstellungen oder English wählen")
                      .arg(o.name));
        EXPECT_TRUE(b.log().contains(QStringLiteral("refused: 400 local speech recognition has "
                                                    "no model for language '%1'")
                                         .arg(o.code)));
    }
}

// Each language speaks with its own local voice (espeak-ng's; English flite's), at 24 kHz: the
// same words come out differently in each.
TEST(LocalEngines, EachLanguageSpeaksWithItsOwnVoiceAt24kHz) {
    Backend b(json{{"engines", {{"tts", "espeak"}}}});
    const std::string tok = token(b, wire::AUTHORIZE_PATH);
    const struct {
        const char *language, *text;
    } cases[] = {
        {"de", "Die Hauptstadt von Frankreich ist Paris."},
        {"en", "The capital of France is Paris."},
        {"fr", "La capitale de la France est Paris."},
        {"es", "La capital de Francia es París."},
        {"it", "La capitale della Francia è Parigi."},
        {"nl", "De hoofdstad van Frankrijk is Parijs."},
        {"pl", "Stolicą Francji jest Paryż."},
        {"pt", "A capital da França é Paris."},
        {"tr", "Fransa'nın başkenti Paris'tir."},
    };
    const auto speak = [&](const char *language, const char *text) {
        return https_post(b.base_url().toStdString() + wire::SPEECH_PATH,
                          json{{"text", text}, {"language", language}}.dump(),
                          {{wire::DEVICE_ID_HEADER, kDevice},
                           {wire::TOKEN_HEADER, tok},
                           {"Content-Type", "application/json"}},
                          test_pki().ca.toStdString());
    };
    std::set<std::string> same_words;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        const HttpResult r = speak(c.language, c.text);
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
        const HttpResult paris = speak(c.language, "Paris");
        ASSERT_EQ(paris.status, 200) << paris.body;
        same_words.insert(paris.body);
    }
    EXPECT_EQ(same_words.size(), std::size(cases)) << "one voice for each language";
}

namespace {

// The final results of a socket's messages, joined.
QString finals_of(const QStringList &messages) {
    QString finals;
    for (const QString &m : messages) {
        const json result = json::parse(m.toStdString());
        if (result.value("is_final", false))
            finals += QString::fromStdString(
                          result["channel"]["alternatives"][0].value("transcript", "")) +
                      " ";
    }
    return finals;
}

QString socket_url(Backend &b, const std::string &tok) {
    return speech_socket_url(b.ws_url(), kDevice, tok);
}

bool wait_for_log(Backend &b, const QString &text) {
    for (int i = 0; i < 600 && !b.log().contains(text); ++i)
        QThread::msleep(50);
    return b.log().contains(text);
}

} // namespace

// English speech is flite's: clear enough that the recogniser hears every word of it again
// (the round trip espeak-ng's English rarely survives).
TEST(LocalEngines, EnglishSpeechIsHeardBackWordForWord) {
    Backend b(json{{"engines", {{"tts", "espeak"}, {"stt", "pocketsphinx"}}}});
    const std::string text = "what is the capital of france";
    const HttpResult r = https_post(b.base_url().toStdString() + wire::SPEECH_PATH,
                                    json{{"text", text}, {"language", "en"}}.dump(),
                                    {{wire::DEVICE_ID_HEADER, kDevice},
                                     {wire::TOKEN_HEADER, token(b, wire::AUTHORIZE_PATH)},
                                     {"Content-Type", "application/json"}},
                                    test_pki().ca.toStdString());
    ASSERT_EQ(r.status, 200) << r.body;
    // 24 kHz to the recogniser's 16 kHz, with silence around it.
    QTemporaryDir dir;
    const QString in = dir.filePath("speech.raw"), out = dir.filePath("speech16.raw");
    {
        QFile f(in);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(r.body.data(), static_cast<qint64>(r.body.size()));
    }
    ASSERT_EQ(
        QProcess::execute("sox", {"-t", "raw", "-r", "24000", "-e", "signed", "-b", "16", "-c", "1",
                                  in, "-r", "16000", "-t", "raw", out, "pad", "0.3", "0.5"}),
        0);
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray audio = f.readAll();

    const std::string tok = token(b, wire::AUTHORIZE_STT_PATH);
    WsClient ws(test_pki().ca);
    ASSERT_TRUE(ws.open(socket_url(b, tok), QString::fromStdString(kDevice),
                        QString::fromStdString(tok), 20000))
        << ws.error.toStdString();
    for (qsizetype at = 0; at < audio.size(); at += 3200)
        ws.send_binary(audio.mid(at, 3200));
    ws.send_text(R"({"type": "CloseStream"})");
    ASSERT_TRUE(ws.wait_closed(30000));
    EXPECT_EQ(finals_of(ws.messages).trimmed().toStdString(), text);
}

// Finalize ends the utterance heard so far at once, in a pause shorter than the engine's own
// end of an utterance (pocketsphinx 0.5 s, whisper 0.6 s): its final comes while the socket
// stays open, and the speech after it is an utterance of its own.
TEST(LocalEngines, FinalizeEndsTheUtteranceHeardSoFar) {
    QTemporaryDir dir;
    const std::string whisper_model = dir.filePath("tiny.bin").toStdString();
    write_tiny_whisper(whisper_model);
    const struct {
        const char *name;
        json config;
        const char *heard; // a word of the first final (whisper's tiny model hears random words)
    } cases[] = {
        {"pocketsphinx", json{{"engines", {{"stt", "pocketsphinx"}}}}, "capital"},
        {"whisper",
         json{{"engines", {{"stt", "whisper"}}},
              {"whisper_model_file", whisper_model},
              {"whisper_threads", 1}},
         ""},
    };
    const QByteArray question = spoken_english("what is the capital of france");
    // 0.2 s of the question's 0.5 s of trailing silence.
    const QByteArray paused = question.left(question.size() - 3 * 3200);
    ASSERT_GT(paused.size(), 32000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Backend b(c.config);
        const std::string tok = token(b, wire::AUTHORIZE_STT_PATH);
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(ws.open(socket_url(b, tok), QString::fromStdString(kDevice),
                            QString::fromStdString(tok), 20000))
            << ws.error.toStdString();
        for (qsizetype at = 0; at < paused.size(); at += 3200)
            ws.send_binary(paused.mid(at, 3200));
        ws.send_text(R"({"type": "Finalize"})");
        for (int waited = 0; finals_of(ws.messages).isEmpty() && !ws.closed && waited < 60;
             ++waited)
            ws.wait_messages(ws.messages.size() + 1, 1000);
        const QString first = finals_of(ws.messages);
        ASSERT_FALSE(first.isEmpty()) << "a final at Finalize: " << b.log().toStdString();
        EXPECT_FALSE(ws.closed);
        EXPECT_TRUE(first.contains(QString::fromUtf8(c.heard))) << first.toStdString();

        for (qsizetype at = 0; at < question.size(); at += 3200)
            ws.send_binary(question.mid(at, 3200));
        ws.send_text(R"({"type": "CloseStream"})");
        ASSERT_TRUE(ws.wait_closed(60000));
        EXPECT_EQ(ws.close_code, 1000);
        QString finals = finals_of(ws.messages);
        EXPECT_TRUE(finals.startsWith(first)) << finals.toStdString();
        EXPECT_GT(finals.size(), first.size()) << "the speech after it: " << finals.toStdString();
        EXPECT_FALSE(b.log().contains("unknown text message ignored"));
    }
}

// The pool is filled at start; then the model files go. A socket still gets a decoder (its
// handshake loaded nothing); the next one, whose decoder would need a load, is told. When the
// files are back, the pool loads again: a failure never leaves it empty for good.
TEST(LocalEngines, TheHandshakeTakesAPreparedDecoder) {
    QTemporaryDir models;
    const QString source = "/usr/share/pocketsphinx/model/en-us";
    for (const char *name : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"})
        ASSERT_TRUE(QFile::link(source + "/" + name, models.filePath(name)));
    Backend b(json{{"engines", {{"stt", "pocketsphinx"}}},
                   {"pocketsphinx_model_dir", models.path().toStdString()},
                   {"pocketsphinx_pool_size", 1}});
    ASSERT_TRUE(wait_for_log(b, "speech decoders ready (1)")) << b.log().toStdString();
    for (const char *name : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"})
        ASSERT_TRUE(QFile::remove(models.filePath(name)));

    const QByteArray audio = spoken_english("what is the capital of france");
    const std::string tok = token(b, wire::AUTHORIZE_STT_PATH);
    WsClient served(test_pki().ca), unserved(test_pki().ca);
    ASSERT_TRUE(served.open(socket_url(b, tok), QString::fromStdString(kDevice),
                            QString::fromStdString(tok)))
        << served.error.toStdString();
    // This handshake finds the pool empty and its refill failing; however the race goes,
    // the socket closes with the reason instead of hearing nothing.
    if (unserved.open(socket_url(b, tok), QString::fromStdString(kDevice),
                      QString::fromStdString(tok))) {
        for (int i = 0; i < 10 && !unserved.closed; ++i) {
            unserved.send_binary(audio.mid(i * 3200, 3200));
            unserved.wait_closed(200);
        }
    }
    ASSERT_TRUE(unserved.wait_closed(20000));
    EXPECT_EQ(unserved.close_code, 1011);
    EXPECT_EQ(unserved.close_reason, "speech recognition model could not be loaded");

    // The files come back. The pool loads again once the loader's pause (1 s after the
    // failure) is over: at once if the served socket still holds the one decoder then, else
    // at the next handshake that finds the pool empty.
    for (const char *name : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"})
        ASSERT_TRUE(QFile::link(source + "/" + name, models.filePath(name)));
    for (qsizetype at = 0; at < audio.size(); at += 3200)
        served.send_binary(audio.mid(at, 3200));
    served.send_text(R"({"type": "CloseStream"})");
    ASSERT_TRUE(served.wait_closed(30000));
    EXPECT_EQ(served.close_code, 1000);
    const QString finals = finals_of(served.messages);
    EXPECT_TRUE(finals.contains("capital of france")) << finals.toStdString();
    for (int i = 0; i < 50 && !b.log().contains("speech decoders load again after a failure"); ++i)
        QThread::msleep(50);

    // Two sockets at once: one takes the served socket's decoder, the other a new load.
    WsClient first(test_pki().ca), second(test_pki().ca);
    for (WsClient *ws : {&first, &second})
        ASSERT_TRUE(ws->open(socket_url(b, tok), QString::fromStdString(kDevice),
                             QString::fromStdString(tok)))
            << ws->error.toStdString();
    for (WsClient *ws : {&first, &second}) {
        for (qsizetype at = 0; at < audio.size(); at += 3200)
            ws->send_binary(audio.mid(at, 3200));
        ws->send_text(R"({"type": "CloseStream"})");
    }
    for (WsClient *ws : {&first, &second}) {
        ASSERT_TRUE(ws->wait_closed(30000));
        EXPECT_EQ(ws->close_code, 1000) << ws->close_reason.toStdString();
        EXPECT_TRUE(finals_of(ws->messages).contains("capital of france"))
            << finals_of(ws->messages).toStdString();
    }
    EXPECT_TRUE(b.log().contains("speech decoders load again after a failure"))
        << b.log().toStdString();
}

// More sockets at once than decoders ready: every handshake is answered, the audio of those
// whose decoder comes later waits for it, and every one hears the whole question.
TEST(LocalEngines, ABurstLargerThanThePoolIsHeardWhole) {
    Backend b(json{{"engines", {{"stt", "pocketsphinx"}}}, {"pocketsphinx_pool_size", 1}});
    ASSERT_TRUE(wait_for_log(b, "speech decoders ready (1)")) << b.log().toStdString();
    const QByteArray audio = spoken_english("what is the capital of france");
    const std::string tok = token(b, wire::AUTHORIZE_STT_PATH);
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(std::make_unique<WsClient>(test_pki().ca));
        ASSERT_TRUE(sockets.back()->open(socket_url(b, tok), QString::fromStdString(kDevice),
                                         QString::fromStdString(tok)))
            << i << ": " << sockets.back()->error.toStdString();
    }
    for (qsizetype at = 0; at < audio.size(); at += 3200)
        for (auto &s : sockets)
            s->send_binary(audio.mid(at, 3200));
    for (auto &s : sockets)
        s->send_text(R"({"type": "CloseStream"})");
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        ASSERT_TRUE(sockets[i]->wait_closed(60000)) << i;
        EXPECT_EQ(sockets[i]->close_code, 1000) << i;
        const QString finals = finals_of(sockets[i]->messages);
        EXPECT_TRUE(finals.contains("capital of france")) << i << ": " << finals.toStdString();
    }
}

// Speech still going at the length limit: the recogniser's final for what it heard up to then
// comes before the close, as it would after the program's own flush.
TEST(LocalEngines, SpeechAtTheLengthLimitEndsWithItsFinal) {
    Backend b(
        json{{"engines", {{"stt", "pocketsphinx"}}}, {"limits", {{"stt_max_session_seconds", 3}}}});
    const QByteArray audio = spoken_english("what is the capital of france and what is the "
                                            "capital of germany and what is the capital of spain");
    const std::string tok = token(b, wire::AUTHORIZE_STT_PATH);
    WsClient ws(test_pki().ca);
    ASSERT_TRUE(ws.open(socket_url(b, tok), QString::fromStdString(kDevice),
                        QString::fromStdString(tok), 20000))
        << ws.error.toStdString();
    // At the pace of a microphone: the limit comes in the middle of the speech.
    for (qsizetype at = 0; at < audio.size() && !ws.closed; at += 3200) {
        ws.send_binary(audio.mid(at, 3200));
        ws.wait_closed(100);
    }
    ASSERT_TRUE(ws.wait_closed(30000));
    EXPECT_EQ(ws.close_code, 1008);
    EXPECT_EQ(ws.close_reason, "session length limit reached");
    EXPECT_TRUE(finals_of(ws.messages).contains("capital of france"))
        << ws.messages.join("\n").toStdString();
}

// Past what the recogniser hears in real time (two sockets a core it may use), the next socket
// is closed at once with the reason the window shows, instead of every socket hearing later;
// a socket that ends makes room again.
TEST(LocalEngines, SocketsPastWhatIsHeardInRealTimeAreRefusedAtOnce) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int most = 2 * CPU_COUNT(&set);
    Backend b(json{{"engines", {{"stt", "pocketsphinx"}}}});
    EXPECT_TRUE(b.log().contains(QStringLiteral("local speech: %1 sockets at once").arg(most)))
        << b.log().toStdString();
    const std::string tok = token(b, wire::AUTHORIZE_STT_PATH);
    auto open = [&](WsClient &ws) {
        return ws.open(socket_url(b, tok), QString::fromStdString(kDevice),
                       QString::fromStdString(tok), 20000);
    };
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (int i = 0; i < most; ++i) {
        sockets.push_back(std::make_unique<WsClient>(test_pki().ca));
        ASSERT_TRUE(open(*sockets.back())) << i << ": " << sockets.back()->error.toStdString();
    }
    const QString why = QStringLiteral("local speech recognition is busy (%1 sockets at once, all "
                                       "it hears in real time); try again shortly")
                            .arg(most);
    {
        WsClient over(test_pki().ca);
        open(over);
        ASSERT_TRUE(over.wait_closed());
        EXPECT_EQ(over.close_code, 1011);
        EXPECT_EQ(over.close_reason, why);
    }
    sockets.front()->send_text(R"({"type": "CloseStream"})");
    ASSERT_TRUE(sockets.front()->wait_closed(30000));
    ASSERT_TRUE(wait_for_log(b, "socket /ws/deepgram closed (1000)"));
    WsClient next(test_pki().ca);
    ASSERT_TRUE(open(next)) << next.error.toStdString();
    EXPECT_FALSE(next.wait_closed(500)) << next.close_reason.toStdString();
}
