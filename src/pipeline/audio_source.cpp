#include "pipeline/audio_source.h"

#include "core/audio.h"
#include "core/constants.h"
#include "core/logging.h"
#include "pipeline/audio_mixer.h"
#include "pipeline/mic_permission.h"
#include "platform/microphone_permission.h"
#include "platform/system_audio.h"

#include <portaudio.h>

#include <algorithm>
#include <stdexcept>

namespace zelvora {

namespace {

QString what(const std::exception &e) {
    return QString::fromUtf8(e.what());
}

QString flags_text(PaStreamCallbackFlags flags) {
    QStringList names;
    if (flags & paInputUnderflow)
        names << QStringLiteral("input underflow");
    if (flags & paInputOverflow)
        names << QStringLiteral("input overflow");
    if (flags & paOutputUnderflow)
        names << QStringLiteral("output underflow");
    if (flags & paOutputOverflow)
        names << QStringLiteral("output overflow");
    if (flags & paPrimingOutput)
        names << QStringLiteral("priming output");
    return names.join(QStringLiteral(", "));
}

// The capture callback, every 100 ms on PortAudio's audio thread. The source outlives its
// stream: it closes the stream before it goes.
int audio_callback(const void *input, void *, unsigned long frames,
                   const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags status, void *data) {
    if (status)
        qCWarning(lcWorker).noquote() << QStringLiteral("Audio status: %1").arg(flags_text(status));
    static_cast<AudioSource *>(data)->deliver_microphone(input, frames);
    return paContinue;
}

PaStreamParameters input_parameters(std::optional<int> device_index) {
    PaStreamParameters p{};
    p.device = device_index ? *device_index : Pa_GetDefaultInputDevice();
    if (p.device == paNoDevice)
        throw std::runtime_error("no default input device");
    const PaDeviceInfo *info = Pa_GetDeviceInfo(p.device);
    if (!info)
        throw std::runtime_error("invalid input device " + std::to_string(p.device));
    p.channelCount = CHANNELS;
    p.sampleFormat = paInt16;
    p.suggestedLatency = info->defaultLowInputLatency;
    return p;
}

void check(PaError err) {
    if (err != paNoError)
        throw std::runtime_error(Pa_GetErrorText(err));
}

void close_stream(void *stream) {
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
}

} // namespace

AudioSource::AudioSource(QString kind, std::optional<int> device_index, Sink sink,
                         Failure on_system_failure, Hooks hooks)
    : _kind(std::move(kind))
    , _device_index(device_index)
    , _sink(std::move(sink))
    , _on_system_failure(std::move(on_system_failure))
    , _hooks(std::move(hooks)) {}

AudioSource::~AudioSource() {
    AudioSource::close(); // its own: a derived part, if any, has gone already
}

QString AudioSource::open(bool permission_unavailable) {
    if (_kind != QLatin1String("microphone")) {
        QString failure = _open_system();
        if (!failure.isEmpty() || _kind == QLatin1String("system"))
            return failure; // no microphone: the system source alone sets the pace
    }
    QString failure = _open_microphone(permission_unavailable);
    if (!failure.isEmpty())
        close(); // "both": the system part that did open goes too
    return failure;
}

// What the computer plays: "both" mixes it into the microphone's blocks, "system" alone
// sends it at the microphone's pace.
QString AudioSource::_open_system() {
    auto on_failure = [this](const std::string &reason) {
        if (_on_system_failure)
            _on_system_failure(QString::fromStdString(reason));
    };
    try {
        auto capture = make_system_audio_capture();
        if (_kind == QLatin1String("both")) {
            _mixer = std::make_unique<AudioMixer>();
            _mixer_head.assign(_mixer->capacity(), 0);
            capture->open(
                [m = _mixer.get()](const std::int16_t *s, size_t n) { m->push_system(s, n); },
                on_failure);
        } else {
            _pacer = std::make_unique<BlockPacer>(
                CHUNK_SIZE, [this](const std::int16_t *s, size_t n) { _emit(s, n); });
            capture->open([p = _pacer.get()](const std::int16_t *s, size_t n) { p->push(s, n); },
                          on_failure);
        }
        qCInfo(lcWorker).noquote() << QStringLiteral("System audio opened (%1)")
                                          .arg(QString::fromStdString(capture->source_name()));
        if (_hooks.after_system_open)
            _hooks.after_system_open();
        {
            std::lock_guard lock(_mutex);
            if (!_closed) {
                _system = std::move(capture);
                return {};
            }
        }
        // A stop that came while the capture was opening found nothing to close: it closes
        // here, and nothing played after the stop joins the question.
        _delivering = false;
        capture->close();
        return {};
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote() << QStringLiteral("System audio error: %1").arg(what(e));
        return QStringLiteral("Audio: %1").arg(what(e));
    }
}

// The capture stream, opened and started at once. It also proves the microphone: a failure
// here is what the user is told of it ("Mikrofon: ..." or, where the system keeps a
// permission of its own and gave no verdict, where to grant it).
QString AudioSource::_open_microphone(bool permission_unavailable) {
    try {
        ensure_portaudio();
        // The window's list may come from an earlier reading of the devices: the chosen one is
        // found again by its name in PortAudio's current list.
        const std::optional<int> device =
            _device_index ? std::optional<int>(current_device_index(*_device_index)) : std::nullopt;
        const PaStreamParameters params = input_parameters(device);
        PaStream *stream = nullptr;
        check(Pa_OpenStream(&stream, &params, nullptr, SAMPLE_RATE, CHUNK_SIZE, paClipOff,
                            audio_callback, this));
        // Started before it is published: a close meanwhile finds no stream to close under
        // this thread's feet.
        const PaError started = Pa_StartStream(stream);
        if (started != paNoError) {
            Pa_CloseStream(stream); // opened but not started: closed at once
            check(started);
        }
        if (_hooks.after_capture_start)
            _hooks.after_capture_start();
        bool closed = false;
        {
            std::lock_guard lock(_mutex);
            closed = _closed;
            if (!closed)
                _stream = stream;
        }
        if (closed) // the stop came before the stream was published: it ends here
            close_stream(stream);
        qCInfo(lcWorker).noquote() << QStringLiteral("Microphone access verified");
        qCInfo(lcWorker).noquote()
            << QStringLiteral("Audio stream opened (device=%1)")
                   .arg(_device_index ? QString::number(*_device_index) : QStringLiteral("None"));
        return {};
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote()
            << QStringLiteral("Microphone access failed: %1").arg(what(e));
        if (permission_unavailable && system_keeps_microphone_permission())
            return get_permission_error_message();
        return QStringLiteral("Mikrofon: %1").arg(what(e));
    }
}

void AudioSource::close() {
    std::lock_guard closing(_close_mutex);
    _microphone_on = false;
    void *stream = nullptr;
    std::unique_ptr<SystemAudioCapture> system;
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        std::swap(stream, _stream);
        std::swap(system, _system);
    }
    if (stream)
        close_stream(stream);
    if (system) {
        system->close(); // joins its thread: its last samples have reached the pacer
        if (_pacer)
            _pacer->flush();
    }
    _delivering = false;
}

// The audio thread: the microphone's block (with the system's sound mixed in for "both").
void AudioSource::deliver_microphone(const void *input, unsigned long frames) {
    if (!_microphone_on || !input)
        return;
    if (_mixer && !_mixer_started) {
        _mixer_started = true;
        // The head is read into a buffer sized when the source was opened.
        const std::size_t n =
            _mixer->take_head(frames * CHANNELS, _mixer_head.data(), _mixer_head.size());
        for (std::size_t at = 0; at < n; at += CHUNK_SIZE)
            _emit(_mixer_head.data() + at, std::min<std::size_t>(CHUNK_SIZE, n - at));
    }
    QByteArray block(static_cast<const char *>(input),
                     static_cast<qsizetype>(frames * CHANNELS * 2));
    if (_mixer) {
        auto *samples = reinterpret_cast<std::int16_t *>(block.data());
        _mixer->mix(samples, samples, frames * CHANNELS);
    }
    if (_delivering)
        _sink(std::move(block));
}

void AudioSource::_emit(const std::int16_t *samples, std::size_t count) {
    if (_delivering)
        _sink(
            QByteArray(reinterpret_cast<const char *>(samples), static_cast<qsizetype>(count * 2)));
}

} // namespace zelvora
