// The local speech-to-text (whisper.cpp) on a tiny model with random weights written here: the
// real file format, loading, voice activity and decoding. What it hears is random text, so the
// tests look at the results' order and kinds, not their words.

#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/http.h"
#include "support/service_calls.h"
#include "support/tiny_whisper.h"
#include "support/ws_client.h"
#include "voice_activity.h"
#include "wire.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace wire = zelvora::wire;

using namespace zelvora::server;
using namespace zelvora::test;
using nlohmann::json;

namespace {

const std::string kDevice = "d582447d-7eca-884a-1c62-4a323f80d5fe";

std::string stt_token(Backend &b) {
    return device_token(b.base_url(), kDevice, wire::AUTHORIZE_STT_PATH);
}

QString socket_url(Backend &b, const std::string &language, const std::string &tok) {
    return speech_socket_url(b.ws_url(), kDevice, tok, language);
}

struct Result {
    bool final;
    std::string text;
};

// Sends `audio` in 100 ms blocks, then CloseStream; the results in the order they came.
std::vector<Result> transcribe(Backend &b, const std::string &language, const QByteArray &audio,
                               int *close_code = nullptr) {
    const std::string tok = stt_token(b);
    WsClient ws(test_pki().ca);
    // A refused socket closes at once: its close code tells why.
    if (ws.open(socket_url(b, language, tok), QString::fromStdString(kDevice),
                QString::fromStdString(tok), 20000)) {
        for (qsizetype at = 0; at < audio.size(); at += 3200)
            ws.send_binary(audio.mid(at, 3200));
        ws.send_text(R"({"type": "CloseStream"})");
    }
    ws.wait_closed(60000);
    if (close_code)
        *close_code = ws.close_code;
    std::vector<Result> out;
    for (const QString &m : ws.messages) {
        const json j = json::parse(m.toStdString());
        if (j.contains("channel"))
            out.push_back({j.value("is_final", false),
                           j["channel"]["alternatives"][0].value("transcript", "")});
    }
    return out;
}

} // namespace

// Two sentences with a pause between: each is an utterance of its own, heard while it runs
// (an interim result after every second of it) and once more at its end (its final).
TEST(Whisper, UtterancesEndAtPausesWithInterimResultsBeforeEachFinal) {
    QTemporaryDir dir;
    const std::string model = dir.filePath("tiny.bin").toStdString();
    write_tiny_whisper(model);
    Backend b(json{
        {"engines", {{"stt", "whisper"}}}, {"whisper_model_file", model}, {"whisper_threads", 1}});
    const QByteArray first = spoken_german("Was ist der Unterschied zwischen einem Prozess und "
                                           "einem Thread in einem Betriebssystem?",
                                           1.5);
    const QByteArray second = spoken_german("Und wann nimmt man welchen?", 0.2);
    for (const std::string language : {"de", "en"}) {
        SCOPED_TRACE(language);
        int code = 0;
        const std::vector<Result> results = transcribe(b, language, first + second, &code);
        EXPECT_EQ(code, 1000) << b.log().toStdString();
        std::string kinds;
        for (const Result &r : results) {
            kinds += r.final ? 'F' : 'i';
            EXPECT_FALSE(r.text.empty());
        }
        // The first sentence (over 3 s) gives interims, then its final at the pause; the
        // second ends with the stream.
        ASSERT_EQ(std::count(kinds.begin(), kinds.end(), 'F'), 2) << kinds;
        EXPECT_EQ(kinds.back(), 'F') << kinds;
        EXPECT_GE(kinds.find('F'), 2u) << "interims come before the first final: " << kinds;
    }
    EXPECT_TRUE(b.log().contains("local speech model loaded"));
}

TEST(Whisper, AModelThatCantBeLoadedLeavesEnglishToPocketsphinxAndRefusesGerman) {
    QTemporaryDir dir;
    const std::string whole = dir.filePath("tiny.bin").toStdString();
    write_tiny_whisper(whole);
    const std::string truncated = dir.filePath("truncated.bin").toStdString();
    std::filesystem::copy_file(whole, truncated);
    std::filesystem::resize_file(truncated, std::filesystem::file_size(whole) / 2);
    const std::string text = dir.filePath("notes.txt").toStdString();
    std::ofstream(text) << "not a model";
    const QByteArray english = spoken_english("what is the capital of france");
    struct Case {
        std::string file, reason;
    };
    for (const Case &c : {Case{dir.filePath("missing.bin").toStdString(), "cannot be read"},
                          Case{text, "not a whisper.cpp model file"}, Case{truncated, ""}}) {
        SCOPED_TRACE(c.file);
        Backend b(json{{"engines", {{"stt", "whisper"}}}, {"whisper_model_file", c.file}});
        int code = 0;
        const std::vector<Result> german = transcribe(b, "de", QByteArray(3200, '\0'), &code);
        EXPECT_EQ(code, 1011);
        EXPECT_TRUE(b.log().contains(QString::fromStdString(
            "the local speech model could not be loaded: " + c.file + ": " + c.reason)))
            << b.log().toStdString();
        std::string finals;
        for (const Result &r : transcribe(b, "en", english))
            if (r.final)
                finals += r.text;
        EXPECT_NE(finals.find("capital"), std::string::npos) << finals;
    }
}

TEST(Whisper, AnEnglishOnlyModelRefusesGerman) {
    QTemporaryDir dir;
    const std::string model = dir.filePath("tiny.en.bin").toStdString();
    TinyWhisperShape english_only;
    english_only.vocabulary = 51864;
    write_tiny_whisper(model, english_only);
    Backend b(json{{"engines", {{"stt", "whisper"}}}, {"whisper_model_file", model}});
    int code = 0;
    transcribe(b, "de", QByteArray(3200, '\0'), &code);
    EXPECT_EQ(code, 1008);
    EXPECT_TRUE(b.log().contains("local speech recognition has no model for language 'de'"));
    transcribe(b, "en", QByteArray(3200, '\0'), &code);
    EXPECT_EQ(code, 1000);
}

// The cutter alone: 30 ms of voice start an utterance with 300 ms of lead, 600 ms of quiet
// end it, shorter pauses don't.
TEST(Whisper, TheCutterStartsAfterThirtyAndEndsAfterSixHundredMilliseconds) {
    using Event = UtteranceCutter::Event;
    UtteranceCutter cutter;
    const std::vector<int16_t> frame(VoiceActivity::kFrameSamples, 1);
    auto run = [&](bool voiced, int frames) {
        std::string events;
        for (int i = 0; i < frames; ++i) {
            const Event e = cutter.frame(frame.data(), voiced);
            events += e == Event::Started ? 'S' : e == Event::Ended ? 'E' : '.';
        }
        return events;
    };
    EXPECT_EQ(run(false, 50), std::string(50, '.'));
    std::string click = run(true, 1);
    click += run(false, 1);
    click += run(true, 2);
    EXPECT_EQ(click, "....") << "a click starts nothing";
    EXPECT_EQ(run(true, 1), "S");
    // The lead: 30 frames, the last of them the voice that started it.
    EXPECT_EQ(cutter.utterance().size(), 30u * VoiceActivity::kFrameSamples);
    std::string pause = run(false, 59);
    pause += run(true, 1);
    EXPECT_EQ(pause, std::string(60, '.')) << "a pause under 600 ms";
    EXPECT_EQ(run(false, 60), std::string(59, '.') + "E");
    EXPECT_EQ(cutter.utterance().size(), (30u + 120u) * VoiceActivity::kFrameSamples);
    EXPECT_FALSE(cutter.speaking());
}
