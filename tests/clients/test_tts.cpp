// Speech output: fetches from the real service, playback through real PortAudio into a
// file-backed ALSA device, so what was played can be compared byte for byte.

#include "clients/backend.h"
#include "clients/tts.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {

// The default ALSA device writes what is played to a file (32-bit float, as PortAudio
// plays it) and drops capture; set before PortAudio starts in this process. Without
// truncation ALSA writes each playback stream to a file of its own: played.raw, then
// played.raw.0001 and so on.
class AudioFile {
public:
    AudioFile() {
        const QString config = _dir.path() + "/asound.conf";
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        f.write(QStringLiteral("pcm.!default {\n"
                               "  type asym\n"
                               "  playback.pcm { type file slave.pcm \"null\" file \"%1\" "
                               "format \"raw\" truncate false }\n"
                               "  capture.pcm \"null\"\n"
                               "}\n"
                               "pcm.null { type null }\n")
                    .arg(path())
                    .toUtf8());
        f.close();
        qputenv("ALSA_CONFIG_PATH", config.toUtf8());
    }
    QString path() const { return _dir.path() + "/played.raw"; }
    // Everything played so far, stream after stream.
    QByteArray played() const {
        QByteArray all;
        for (int i = 0;; ++i) {
            QFile f(i == 0 ? path() : path() + QStringLiteral(".%1").arg(i, 4, 10, QChar('0')));
            if (!f.open(QIODevice::ReadOnly))
                return all;
            all += f.readAll();
        }
    }

private:
    QTemporaryDir _dir;
};

AudioFile &audio() {
    static AudioFile a;
    return a;
}

QByteArray as_float_bytes(const std::vector<float> &samples) {
    return QByteArray(reinterpret_cast<const char *>(samples.data()),
                      static_cast<qsizetype>(samples.size() * sizeof(float)));
}

const QString kSentenceA = "Erstens " + QString(300, 'a') + ".";
const QString kSentenceB = "Zweitens " + QString(300, 'b') + ".";
const QString kSentenceC = "Drittens " + QString(300, 'c') + ".";

} // namespace

TEST(Tts, SamplesToFloat) {
    const QByteArray pcm("\x00\x80\xff\xff\x00\x00\xff\x7f", 8);
    const std::vector<float> f = pcm16_to_float(pcm);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[1], static_cast<float>(-1 / 32768.0));
    EXPECT_EQ(f[2], 0.0f);
    EXPECT_EQ(f[3], static_cast<float>(32767 / 32768.0));
    EXPECT_THROW(pcm16_to_float(QByteArray(3, '\0')), std::runtime_error);
}

TEST(Tts, PlaysEveryChunkByteExactAndSkipsAFailingOne) {
    audio();
    Backend b(json{{"scenarios", {{"default", {{"tts", {{"odd_bytes_for", "Zweitens"}}}}}}}});
    auto client = std::make_shared<TtsClient>(b.base_url(), 30, test_pki().ca);
    const QString token = BackendClient(b.base_url(), 15, test_pki().ca).authorize("dev").token;
    auto player = std::make_shared<TtsPlayer>(client);

    // What the service returns for the two good chunks, fetched on their own.
    const QByteArray a =
        as_float_bytes(pcm16_to_float(client->speak(kSentenceA, "de", "dev", token)));
    const QByteArray c =
        as_float_bytes(pcm16_to_float(client->speak(kSentenceC, "de", "dev", token)));

    LogCapture log;
    player->play_answer("**" + kSentenceA + "** " + kSentenceB + " " + kSentenceC, "de", "dev",
                        token);
    EXPECT_FALSE(player->is_playing());
    const QStringList warnings = log.lines().filter("WARNING zelvora.tts: TTS chunk error: ");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("odd number of bytes")) << warnings[0].toStdString();

    const QByteArray played = audio().played();
    ASSERT_GE(played.size(), a.size() + c.size());
    EXPECT_EQ(played.left(a.size()), a);
    const qsizetype c_at = played.indexOf(c.left(64), a.size());
    ASSERT_GT(c_at, 0);
    EXPECT_EQ(played.mid(c_at, c.size()), c);
    EXPECT_EQ(played.mid(a.size(), c_at - a.size()).count('\0'), c_at - a.size())
        << "only silence between the chunks";
}

TEST(Tts, StopDuringAFetchPlaysAndFetchesNoMore) {
    audio();
    Backend b(json{{"scenarios", {{"default", {{"tts", {{"delay_ms", 600}}}}}}}});
    auto client = std::make_shared<TtsClient>(b.base_url(), 30, test_pki().ca);
    const QString token = BackendClient(b.base_url(), 15, test_pki().ca).authorize("dev").token;
    auto player = std::make_shared<TtsPlayer>(client);
    const qsizetype before = audio().played().size();

    ASSERT_TRUE(
        player->start(kSentenceA + " " + kSentenceB + " " + kSentenceC, "de", "dev", token));
    EXPECT_FALSE(player->start("noch einmal", "de", "dev", token)) << "one playback at a time";
    EXPECT_TRUE(player->is_playing());
    // The first chunk arrives after 600 ms and plays at once; stop during the second fetch.
    ASSERT_TRUE(pump_until([&] { return audio().played().size() > before; }));
    QThread::msleep(200);
    player->stop();
    ASSERT_TRUE(pump_until([&] { return !player->is_playing(); }));
    QThread::msleep(800);
    // The first fetch served; the second ended when the stop closed its connection (499 once
    // the service notices the client has gone, 200 when it was done by then); no third.
    EXPECT_EQ(b.log().count("POST /api/tts/speak "), 2) << b.log().toStdString();
    const qsizetype first_chunk = (kSentenceA.size() * 240) * 4; // floats of chunk one
    EXPECT_LE(audio().played().size() - before, first_chunk + 24000 / 20 * 4)
        << "the chunk fetched while stopping was not played";

    // The next press starts again.
    EXPECT_TRUE(player->start("Kurz.", "de", "dev", token));
    ASSERT_TRUE(pump_until([&] { return !player->is_playing(); }));
}

TEST(Tts, RejectedTokenFailsEveryChunkQuietly) {
    audio();
    Backend b;
    auto player =
        std::make_shared<TtsPlayer>(std::make_shared<TtsClient>(b.base_url(), 30, test_pki().ca));
    LogCapture log;
    player->play_answer(kSentenceA + " " + kSentenceB, "de", "dev", "forged");
    EXPECT_FALSE(player->is_playing());
    const QStringList warnings = log.lines().filter("TTS chunk error: ");
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings[0].contains("401"));

    // An answer that strips to nothing still makes one fetch, of an empty text.
    player->play_answer("   ", "de", "dev", "forged");
    EXPECT_EQ(log.lines().filter("TTS chunk error: ").size(), 3);
}

// An expired token is renewed once for the playback; every chunk after it uses the fresh one.
TEST(Tts, RefusedTokenIsRenewedOnceAndKept) {
    audio();
    Backend b;
    auto client = std::make_shared<TtsClient>(b.base_url(), 30, test_pki().ca);
    BackendClient tokens(b.base_url(), 15, test_pki().ca);
    int refreshes = 0;
    client->set_token_refresh([&] {
        ++refreshes;
        return tokens.authorize("dev").token;
    });
    auto player = std::make_shared<TtsPlayer>(client);
    LogCapture log;
    player->play_answer(kSentenceA + " " + kSentenceB, "de", "dev", "forged");
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(log.lines().filter("TTS chunk error: ").isEmpty())
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(b.log().count("POST /api/tts/speak 200"), 2);

    // A fresh token that is refused too: one renewal, then the chunks fail as before.
    refreshes = 0;
    client->set_token_refresh([&] {
        ++refreshes;
        return QStringLiteral("forged again");
    });
    player->play_answer(kSentenceA + " " + kSentenceB, "de", "dev", "forged");
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(log.lines().filter("TTS chunk error: ").size(), 2);
}
