// The echo canceller on spoken sound: what the speakers played, heard again by the microphone
// later and quieter, is removed; the user's own voice goes through.

#include "pipeline/echo_canceller.h"
#include "support/audio_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace zelvora;
using namespace zelvora::test;

namespace {

constexpr int kBlock = 3200; // 100 ms of 16 kHz s16, as the captures deliver

double energy(const QByteArray &pcm, qsizetype from = 0) {
    const auto *s = reinterpret_cast<const std::int16_t *>(pcm.constData());
    double sum = 0;
    for (qsizetype i = from / 2; i < pcm.size() / 2; ++i)
        sum += double(s[i]) * s[i];
    return sum;
}

// `pcm` `delay_ms` later and at `gain`, as a microphone across the room hears a speaker.
QByteArray heard_from_speakers(const QByteArray &pcm, int delay_ms, double gain) {
    QByteArray out(pcm.size(), '\0');
    const auto *in = reinterpret_cast<const std::int16_t *>(pcm.constData());
    auto *o = reinterpret_cast<std::int16_t *>(out.data());
    const qsizetype shift = delay_ms * 16;
    for (qsizetype i = shift; i < pcm.size() / 2; ++i)
        o[i] = static_cast<std::int16_t>(in[i - shift] * gain);
    return out;
}

QByteArray mixed(const QByteArray &a, const QByteArray &b) {
    QByteArray out = a;
    auto *o = reinterpret_cast<std::int16_t *>(out.data());
    const auto *x = reinterpret_cast<const std::int16_t *>(b.constData());
    for (qsizetype i = 0; i < std::min(a.size(), b.size()) / 2; ++i)
        o[i] = static_cast<std::int16_t>(std::clamp(int(o[i]) + int(x[i]), -32768, 32767));
    return out;
}

// Through the canceller in capture blocks: each block of what was played, then the
// microphone's block of the same span.
QByteArray cancel(const QByteArray &played, const QByteArray &mic) {
    EchoCanceller canceller;
    QByteArray out;
    for (qsizetype at = 0; at < mic.size(); at += kBlock) {
        canceller.far(played.mid(at, kBlock));
        out += canceller.near(mic.mid(at, kBlock));
    }
    return out + canceller.flush();
}

} // namespace

TEST(EchoCanceller, RemovesTheSpeakersFromTheMicrophoneAndKeepsTheUsersVoice) {
    // A second of quiet, then the other side speaks: as a call begins.
    QByteArray them(32000, '\0');
    them += spoken_english("what is the capital of france and why is it there");
    them += spoken_english("tell me about the longest river in europe");
    them.truncate(them.size() / kBlock * kBlock);
    // The delay at which the microphone hears the speakers is found, near or far, in time for
    // their first words: the echo is much quieter from the start, and quieter still once the
    // canceller has learnt the room.
    for (const int delay_ms : {60, 220, 380}) {
        SCOPED_TRACE(delay_ms);
        const QByteArray echo = heard_from_speakers(them, delay_ms, 0.5);
        const QByteArray cleaned = cancel(them, echo);
        ASSERT_EQ(cleaned.size(), echo.size());
        const qsizetype settled = 3 * 32000;
        const double first_db =
            10 * std::log10(energy(echo.left(settled)) / (energy(cleaned.left(settled)) + 1.0));
        const double settled_db =
            10 * std::log10(energy(echo, settled) / (energy(cleaned, settled) + 1.0));
        EXPECT_GT(first_db, 10.0) << "the first words' echo only " << first_db << " dB quieter";
        EXPECT_GT(settled_db, 20.0) << "the echo is only " << settled_db << " dB quieter";
    }

    // The user speaking while nothing plays: the voice goes through.
    QByteArray me = spoken_english("i studied physics in berlin");
    me.truncate(me.size() / kBlock * kBlock);
    const QByteArray silence(me.size(), '\0');
    const QByteArray passed = cancel(silence, me);
    const double kept_db = 10 * std::log10(energy(me) / energy(passed));
    EXPECT_LT(kept_db, 3.0) << "the voice lost " << kept_db << " dB";

    // Both at once: the user's voice is not cut out while the other side speaks.
    const QByteArray both = mixed(heard_from_speakers(them.left(me.size()), 60, 0.5), me);
    const double talk_db =
        10 * std::log10(energy(me) / (energy(cancel(them.left(me.size()), both)) + 1.0));
    EXPECT_LT(talk_db, 10.0) << "the voice lost " << talk_db << " dB under the other side's";
}

// The reference that stops coming (an idle output sends nothing) stands in as silence, and
// the microphone's sound isn't held for it: every sample comes out, in order.
TEST(EchoCanceller, AMissingReferenceHoldsTheMicrophoneOnlyBriefly) {
    EchoCanceller canceller;
    QByteArray me = spoken_english("good morning");
    me.truncate(me.size() / kBlock * kBlock);
    QByteArray out;
    std::size_t most_waiting = 0;
    for (qsizetype at = 0; at < me.size(); at += kBlock) {
        out += canceller.near(me.mid(at, kBlock));
        most_waiting = std::max(most_waiting, std::size_t(at + kBlock - out.size()) / 2);
    }
    EXPECT_LE(most_waiting, EchoCanceller::kMaxHold + kBlock / 2);
    out += canceller.flush();
    EXPECT_EQ(out.size(), me.size());
    EXPECT_LT(10 * std::log10(energy(me) / energy(out)), 3.0);
}

// Where the echo lies is found from the sound, not its loudness: also while the user talks
// over the other side's first words (louder than the echo), and not at all where the
// microphone hears only the user.
TEST(EchoDelay, IsFoundUnderTheUsersVoiceAndNotWithoutAnEcho) {
    QByteArray them(16000, '\0'); // half a second of quiet, then the other side asks
    them += spoken_english("what is the capital of france and why is it there");
    // Another voice than theirs: one synthetic voice twice lines up with itself at its pitch.
    const QByteArray me = spoken_german("Guten Morgen und vielen Dank für die Einladung", 0.5);
    struct Case {
        const char *name;
        int delay_ms;
        double gain; // 0: no echo
    };
    for (const Case &c : {Case{"near", 60, 0.3}, Case{"far", 220, 0.3}, Case{"farthest", 380, 0.3},
                          Case{"quiet", 150, 0.1}, Case{"a headset", 0, 0.0}}) {
        SCOPED_TRACE(c.name);
        const QByteArray echo = heard_from_speakers(them, c.delay_ms, c.gain);
        const QByteArray mic = mixed(echo, QByteArray(16000, '\0') + me);
        EchoDelay delay;
        const auto *far = reinterpret_cast<const std::int16_t *>(them.constData());
        const auto *heard = reinterpret_cast<const std::int16_t *>(mic.constData());
        std::optional<int> found;
        std::size_t found_at = 0;
        const std::size_t frames = std::size_t(std::min(them.size(), mic.size())) / 320;
        for (std::size_t i = 0; i < frames; ++i) {
            delay.far(far + i * EchoDelay::kFrame);
            delay.mic(heard + i * EchoDelay::kFrame);
            if (!found && delay.frames()) {
                found = delay.frames();
                found_at = i;
            }
        }
        if (c.gain == 0.0) {
            EXPECT_FALSE(found) << "found at " << *found * 10 << " ms";
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, c.delay_ms / 10);
        EXPECT_EQ(delay.frames(), found) << "the delay stays where it is";
        // Within the canceller's wait for it: the other side's first second.
        EXPECT_LT(found_at * 10, 500 + 400 + 1000) << "found after " << found_at * 10 << " ms";
    }
}
