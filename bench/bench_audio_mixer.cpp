// The microphone callback's share of mixing: one 100 ms block (1600 samples) summed with the
// system sound waiting in the ring, beside a plain copy of the block as the reference (what the
// callback costs without mixing). The cases:
//   steady       one system block pushed per microphone block
//   lag bound    twice as much system sound as the microphone takes: the drop path each time
//   underrun     no system sound: the block is the microphone alone, counted
//   contended    a producer thread pushing 20 ms blocks into the ring as fast as it can while
//                the callback mixes: the worst case the audio thread can meet
// Each reports the mean and, per block timed alone, the 99.9th percentile (`p999_us`) and the
// slowest (`max_us`); the target is a worst case under 1 ms (1000 us) for the callback. On a
// shared machine the slowest block is the scheduler's doing as much as the code's: compare it
// with the reference copy's in the same run.

#include "percentile.h"
#include "pipeline/audio_mixer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using zelvora::AudioMixer;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 1600;

std::vector<std::int16_t> noise(std::size_t n, unsigned seed) {
    std::vector<std::int16_t> out(n);
    for (auto &s : out) {
        seed = seed * 1103515245u + 12345u;
        s = static_cast<std::int16_t>(seed >> 16);
    }
    return out;
}

// Times each iteration's body on its own and reports the slowest.
struct Durations {
    std::vector<double> us;
    Durations() { us.reserve(1 << 20); }
    void add(Clock::time_point start) {
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    void report(benchmark::State &state) const {
        state.counters["p999_us"] = percentile(us, 0.999);
        state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
    }
};

template <typename Body> void timed(benchmark::State &state, Body body) {
    Durations d;
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        d.add(start);
    }
    d.report(state);
}

void BM_reference_copy(benchmark::State &state) {
    const auto mic = noise(kBlock, 1);
    std::vector<std::int16_t> out(kBlock);
    timed(state, [&] {
        std::memcpy(out.data(), mic.data(), kBlock * sizeof(std::int16_t));
        benchmark::DoNotOptimize(out.data());
    });
}

// The system sound is pushed outside the timed part: that is the other thread's cost.
void mix_with_pushes(benchmark::State &state, std::size_t pushed_per_block) {
    AudioMixer mixer;
    const auto mic = noise(kBlock, 1), sys = noise(pushed_per_block, 2);
    std::vector<std::int16_t> out(kBlock);
    Durations d;
    for (auto _ : state) {
        state.PauseTiming();
        mixer.push_system(sys.data(), sys.size());
        state.ResumeTiming();
        const auto start = Clock::now();
        mixer.mix(mic.data(), out.data(), kBlock);
        d.add(start);
        benchmark::DoNotOptimize(out.data());
    }
    d.report(state);
    state.counters["dropped_per_block"] =
        static_cast<double>(mixer.dropped_samples()) / static_cast<double>(state.iterations());
}

void BM_mix_steady(benchmark::State &state) {
    mix_with_pushes(state, kBlock);
}
void BM_mix_at_lag_bound(benchmark::State &state) {
    mix_with_pushes(state, 2 * kBlock);
}

void BM_mix_underrun(benchmark::State &state) {
    AudioMixer mixer;
    const auto mic = noise(kBlock, 1);
    std::vector<std::int16_t> out(kBlock);
    timed(state, [&] {
        mixer.mix(mic.data(), out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_mix_contended(benchmark::State &state) {
    AudioMixer mixer;
    const auto mic = noise(kBlock, 1), sys = noise(kBlock / 5, 2);
    std::vector<std::int16_t> out(kBlock);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop.load(std::memory_order_relaxed))
            mixer.push_system(sys.data(), sys.size());
    });
    timed(state, [&] {
        mixer.mix(mic.data(), out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
    });
    stop = true;
    producer.join();
}

} // namespace

BENCHMARK(BM_reference_copy);
BENCHMARK(BM_mix_steady);
BENCHMARK(BM_mix_at_lag_bound);
BENCHMARK(BM_mix_underrun);
BENCHMARK(BM_mix_contended);

BENCHMARK_MAIN();
