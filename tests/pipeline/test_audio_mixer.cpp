// The mixer of microphone and system sound, the ring under it and the pacer for system sound
// alone.

#include "pipeline/audio_mixer.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

using namespace zelvora;

namespace {

using Samples = std::vector<std::int16_t>;
using Runs = std::vector<std::pair<std::size_t, std::int16_t>>; // (count, value)

Samples run(std::size_t count, std::int16_t value) {
    return Samples(count, value);
}

Samples expand(const Runs &runs) {
    Samples out;
    for (auto [n, v] : runs)
        out.insert(out.end(), n, v);
    return out;
}

// A ramp continuing from `from`: the position of each sample, so order and gaps show.
Samples ramp(std::size_t from, std::size_t count) {
    Samples out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::int16_t>((from + i) % 30000);
    return out;
}

} // namespace

// One script per case: system blocks pushed, then microphone blocks mixed, each with what it
// must give.
TEST(AudioMixer, Cases) {
    struct Step {
        bool system; // a push of system sound, else a microphone block
        Samples samples;
        Runs expected; // for a microphone block
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
        std::size_t underrun, dropped;
    } cases[] = {
        {"plain sum", {{true, run(1600, 1000), {}}, {false, run(1600, -400), {{1600, 600}}}}, 0, 0},
        {"saturation up",
         {{true, run(1600, 30000), {}}, {false, run(1600, 10000), {{1600, 32767}}}},
         0,
         0},
        {"saturation down",
         {{true, run(1600, -30000), {}}, {false, run(1600, -10000), {{1600, -32768}}}},
         0,
         0},
        {"the extremes cancel",
         {{true, run(1600, 32767), {}}, {false, run(1600, -32768), {{1600, -1}}}},
         0,
         0},
        {"no system sound at all: the microphone alone",
         {{false, run(1600, 7), {{1600, 7}}}},
         1600,
         0},
        {"underrun: the sound there is first, then silence",
         {{true, run(600, 500), {}}, {false, run(1600, 100), {{600, 600}, {1000, 100}}}},
         1000,
         0},
        {"late sound is used by the next block, in order",
         {{false, run(1600, 1), {{1600, 1}}},
          {true, run(1000, 10), {}},
          {true, run(1000, 20), {}},
          {false, run(1600, 1), {{1000, 11}, {600, 21}}},
          {false, run(1600, 1), {{400, 21}, {1200, 1}}}},
         1600 + 1200,
         0},
        {"lag bound: the oldest goes, 300 ms stay",
         {{true, run(1600, 1), {}},
          {true, run(1600, 2), {}},
          {true, run(1600, 3), {}},
          {true, run(1600, 4), {}},
          {true, run(1600, 5), {}},
          {true, run(100, 6), {}},
          {false, run(1600, 0), {{1500, 2}, {100, 3}}},
          {false, run(1600, 0), {{1500, 3}, {100, 4}}}},
         0,
         1700},
        {"exactly at the bound nothing goes",
         {{true, run(6400, 9), {}}, {false, run(1600, 0), {{1600, 9}}}},
         0,
         0},
    };
    for (const auto &c : cases) {
        AudioMixer mixer;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            if (s.system) {
                EXPECT_EQ(mixer.push_system(s.samples.data(), s.samples.size()), 0u) << c.name;
                continue;
            }
            Samples out(s.samples.size());
            mixer.mix(s.samples.data(), out.data(), out.size());
            EXPECT_EQ(out, expand(s.expected)) << c.name << ", step " << i;
        }
        EXPECT_EQ(mixer.underrun_samples(), c.underrun) << c.name;
        EXPECT_EQ(mixer.dropped_samples(), c.dropped) << c.name;
        EXPECT_EQ(mixer.overflow_samples(), 0u) << c.name;
    }
}

TEST(AudioMixer, MixesInPlace) {
    AudioMixer mixer;
    Samples sys = ramp(0, 1600), mic = run(1600, 5);
    mixer.push_system(sys.data(), sys.size());
    mixer.mix(mic.data(), mic.data(), mic.size());
    for (std::size_t i = 0; i < mic.size(); ++i)
        ASSERT_EQ(mic[i], sys[i] + 5) << i;
}

// System sound that played before the microphone's first block (its stream starts after the
// press) comes out whole ahead of that block instead of going at the lag bound.
TEST(AudioMixer, WhatPlayedBeforeTheMicrophoneStartedIsKept) {
    AudioMixer mixer;
    Samples sys = ramp(0, 9600), mic = run(1600, 0); // 0.6 s of sound before the first block
    mixer.push_system(sys.data(), sys.size());
    Samples head(mixer.capacity());
    const std::size_t n = mixer.take_head(mic.size(), head.data(), head.size());
    ASSERT_EQ(n, 8000u);
    EXPECT_TRUE(std::equal(head.begin(), head.begin() + 8000, sys.begin()));
    mixer.mix(mic.data(), mic.data(), mic.size());
    EXPECT_TRUE(std::equal(mic.begin(), mic.end(), sys.begin() + 8000));
    EXPECT_EQ(mixer.dropped_samples(), 0u);
    // Less than a block waiting: no head.
    AudioMixer quiet;
    quiet.push_system(sys.data(), 100);
    EXPECT_EQ(quiet.take_head(1600, head.data(), head.size()), 0u);
}

// Two clocks a little apart, over many blocks and many turns of the ring: a faster system
// clock never builds more than the bound of delay and loses only the excess; a slower one
// only brings silence in; both keep the system sound in order within a block but at the one
// place where something was dropped or filled in.
TEST(AudioMixer, DriftStaysBounded) {
    const struct {
        const char *name;
        std::size_t per_block; // system samples per 100 ms microphone block
    } cases[] = {{"system 1% fast", 1616}, {"system 1% slow", 1584}, {"system 20 ms blocks", 1600}};
    constexpr std::size_t kBlocks = 1000;
    for (const auto &c : cases) {
        AudioMixer mixer;
        std::size_t pushed = 0;
        const Samples silence(1600, 0);
        for (std::size_t b = 0; b < kBlocks; ++b) {
            // The system source's own block size: a fifth of its share, then the rest.
            const std::size_t first = c.per_block / 5;
            for (std::size_t n : {first, c.per_block - first}) {
                const Samples sys = ramp(pushed + 1, n);
                ASSERT_EQ(mixer.push_system(sys.data(), n), 0u) << c.name;
                pushed += n;
            }
            Samples out(1600);
            mixer.mix(silence.data(), out.data(), out.size());
            int breaks = 0;
            for (std::size_t i = 1; i < out.size(); ++i) {
                const bool next = out[i] == out[i - 1] + 1 || (out[i - 1] == 29999 && out[i] == 0);
                const bool silent_tail = out[i] == 0;
                if (!next && !(silent_tail && out[i - 1] == 0))
                    ++breaks;
            }
            ASSERT_LE(breaks, 1) << c.name << ", block " << b;
            ASSERT_LE(mixer.waiting(), AudioMixer::kMaxLag) << c.name << ", block " << b;
        }
        const std::size_t consumed = kBlocks * 1600;
        EXPECT_EQ(mixer.waiting(),
                  pushed + mixer.underrun_samples() - consumed - mixer.dropped_samples())
            << c.name << ": every sample is mixed, dropped or waiting";
        if (c.per_block > 1600) {
            EXPECT_EQ(mixer.dropped_samples(), (c.per_block - 1600) * kBlocks - AudioMixer::kMaxLag)
                << c.name;
            EXPECT_EQ(mixer.underrun_samples(), 0u) << c.name;
        } else if (c.per_block < 1600) {
            EXPECT_EQ(mixer.underrun_samples(), (1600 - c.per_block) * kBlocks) << c.name;
            EXPECT_EQ(mixer.dropped_samples(), 0u) << c.name;
        } else {
            EXPECT_EQ(mixer.underrun_samples() + mixer.dropped_samples(), 0u) << c.name;
        }
    }
}

TEST(SampleRing, FullRingRefusesTheRestAndCountsIt) {
    AudioMixer mixer(1000);
    const Samples sys = ramp(0, 1200);
    EXPECT_EQ(mixer.push_system(sys.data(), sys.size()), 200u);
    EXPECT_EQ(mixer.overflow_samples(), 200u);
    SampleRing ring(4);
    const std::int16_t five[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(ring.push(five, 5), 4u);
    std::int16_t out[4] = {};
    EXPECT_EQ(ring.pop(out, 3), 3u);
    EXPECT_EQ(ring.push(five + 4, 1), 1u); // wraps round
    EXPECT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring.pop(out, 4), 2u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], 5);
    EXPECT_THROW(SampleRing(0), std::invalid_argument);
}

// A producer and a consumer on two threads: everything arrives once, in order.
TEST(SampleRing, OneProducerOneConsumerKeepOrder) {
    SampleRing ring(777);
    constexpr std::size_t kTotal = 300000;
    std::thread producer([&] {
        std::size_t sent = 0;
        std::size_t size = 1;
        while (sent < kTotal) {
            const Samples chunk = ramp(sent, std::min(size, kTotal - sent));
            const std::size_t n = ring.push(chunk.data(), chunk.size());
            if (n == 0)
                std::this_thread::yield();
            sent += n;
            size = size % 500 + 37;
        }
    });
    std::size_t received = 0;
    bool in_order = true;
    Samples buffer(160);
    while (received < kTotal) {
        const std::size_t n = ring.pop(buffer.data(), buffer.size());
        if (n == 0)
            std::this_thread::yield();
        for (std::size_t i = 0; i < n; ++i)
            in_order = in_order && buffer[i] == static_cast<std::int16_t>((received + i) % 30000);
        received += n;
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(BlockPacer, RecutsIntoWholeBlocks) {
    const struct {
        const char *name;
        std::vector<std::size_t> pushes;
        std::vector<std::size_t> blocks; // sizes handed on while pushing
        std::size_t flushed;             // size handed on by the flush, 0: nothing
    } cases[] = {
        {"20 ms blocks", {320, 320, 320, 320, 320, 320}, {1600}, 320},
        {"one large block", {5000}, {1600, 1600, 1600}, 200},
        {"exactly one block", {1600}, {1600}, 0},
        {"one short of a block, then one", {1599, 1}, {1600}, 0},
        {"odd sizes", {441, 441, 441, 441}, {1600}, 164},
        {"nothing", {0}, {}, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::size_t> blocks;
        Samples all_out;
        BlockPacer pacer(1600, [&](const std::int16_t *s, std::size_t n) {
            blocks.push_back(n);
            all_out.insert(all_out.end(), s, s + n);
        });
        std::size_t pushed = 0;
        for (std::size_t n : c.pushes) {
            const Samples chunk = ramp(pushed, n);
            pacer.push(chunk.data(), n);
            pushed += n;
        }
        EXPECT_EQ(blocks, c.blocks) << c.name;
        pacer.flush();
        if (c.flushed) {
            ASSERT_EQ(blocks.size(), c.blocks.size() + 1) << c.name;
            EXPECT_EQ(blocks.back(), c.flushed) << c.name;
        } else {
            EXPECT_EQ(blocks.size(), c.blocks.size()) << c.name;
        }
        EXPECT_EQ(all_out, ramp(0, pushed)) << c.name;
        pacer.flush(); // a second flush has nothing left
        EXPECT_EQ(all_out.size(), pushed) << c.name;
    }
}
