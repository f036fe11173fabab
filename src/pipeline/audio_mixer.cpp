#include "pipeline/audio_mixer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelvora {

SampleRing::SampleRing(std::size_t capacity)
    : _buffer(capacity) {
    if (capacity == 0)
        throw std::invalid_argument("a sample ring needs room for one sample");
}

std::size_t SampleRing::push(const std::int16_t *samples, std::size_t count) {
    const std::size_t written = _written.load(std::memory_order_relaxed);
    const std::size_t read = _read.load(std::memory_order_acquire);
    const std::size_t n = std::min(count, _buffer.size() - (written - read));
    const std::size_t at = written % _buffer.size();
    const std::size_t first = std::min(n, _buffer.size() - at);
    std::memcpy(_buffer.data() + at, samples, first * sizeof(std::int16_t));
    std::memcpy(_buffer.data(), samples + first, (n - first) * sizeof(std::int16_t));
    _written.store(written + n, std::memory_order_release);
    return n;
}

std::size_t SampleRing::size() const {
    return _written.load(std::memory_order_acquire) - _read.load(std::memory_order_relaxed);
}

std::size_t SampleRing::pop(std::int16_t *out, std::size_t count) {
    const std::size_t read = _read.load(std::memory_order_relaxed);
    const std::size_t n = std::min(count, _written.load(std::memory_order_acquire) - read);
    const std::size_t at = read % _buffer.size();
    const std::size_t first = std::min(n, _buffer.size() - at);
    std::memcpy(out, _buffer.data() + at, first * sizeof(std::int16_t));
    std::memcpy(out + first, _buffer.data(), (n - first) * sizeof(std::int16_t));
    _read.store(read + n, std::memory_order_release);
    return n;
}

std::size_t SampleRing::pop_add(std::int16_t *inout, std::size_t count) {
    const std::size_t read = _read.load(std::memory_order_relaxed);
    const std::size_t n = std::min(count, _written.load(std::memory_order_acquire) - read);
    const std::size_t at = read % _buffer.size();
    const std::size_t first = std::min(n, _buffer.size() - at);
    const std::int16_t *a = _buffer.data() + at;
    for (std::size_t i = 0; i < first; ++i)
        inout[i] = saturated_sum(inout[i], a[i]);
    const std::int16_t *b = _buffer.data();
    for (std::size_t i = first; i < n; ++i)
        inout[i] = saturated_sum(inout[i], b[i - first]);
    _read.store(read + n, std::memory_order_release);
    return n;
}

std::size_t SampleRing::drop(std::size_t count) {
    const std::size_t read = _read.load(std::memory_order_relaxed);
    const std::size_t n = std::min(count, _written.load(std::memory_order_acquire) - read);
    _read.store(read + n, std::memory_order_release);
    return n;
}

AudioMixer::AudioMixer(std::size_t capacity)
    : _ring(capacity) {}

std::size_t AudioMixer::push_system(const std::int16_t *samples, std::size_t count) {
    const std::size_t queued = _ring.push(samples, count);
    if (queued < count)
        _overflow.fetch_add(count - queued, std::memory_order_relaxed);
    return count - queued;
}

void AudioMixer::mix(const std::int16_t *mic, std::int16_t *out, std::size_t count) {
    const std::size_t waiting = _ring.size();
    if (waiting > count + kMaxLag)
        _dropped.fetch_add(_ring.drop(waiting - count - kMaxLag), std::memory_order_relaxed);
    if (out != mic)
        std::memcpy(out, mic, count * sizeof(std::int16_t));
    const std::size_t taken = _ring.pop_add(out, count);
    if (taken < count)
        _underrun.fetch_add(count - taken, std::memory_order_relaxed);
}

std::size_t AudioMixer::take_head(std::size_t count, std::int16_t *out, std::size_t room) {
    const std::size_t waiting = _ring.size();
    return waiting > count ? _ring.pop(out, std::min(waiting - count, room)) : 0;
}

BlockPacer::BlockPacer(std::size_t block, Sink sink)
    : _pending(block)
    , _sink(std::move(sink)) {
    if (block == 0)
        throw std::invalid_argument("a block has at least one sample");
}

void BlockPacer::push(const std::int16_t *samples, std::size_t count) {
    while (count > 0) {
        const std::size_t n = std::min(count, _pending.size() - _fill);
        std::memcpy(_pending.data() + _fill, samples, n * sizeof(std::int16_t));
        _fill += n;
        samples += n;
        count -= n;
        if (_fill == _pending.size()) {
            _fill = 0;
            _sink(_pending.data(), _pending.size());
        }
    }
}

void BlockPacer::flush() {
    if (_fill == 0)
        return;
    const std::size_t n = _fill;
    _fill = 0;
    _sink(_pending.data(), n);
}

} // namespace zelvora
