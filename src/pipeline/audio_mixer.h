#pragma once
// Putting the system's sound beside the microphone's. Two clocks run here: the microphone's
// capture callback (one 100 ms block every 100 ms) and the system source's (blocks of its own
// size, on its own thread, at its own device's rate). The microphone stays the clock: the
// system samples wait in a bounded single-producer/single-consumer ring and each microphone
// block takes the same span from it. No lock, no allocation after construction: both sides
// run on audio threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zelvora {

// A bounded ring of samples for one producer thread and one consumer thread. The producer
// never waits: what does not fit is not queued. The consumer may drop the oldest samples.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity);
    SampleRing(const SampleRing &) = delete;
    SampleRing &operator=(const SampleRing &) = delete;

    std::size_t capacity() const { return _buffer.size(); }

    // Producer: appends as many of `count` samples as fit; returns how many that was.
    std::size_t push(const std::int16_t *samples, std::size_t count);

    // Consumer: samples waiting now.
    std::size_t size() const;
    // Consumer: moves up to `count` of the oldest samples to `out`; returns how many.
    std::size_t pop(std::int16_t *out, std::size_t count);
    // Consumer: the sum of up to `count` oldest samples onto `inout`, saturated; returns how
    // many were taken.
    std::size_t pop_add(std::int16_t *inout, std::size_t count);
    // Consumer: forgets up to `count` of the oldest samples; returns how many.
    std::size_t drop(std::size_t count);

private:
    // Running totals of samples written and read; their difference is the fill. Each on a
    // cache line of its own; the buffer's handle, read by both threads, shares the reader's,
    // which both threads read anyway.
    alignas(64) std::atomic<std::size_t> _written{0};
    alignas(64) std::atomic<std::size_t> _read{0};
    std::vector<std::int16_t> _buffer;
};

// The sum of two samples, held to the 16-bit range.
inline std::int16_t saturated_sum(std::int16_t a, std::int16_t b) {
    const int s = int(a) + int(b);
    return static_cast<std::int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}

// "both": the microphone block plus the same span of system sound.
class AudioMixer {
public:
    // About 300 ms at 16 kHz: more system sound than this waiting after a block means its
    // clock runs ahead of the microphone's; the oldest goes so that the delay can't grow.
    static constexpr std::size_t kMaxLag = 4800;
    // One second of room: the producer only fills it when the microphone has stopped.
    explicit AudioMixer(std::size_t capacity = 16000);
    std::size_t capacity() const { return _ring.capacity(); }

    // The system source's thread: queues its block. Returns the samples that did not fit.
    std::size_t push_system(const std::int16_t *samples, std::size_t count);

    // The microphone's callback: writes to `out` (which may be `mic`) the microphone block
    // summed with the next `count` samples of system sound. Missing system sound counts as
    // silence; beyond kMaxLag the oldest is dropped first.
    void mix(const std::int16_t *mic, std::int16_t *out, std::size_t count);

    // The microphone's callback: system sound waiting for the next blocks.
    std::size_t waiting() const { return _ring.size(); }

    // The microphone's first callback, before its first mix of `count` samples: the system
    // sound captured before the microphone's stream started (all that waits but the block's
    // own span), moved to `out` (up to `room` samples). It is sent ahead of the first block,
    // so that what played from the press on isn't lost to the lag bound. Returns how many.
    std::size_t take_head(std::size_t count, std::int16_t *out, std::size_t room);

    // Totals since construction, for the log at the session's end (any thread).
    std::size_t underrun_samples() const { return _underrun.load(std::memory_order_relaxed); }
    std::size_t dropped_samples() const { return _dropped.load(std::memory_order_relaxed); }
    std::size_t overflow_samples() const { return _overflow.load(std::memory_order_relaxed); }

private:
    SampleRing _ring;
    std::atomic<std::size_t> _underrun{0}; // silence put in for missing system sound
    std::atomic<std::size_t> _dropped{0};  // system sound dropped at the lag bound
    std::atomic<std::size_t> _overflow{0}; // system sound that found the ring full
};

// "system" alone: the system source's blocks, whatever their size, re-cut into blocks of
// `block` samples (100 ms: 1600) and handed on as each one fills, on the source's thread, so
// the socket gets the same pace as from the microphone.
class BlockPacer {
public:
    using Sink = std::function<void(const std::int16_t *samples, std::size_t count)>;
    BlockPacer(std::size_t block, Sink sink);

    // The source's thread: adds samples; hands on every block they complete.
    void push(const std::int16_t *samples, std::size_t count);
    // After the source has stopped: hands on what is left (shorter than a block), if any.
    void flush();

private:
    std::vector<std::int16_t> _pending;
    std::size_t _fill = 0;
    Sink _sink;
};

} // namespace zelvora
