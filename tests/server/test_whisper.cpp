// The local speech-to-text (whisper.cpp) on a tiny model with random weights written here: the
// real file format, loading, voice activity and decoding. What it hears is random text, so the
// tests look at the results' order and kinds, not their words.

#include "engines/speech_gate.h"
#include "engines/voice_activity.h"
#include "engines/whisper_cpu.h"
#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/http.h"
#include "support/qt_print.h"
#include "support/service_calls.h"
#include "support/tiny_whisper.h"
#include "support/ws_client.h"
#include "wire.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <stdlib.h>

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

// The tiny model writes one "[_extra_token_N]" a token.
int tokens_in(const std::string &text) {
    int n = 0;
    for (auto at = text.find("[_extra_token_"); at != std::string::npos;
         at = text.find("[_extra_token_", at + 1))
        ++n;
    return n;
}

// A backend on a tiny model written for the test.
struct TinyWhisperBackend {
    QTemporaryDir dir;
    std::string model = dir.filePath("tiny.bin").toStdString();
    Backend b{(write_tiny_whisper(model), json{{"engines", {{"stt", "whisper"}}},
                                               {"whisper_model_file", model},
                                               {"whisper_threads", 1}})};
};

// 16 kHz s16le samples as the socket carries them.
QByteArray pcm(const std::vector<int16_t> &samples) {
    return QByteArray(reinterpret_cast<const char *>(samples.data()),
                      static_cast<qsizetype>(samples.size() * 2));
}

// `ms` of white noise at `rms` (deterministic).
std::vector<int16_t> noise(int ms, double rms, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, rms);
    std::vector<int16_t> out(static_cast<std::size_t>(ms * 16));
    for (int16_t &x : out)
        x = static_cast<int16_t>(std::clamp(normal(random), -32768.0, 32767.0));
    return out;
}

std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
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
        int most_interim_tokens = 0;
        for (const Result &r : results) {
            kinds += r.final ? 'F' : 'i';
            // Each final is its whole utterance decoded once more (its pause included), never
            // an interim of it passed on: the random text, which runs to the token bound,
            // holds more tokens than any interim before it.
            if (r.final) {
                EXPECT_GT(tokens_in(r.text), most_interim_tokens) << kinds;
                most_interim_tokens = 0;
            } else {
                most_interim_tokens = std::max(most_interim_tokens, tokens_in(r.text));
            }
        }
        // The first sentence (over 3 s) gives interims, then its final at the pause; the
        // second ends with the stream.
        ASSERT_EQ(std::count(kinds.begin(), kinds.end(), 'F'), 2) << kinds;
        EXPECT_EQ(kinds.back(), 'F') << kinds;
        EXPECT_GE(kinds.find('F'), 2u) << "interims come before the first final: " << kinds;
    }
    EXPECT_TRUE(b.log().contains("local speech model loaded"));
}

// The AVX-512 kernels only where the processor has every feature gcc builds them with, and
// never when the setting holds the service to the AVX2 ones; a setting that can't be followed
// says why.
TEST(WhisperCpu, TheAvx512KernelsRunOnlyWhereTheProcessorHasAllTheyTake) {
    const CpuFeatures all{true, true, true, true, true};
    struct Case {
        CpuFeatures cpu;
        std::string asked, variant, note;
    };
    for (const Case &c : {
             Case{all, "", "x86-64-v4", ""},
             Case{{}, "", "x86-64-v3", ""},
             Case{{false, true, true, true, true}, "", "x86-64-v3", ""},
             Case{{true, false, true, true, true}, "", "x86-64-v3", ""},
             Case{{true, true, false, true, true}, "", "x86-64-v3", ""},
             Case{{true, true, true, false, true}, "", "x86-64-v3", ""},
             Case{{true, true, true, true, false}, "", "x86-64-v3", ""},
             Case{all, "x86-64-v3", "x86-64-v3", ""},
             Case{all, "x86-64-v4", "x86-64-v4", ""},
             Case{{}, "x86-64-v3", "x86-64-v3", ""},
             Case{{}, "x86-64-v4", "x86-64-v3", "which this processor doesn't run"},
             Case{all, "avx2", "x86-64-v4", "names no kernels (x86-64-v3 or x86-64-v4): \"avx2\""},
         }) {
        SCOPED_TRACE(c.asked + " -> " + c.variant);
        const WhisperCpuChoice choice = choose_whisper_cpu(c.cpu, c.asked);
        EXPECT_EQ(choice.variant, c.variant);
        if (c.note.empty())
            EXPECT_EQ(choice.note, "");
        else
            EXPECT_NE(choice.note.find(c.note), std::string::npos) << choice.note;
    }
}

// The service decodes on the kernels it chose for this processor, and on the AVX2 ones when
// the setting holds it to them (what a processor without AVX-512 runs).
TEST(Whisper, TheServiceDecodesOnTheKernelsItChoseOrOnTheAvx2OnesWhenHeldToThem) {
    QTemporaryDir dir;
    const std::string model = dir.filePath("tiny.bin").toStdString();
    write_tiny_whisper(model);
    const QByteArray speech = spoken_english("what is the capital of france");
    for (const std::string asked : {"", "x86-64-v3"}) {
        SCOPED_TRACE(asked);
        if (asked.empty())
            unsetenv("ZELVORA_WHISPER_CPU");
        else
            setenv("ZELVORA_WHISPER_CPU", asked.c_str(), 1);
        Backend b(json{{"engines", {{"stt", "whisper"}}},
                       {"whisper_model_file", model},
                       {"whisper_threads", 1}});
        unsetenv("ZELVORA_WHISPER_CPU");
        const std::string kernels =
            asked.empty() ? choose_whisper_cpu(this_cpu(), "").variant : asked;
        int code = 0;
        const std::vector<Result> results = transcribe(b, "en", speech, &code);
        EXPECT_EQ(code, 1000) << b.log().toStdString();
        ASSERT_FALSE(results.empty()) << b.log().toStdString();
        EXPECT_TRUE(results.back().final);
        EXPECT_FALSE(results.back().text.empty());
        EXPECT_TRUE(
            b.log().contains(QString::fromStdString("whisper.cpp's " + kernels + " kernels")))
            << b.log().toStdString();
    }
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

// An English-only model refuses every other language, naming it in the close reason the
// window shows.
TEST(Whisper, AnEnglishOnlyModelRefusesTheOtherLanguagesByName) {
    QTemporaryDir dir;
    const std::string model = dir.filePath("tiny.en.bin").toStdString();
    TinyWhisperShape english_only;
    english_only.vocabulary = 51864;
    write_tiny_whisper(model, english_only);
    Backend b(json{{"engines", {{"stt", "whisper"}}}, {"whisper_model_file", model}});
    for (const wire::Language &l : wire::LANGUAGES) {
        if (std::string(l.code) == "en")
            continue;
        SCOPED_TRACE(l.code);
        const std::string tok = stt_token(b);
        WsClient ws(test_pki().ca);
        ws.open(socket_url(b, l.code, tok), QString::fromStdString(kDevice),
                QString::fromStdString(tok));
        ASSERT_TRUE(ws.wait_closed());
        EXPECT_EQ(ws.close_code, 1008);
        EXPECT_EQ(ws.close_reason, QString::fromUtf8("Für %1 fehlt das mehrsprachige Modell: "
                                                     "ggml-base.bin in ~/.zelvora/models statt "
                                                     "des englischen")
                                       .arg(l.english_name));
        EXPECT_TRUE(b.log().contains(
            QStringLiteral("local speech recognition has no model for language '%1'").arg(l.code)));
    }
    int code = 0;
    transcribe(b, "en", QByteArray(3200, '\0'), &code);
    EXPECT_EQ(code, 1000);
}

// The multilingual model takes every language the program offers: each socket opens, decodes
// what it hears in that language and ends cleanly.
TEST(Whisper, TheMultilingualModelOpensForEveryLanguage) {
    TinyWhisperBackend t;
    const QByteArray speech = spoken_german("Wie spät ist es?", 0.2);
    for (const wire::Language &l : wire::LANGUAGES) {
        SCOPED_TRACE(l.code);
        int code = 0;
        const std::vector<Result> results = transcribe(t.b, l.code, speech, &code);
        EXPECT_EQ(code, 1000) << t.b.log().toStdString();
        ASSERT_FALSE(results.empty());
        EXPECT_TRUE(results.back().final);
        EXPECT_GT(tokens_in(results.back().text), 0);
        EXPECT_TRUE(t.b.log().contains(QStringLiteral("(language %1)").arg(l.code)));
    }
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

// A fast speaker's words all fit: the random text runs until the engine's token bound, which
// follows the audio at 16 tokens a second (beyond the 12 that the fastest German speech
// takes), and stops there instead of running to whisper's own limit.
TEST(Whisper, TheTokenBoundFollowsTheAudioAtTheRateOfFastSpeech) {
    TinyWhisperBackend t;
    const QByteArray audio = spoken_german("Was ist der Unterschied zwischen einem Prozess und "
                                           "einem Thread in einem Betriebssystem?",
                                           0.8) +
                             spoken_german("Ja.", 0.8);
    int code = 0;
    std::vector<int> final_tokens;
    for (const Result &r : transcribe(t.b, "de", audio, &code))
        if (r.final)
            final_tokens.push_back(tokens_in(r.text));
    EXPECT_EQ(code, 1000);
    const QRegularExpression decoded("an utterance of (\\d+) ms [^:]*decoded in");
    std::vector<double> seconds;
    for (auto it = decoded.globalMatch(t.b.log()); it.hasNext();)
        seconds.push_back(it.next().captured(1).toDouble() / 1000.0);
    ASSERT_EQ(final_tokens.size(), 2u) << t.b.log().toStdString();
    ASSERT_EQ(seconds.size(), 2u) << t.b.log().toStdString();
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        SCOPED_TRACE(seconds[i]);
        EXPECT_GE(final_tokens[i], 10 + 12 * seconds[i]) << "fast speech is cut";
        EXPECT_LE(final_tokens[i], 17 + 16 * seconds[i]) << "the bound follows the audio";
    }
}

// Whisper makes words of anything: what has no sound above the room's noise (silence, a
// click, a murmur under a fan) is never decoded and sends nothing, while a short word is.
TEST(Whisper, SilenceAndAClickAreNotDecodedIntoWords) {
    TinyWhisperBackend t;
    const std::vector<int16_t> silence(16000, 0);
    // A click: 20 ms at full strength, loud enough that the voice detector starts an
    // utterance for it.
    const std::vector<int16_t> click = noise(20, 12000);
    const std::vector<int16_t> fan = noise(3000, 300, 2);
    std::vector<int16_t> click_over_fan =
        noise(1000, 300, 3) + noise(20, 12000, 4) + noise(1500, 300, 5);
    std::vector<int16_t> murmur = noise(2000, 300, 6);
    for (std::size_t i = 6000; i < 6000 + 8000; ++i) // half a second, 3 dB over the fan
        murmur[i] = static_cast<int16_t>(murmur[i] * 1.4);
    struct Case {
        const char *name;
        QByteArray audio;
        int finals;
    };
    const Case cases[] = {
        {"silence", pcm(silence + silence + silence), 0},
        {"a click", pcm(silence + click + silence + silence), 0},
        {"clicks", pcm(silence + click + silence + click + silence + click + silence), 0},
        {"a fan", pcm(fan), 0},
        {"a click over a fan", pcm(click_over_fan), 0},
        {"a murmur under a fan", pcm(murmur), 0},
        {"a short word", spoken_german("Ja.", 0.8), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int code = 0;
        const std::vector<Result> results = transcribe(t.b, "de", c.audio, &code);
        EXPECT_EQ(code, 1000);
        int finals = 0;
        for (const Result &r : results)
            finals += r.final ? 1 : 0;
        EXPECT_EQ(finals, c.finals) << t.b.log().toStdString();
        if (c.finals == 0) {
            EXPECT_TRUE(results.empty()) << results.front().text;
        }
    }
    EXPECT_TRUE(t.b.log().contains("not decoded: too little sound")) << t.b.log().toStdString();
}

// What whisper writes over silence, and what is kept: a stock line only over little sound
// (or when the model doubts it is speech), a credit always, the model's "no speech" over
// little sound.
TEST(Whisper, TheLinesWhisperWritesOverSilenceAreDropped) {
    struct Case {
        std::string text;
        float no_speech;
        int sound_ms;
        std::string dropped;
    };
    const Case cases[] = {
        {"Vielen Dank.", 0.05f, 300, "a stock line over little sound"},
        {" vielen Dank!", 0.4f, 900, "a stock line over little sound"},
        {"Vielen Dank.", 0.05f, 900, ""},
        {"Thank you.", 0.1f, 200, "a stock line over little sound"},
        {"Tschüss.", 0.1f, 200, "a stock line over little sound"},
        {"TSCHÜSS", 0.1f, 200, "a stock line over little sound"},
        {"Vielen Dank für die Einladung zum Gespräch.", 0.05f, 300, ""},
        {"Untertitel im Auftrag des ZDF, 2017", 0.05f, 3000, "a subtitle credit"},
        {"Untertitel der Amara.org-Community", 0.05f, 3000, "a subtitle credit"},
        {"Untertitelung des ZDF für funk, 2017", 0.05f, 3000, "a subtitle credit"},
        {"Subtitles by the Amara.org community", 0.05f, 3000, "a subtitle credit"},
        {"Untertitel sind im Video wichtig.", 0.05f, 1500, ""},
        {"Was zeigt das ZDF heute?", 0.05f, 1500, ""},
        {"[Musik]", 0.05f, 3000, "a description of a sound"},
        {"*lacht*", 0.05f, 3000, "a description of a sound"},
        {"[Array] und (Liste)", 0.05f, 3000, ""},
        {"...", 0.05f, 3000, "no words"},
        {"Was ist ein Thread?", 0.7f, 400, "no speech"},
        {"Was ist ein Thread?", 0.7f, 1500, ""},
        {"Was ist ein Thread?", 0.05f, 300, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(unheard_because(c.text, c.no_speech, c.sound_ms), c.dropped)
            << c.text << " " << c.no_speech << " " << c.sound_ms;
}

// The floor follows the room: sound is what stands 10 dB above the quiet frames, and nothing
// under -50 dBFS.
TEST(Whisper, SoundIsWhatStandsAboveTheRoomsNoise) {
    SoundFloor floor;
    const std::vector<int16_t> speech = noise(500, 2000);
    EXPECT_EQ(floor.sound_ms(speech), 500);
    EXPECT_EQ(floor.sound_ms(noise(500, 60)), 0) << "under -50 dBFS";
    const std::vector<int16_t> fan = noise(3000, 800, 2);
    for (std::size_t at = 0; at + 160 <= fan.size(); at += 160)
        floor.quiet_frame(fan.data() + at);
    EXPECT_NEAR(floor.noise(), 800, 80);
    EXPECT_EQ(floor.sound_ms(noise(500, 900, 3)), 0) << "the fan itself";
    EXPECT_EQ(floor.sound_ms(speech), 0) << "under the fan's 10 dB";
    EXPECT_EQ(floor.sound_ms(noise(500, 4000, 4)), 500);
}

// SIGTERM while a decode runs: the decode stops at its next step and the service ends within
// its 2 s grace, saying why. The model is the width of whisper's tiny one, so that a final over
// a long utterance (to its token bound, at three temperatures) runs for seconds.
TEST(Whisper, ADecodeUnderWayDoesNotHoldTheExit) {
    QTemporaryDir dir;
    const std::string model = dir.filePath("wide.bin").toStdString();
    write_tiny_whisper(model, {384, 6, 4, 4, 51865});
    Backend b(json{{"engines", {{"stt", "whisper"}}},
                   {"whisper_model_file", model},
                   {"whisper_threads", 1},
                   {"limits", {{"max_ws_message_bytes", 1 << 20}}}});
    // One utterance of about 20 s: its decodes (an interim every second or more, then the
    // final) take longer than the grace.
    const QByteArray sentence = spoken_german("Was ist der Unterschied zwischen einem Prozess "
                                              "und einem Thread in einem Betriebssystem?",
                                              0.0);
    const QByteArray speech = sentence + sentence + sentence + sentence;
    const std::string tok = stt_token(b);
    WsClient ws(test_pki().ca);
    ASSERT_TRUE(ws.open(socket_url(b, "de", tok), QString::fromStdString(kDevice),
                        QString::fromStdString(tok), 20000));
    // In one message: the engine's one call over it decodes for many seconds.
    ws.send_binary(speech);
    ws.send_text(R"({"type": "CloseStream"})");
    ws.wait_closed(1500); // the utterance is being decoded
    QElapsedTimer timer;
    timer.start();
    b.process().terminate();
    // The client answers the service's close frame meanwhile, as a program would.
    while (!b.process().waitForFinished(10) && timer.elapsed() < 10000)
        ws.wait_closed(10);
    const qint64 took = timer.elapsed();
    ASSERT_EQ(b.process().state(), QProcess::NotRunning);
    EXPECT_EQ(ws.close_code, 1001);
    const QString log = b.log();
    EXPECT_TRUE(log.contains("local speech: a decode stopped, the service is shutting down"))
        << log.toStdString();
    EXPECT_FALSE(log.contains("engine calls still running")) << log.toStdString();
    EXPECT_LT(took, 2000) << "the exit waited for the decode";
}

// The stream's end while an interim decodes: the interim stops where it is and the final is
// decoded at once, instead of after it. The model is slow enough (a decoder of the base shape,
// one thread) that the interim begun after the first second of speech still runs when the
// speech, sent in real time, ends a moment later.
TEST(Whisper, TheFinalStopsAnInterimStillDecoding) {
    QTemporaryDir dir;
    const std::string model = dir.filePath("slow.bin").toStdString();
    write_tiny_whisper(model, {.state = 512, .heads = 8, .audio_layers = 2, .text_layers = 6});
    Backend b(json{
        {"engines", {{"stt", "whisper"}}}, {"whisper_model_file", model}, {"whisper_threads", 1}});
    const QByteArray speech = spoken_german("Was ist ein Thread und was ein Prozess?", 0.0);
    ASSERT_GT(speech.size(), 2 * 32000) << "long enough for an interim";
    const std::string tok = stt_token(b);
    WsClient ws(test_pki().ca);
    ASSERT_TRUE(ws.open(socket_url(b, "de", tok), QString::fromStdString(kDevice),
                        QString::fromStdString(tok), 20000))
        << ws.error.toStdString();
    QElapsedTimer clock;
    clock.start();
    // 1.4 s of speech, in real time: the first interim begins after its first second (at
    // 1.33 s of this audio) and takes 0.4 s here.
    const qsizetype end = std::min<qsizetype>(speech.size(), 44800);
    for (qsizetype at = 0, n = 0; at < end; at += 3200, ++n) {
        ws.send_binary(speech.mid(at, std::min<qsizetype>(3200, end - at)));
        while (clock.elapsed() < (n + 1) * 100)
            ws.wait_messages(ws.messages.size() + 1000,
                             static_cast<int>((n + 1) * 100 - clock.elapsed()));
    }
    ws.send_text(R"({"type": "CloseStream"})");
    ws.wait_closed(60000);
    EXPECT_EQ(ws.close_code, 1000);
    EXPECT_EQ(ws.messages.filter("\"is_final\":true").size(), 1)
        << ws.messages.join('\n').toStdString();
    const QStringList utterances = b.log().split('\n').filter("local speech: an utterance of");
    ASSERT_EQ(utterances.size(), 1) << b.log().toStdString();
    EXPECT_TRUE(utterances[0].contains("its interim decode stopped for the final"))
        << utterances[0].toStdString();
}
