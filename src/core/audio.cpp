#include "core/audio.h"

#include <QRegularExpression>
#include <QStringList>

#include <portaudio.h>

#include <QDeadlineTimer>
#include <QProcess>

#include <nlohmann/json.hpp>

#ifdef ZELVORA_LOAD_PORTAUDIO
#include <dlfcn.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef ZELVORA_LOAD_PORTAUDIO
// PortAudio is loaded when audio is first needed, not with the program: the library brings
// ALSA, JACK and Berkeley DB with it, which cost start-up time and memory before the window
// shows, and after a reading of the device list nobody needs them until a recording. The
// program calls PortAudio's functions as usual; these definitions pass each call on to the
// loaded library. Before it is loaded (or after it was let go), a call fails with
// paNotInitialized, as PortAudio's own does before Pa_Initialize.
//
// X(return type, name, parameters, arguments, result when not loaded)
#define ZELVORA_PORTAUDIO_FUNCTIONS(X)                                                             \
    X(int, Pa_GetVersion, (void), (), 0)                                                           \
    X(const char *, Pa_GetVersionText, (void), (), "PortAudio (not loaded)")                       \
    X(const PaVersionInfo *, Pa_GetVersionInfo, (void), (), nullptr)                               \
    X(const char *, Pa_GetErrorText, (PaError e), (e), "PortAudio not initialized")                \
    X(PaError, Pa_Initialize, (void), (), paNotInitialized)                                        \
    X(PaError, Pa_Terminate, (void), (), paNotInitialized)                                         \
    X(PaHostApiIndex, Pa_GetHostApiCount, (void), (), paNotInitialized)                            \
    X(PaHostApiIndex, Pa_GetDefaultHostApi, (void), (), paNotInitialized)                          \
    X(const PaHostApiInfo *, Pa_GetHostApiInfo, (PaHostApiIndex a), (a), nullptr)                  \
    X(PaHostApiIndex, Pa_HostApiTypeIdToHostApiIndex, (PaHostApiTypeId t), (t), paNotInitialized)  \
    X(PaDeviceIndex, Pa_HostApiDeviceIndexToDeviceIndex, (PaHostApiIndex a, int i), (a, i),        \
      paNotInitialized)                                                                            \
    X(const PaHostErrorInfo *, Pa_GetLastHostErrorInfo, (void), (), nullptr)                       \
    X(PaDeviceIndex, Pa_GetDeviceCount, (void), (), paNotInitialized)                              \
    X(PaDeviceIndex, Pa_GetDefaultInputDevice, (void), (), paNoDevice)                             \
    X(PaDeviceIndex, Pa_GetDefaultOutputDevice, (void), (), paNoDevice)                            \
    X(const PaDeviceInfo *, Pa_GetDeviceInfo, (PaDeviceIndex d), (d), nullptr)                     \
    X(PaError, Pa_IsFormatSupported,                                                               \
      (const PaStreamParameters *in, const PaStreamParameters *out, double rate), (in, out, rate), \
      paNotInitialized)                                                                            \
    X(PaError, Pa_OpenStream,                                                                      \
      (PaStream * *s, const PaStreamParameters *in, const PaStreamParameters *out, double rate,    \
       unsigned long frames, PaStreamFlags flags, PaStreamCallback *cb, void *data),               \
      (s, in, out, rate, frames, flags, cb, data), paNotInitialized)                               \
    X(PaError, Pa_OpenDefaultStream,                                                               \
      (PaStream * *s, int in, int out, PaSampleFormat format, double rate, unsigned long frames,   \
       PaStreamCallback *cb, void *data),                                                          \
      (s, in, out, format, rate, frames, cb, data), paNotInitialized)                              \
    X(PaError, Pa_CloseStream, (PaStream * s), (s), paNotInitialized)                              \
    X(PaError, Pa_SetStreamFinishedCallback, (PaStream * s, PaStreamFinishedCallback * cb),        \
      (s, cb), paNotInitialized)                                                                   \
    X(PaError, Pa_StartStream, (PaStream * s), (s), paNotInitialized)                              \
    X(PaError, Pa_StopStream, (PaStream * s), (s), paNotInitialized)                               \
    X(PaError, Pa_AbortStream, (PaStream * s), (s), paNotInitialized)                              \
    X(PaError, Pa_IsStreamStopped, (PaStream * s), (s), paNotInitialized)                          \
    X(PaError, Pa_IsStreamActive, (PaStream * s), (s), paNotInitialized)                           \
    X(const PaStreamInfo *, Pa_GetStreamInfo, (PaStream * s), (s), nullptr)                        \
    X(PaTime, Pa_GetStreamTime, (PaStream * s), (s), 0)                                            \
    X(double, Pa_GetStreamCpuLoad, (PaStream * s), (s), 0)                                         \
    X(PaError, Pa_ReadStream, (PaStream * s, void *buffer, unsigned long frames),                  \
      (s, buffer, frames), paNotInitialized)                                                       \
    X(PaError, Pa_WriteStream, (PaStream * s, const void *buffer, unsigned long frames),           \
      (s, buffer, frames), paNotInitialized)                                                       \
    X(signed long, Pa_GetStreamReadAvailable, (PaStream * s), (s), paNotInitialized)               \
    X(signed long, Pa_GetStreamWriteAvailable, (PaStream * s), (s), paNotInitialized)              \
    X(PaError, Pa_GetSampleSize, (PaSampleFormat format), (format), paNotInitialized)              \
    X(void, Pa_Sleep, (long ms), (ms), void())

namespace {

// One function pointer for each entry of the list above, null until load_library() has resolved
// it. Pointers, forwarders and lookups all expand from that one list, so a function added there
// gets all three.
struct PortAudioApi {
    // NOLINTBEGIN(bugprone-macro-parentheses): the table's macro pastes a return type and a
    // parameter list into a declaration, where parentheses can't go.
#define ZELVORA_PA_POINTER(ret, name, params, args, fallback) ret(*name) params = nullptr;
    ZELVORA_PORTAUDIO_FUNCTIONS(ZELVORA_PA_POINTER)
#undef ZELVORA_PA_POINTER
    // NOLINTEND(bugprone-macro-parentheses)
};

// Filled before g_api is pointed at it. The release store in load_library() pairs with the acquire
// load in the forwarders, so a thread that sees the pointer also sees the filled table.
PortAudioApi g_api_table;
std::atomic<const PortAudioApi *> g_api{nullptr}; // set while the library is loaded
// The dlopen handle, read and changed only while the PortAudioState mutex is held.
void *g_library = nullptr;

} // namespace

extern "C" {
// Defines each PortAudio function under its real name. Pa_GetDeviceCount(), for example, calls the
// table's pointer when g_api is set and otherwise returns paNotInitialized. The cast also serves
// Pa_Sleep, where both branches are void.
#define ZELVORA_PA_FORWARD(ret, name, params, args, fallback)                                      \
    ret name params {                                                                              \
        const PortAudioApi *api = g_api.load(std::memory_order_acquire);                           \
        return api ? api->name args : static_cast<ret>(fallback);                                  \
    }
ZELVORA_PORTAUDIO_FUNCTIONS(ZELVORA_PA_FORWARD)
#undef ZELVORA_PA_FORWARD
}
#endif

namespace zelvora {

namespace {
#ifdef ZELVORA_LOAD_PORTAUDIO
// ALSA and JACK report every unusable device, and a JACK server that isn't running, on
// stderr while PortAudio probes its host APIs; none of that is the user's concern.
void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}
void quiet_jack(const char *) {}
#endif

// Whether PortAudio is initialised, and whether a stream opener has asked for it to stay.
// Loading, initialising, terminating and letting the library go happen only under the mutex.
struct PortAudioState {
    // Not recursive: code that runs inside a reading in this process must not call
    // ensure_portaudio(), which would lock it a second time.
    std::mutex mutex;
    bool initialised = false;
    // Set by ensure_portaudio() and not cleared again, so from then on no reading terminates
    // PortAudio.
    bool kept = false;
    std::vector<QString> listed; // the names of the last reading, by position
};

// A function-local static is constructed on first use, and the language makes that first use
// thread-safe.
PortAudioState &portaudio_state() {
    static PortAudioState state;
    return state;
}

#ifdef ZELVORA_LOAD_PORTAUDIO
// The caller holds the state mutex. The globals are set only after every function has been found,
// so a failed load leaves them as they were and the next call tries again.
void load_library() {
    if (g_library)
        return;
    // RTLD_NOW makes an unresolved function fail here rather than in the middle of a later call;
    // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded afterwards.
    void *library = dlopen(ZELVORA_LOAD_PORTAUDIO, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error(std::string("PortAudio could not be loaded: ") + dlerror());
    PortAudioApi api;
    std::string missing;
// NOLINTBEGIN(bugprone-macro-parentheses): the table's macro pastes a return type and a
// parameter list into a function pointer's type, where parentheses can't go.
#define ZELVORA_PA_RESOLVE(ret, name, params, args, fallback)                                      \
    api.name = reinterpret_cast<ret(*) params>(dlsym(library, #name));                             \
    if (!api.name && missing.empty())                                                              \
        missing = #name;
    ZELVORA_PORTAUDIO_FUNCTIONS(ZELVORA_PA_RESOLVE)
#undef ZELVORA_PA_RESOLVE
    // NOLINTEND(bugprone-macro-parentheses)
    if (!missing.empty()) {
        // The handle isn't in g_library yet, so nothing else would close it.
        dlclose(library);
        throw std::runtime_error("PortAudio could not be loaded: " + missing + " is missing");
    }
    // ALSA and JACK came with PortAudio; their error hooks are looked up in its dependencies.
    using AlsaHandler = void (*)(const char *, int, const char *, int, const char *, ...);
    // dlsym() on a handle searches the library's dependencies too. A hook that isn't found, as
    // with a PortAudio built without ALSA, is skipped and doesn't fail the load.
    if (auto set =
            reinterpret_cast<int (*)(AlsaHandler)>(dlsym(library, "snd_lib_error_set_handler")))
        set(quiet_alsa);
    for (const char *name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<void (*)(void (*)(const char *))>(dlsym(library, name)))
            set(quiet_jack);
    g_api_table = api;
    g_library = library;
    // Must come last: from this store on, the forwarders on any thread use the table.
    g_api.store(&g_api_table, std::memory_order_release);
}

// Only once PortAudio is terminated for good: nothing may still run in the library.
void unload_library() {
    if (!g_library || Pa_GetDeviceCount() != paNotInitialized)
        return;
    g_api.store(nullptr, std::memory_order_release);
    dlclose(g_library);
    g_library = nullptr;
}
#endif

// PortAudio's ALSA host opens every device its configuration names to learn what it can do,
// and ALSA keeps the plugin of each loaded: the AC-3 encoder with libavcodec (and what that
// brings, librsvg among it), JACK, OSS, speex, the up- and down-mixers. None of them is needed
// to capture: the stream opens its own device (the sound server's plugin on a desktop) and
// ALSA loads that one again, in a few milliseconds. The device list PortAudio made stays.
#ifdef ZELVORA_LOAD_PORTAUDIO
void release_alsa_plugins() {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer stops the process when a library it was told to ignore (the sound
    // server's plugin, whose locks it can't follow) is unloaded: under it the plugins stay.
    return;
#endif
    if (auto release =
            reinterpret_cast<int (*)()>(dlsym(g_library, "snd_config_update_free_global")))
        release();
#ifdef __GLIBC__
    malloc_trim(0); // the plugins' pages between what stays
#endif
}
#endif

void initialise(PortAudioState &state) {
    if (state.initialised)
        return;
#ifdef ZELVORA_LOAD_PORTAUDIO
    load_library();
#endif
    const PaError result = Pa_Initialize();
    if (result != paNoError)
        throw std::runtime_error(Pa_GetErrorText(result));
#ifdef ZELVORA_LOAD_PORTAUDIO
    release_alsa_plugins(); // no stream is open yet: PortAudio was down until now
#endif
    state.initialised = true;
}

} // namespace

// Blocks while a reading in this process holds the mutex. `kept` is set only after initialise()
// has succeeded; when that throws, a later reading may still terminate PortAudio.
void ensure_portaudio() {
    PortAudioState &state = portaudio_state();
    std::lock_guard lock(state.mutex);
    initialise(state);
    state.kept = true;
}

void PortAudioDeviceList::prepare_capture() {
    if (_cancelled)
        return;
    // The failure is dropped because nobody waits for this call; the next ensure_portaudio() tries
    // again and throws it to its own caller.
    try {
        ensure_portaudio();
    } catch (...) {
    }
}

// True only on the thread whose read_all() is running the caller's function. count() and device()
// then skip ensure_portaudio(), which would deadlock on the mutex that _read_here() holds.
bool PortAudioDeviceList::_reading_here() const {
    return _reader.load() == std::this_thread::get_id();
}

PortAudioDeviceList::PortAudioDeviceList(QString reader, int reader_timeout_ms)
    : _reader_program(std::move(reader))
    , _reader_timeout_ms(reader_timeout_ms) {}

// Answers from the reader program's list during such a reading, from PortAudio directly during a
// reading here, and otherwise from PortAudio after ensure_portaudio().
int PortAudioDeviceList::count() {
    if (_reading_here() && _reported)
        return static_cast<int>(_reported->size());
    if (!_reading_here())
        ensure_portaudio();
    const PaDeviceIndex n = Pa_GetDeviceCount();
    // A negative count is a PaError code, not a number of devices.
    if (n < 0)
        throw std::runtime_error(Pa_GetErrorText(n));
    return n;
}

// Chooses its source as count() does. An index outside the list throws in each case: with three
// devices, 0 to 2 are accepted.
AudioDeviceInfo PortAudioDeviceList::device(int index) {
    if (_reading_here() && _reported) {
        if (index < 0 || static_cast<size_t>(index) >= _reported->size())
            throw std::runtime_error("Device " + std::to_string(index) + " is not available");
        return (*_reported)[static_cast<size_t>(index)];
    }
    if (!_reading_here())
        ensure_portaudio();
    const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
    if (!info)
        throw std::runtime_error("Device " + std::to_string(index) + " is not available");
    AudioDeviceInfo result{QString::fromUtf8(info->name), info->maxInputChannels,
                           info->maxOutputChannels};
    // Keeps the name at its position for current_device_index(). Positions skipped so far get
    // empty names: device(2) as the first call makes three entries, of which only the last is
    // filled.
    if (_reading_here()) { // under the mutex
        std::vector<QString> &listed = portaudio_state().listed;
        if (listed.size() <= static_cast<size_t>(index))
            listed.resize(static_cast<size_t>(index) + 1);
        listed[static_cast<size_t>(index)] = result.name;
    }
    return result;
}

bool is_alsa_plugin_device(const QString &name) {
    // The plugins ALSA's own configuration and its sound-server packages define; a card's
    // devices are named by PortAudio as "card: device (hw:N,M)".
    static const QStringList kPlugins = {
        QStringLiteral("default"),    QStringLiteral("sysdefault"), QStringLiteral("pulse"),
        QStringLiteral("pipewire"),   QStringLiteral("jack"),       QStringLiteral("oss"),
        QStringLiteral("dmix"),       QStringLiteral("dsnoop"),     QStringLiteral("null"),
        QStringLiteral("samplerate"), QStringLiteral("speexrate"),  QStringLiteral("lavrate"),
        QStringLiteral("upmix"),      QStringLiteral("vdownmix"),   QStringLiteral("a52"),
        QStringLiteral("front"),      QStringLiteral("rear"),       QStringLiteral("center_lfe"),
        QStringLiteral("side"),       QStringLiteral("iec958"),     QStringLiteral("spdif"),
        QStringLiteral("hdmi"),       QStringLiteral("modem"),      QStringLiteral("phoneline"),
        QStringLiteral("usbstream"),  QStringLiteral("hw"),         QStringLiteral("plughw"),
        QStringLiteral("plug"),       QStringLiteral("dsp"),        QStringLiteral("surround"),
    };
    // A plugin's name is one lower-case word, its arguments after a colon; "surround51" is
    // "surround" for six channels.
    static const QRegularExpression kPluginName(QStringLiteral("^([a-z][a-z0-9_]*)(:\\S*)?$"));
    static const QRegularExpression kChannels(QStringLiteral("\\d+$"));
    const QRegularExpressionMatch m = kPluginName.match(name);
    if (!m.hasMatch())
        return false;
    const QString word = m.captured(1);
    return kPlugins.contains(word) || kPlugins.contains(QString(word).remove(kChannels));
}

// Matches by name and by how many equal names come before it. With `then` = Mic, USB, USB, `now` =
// USB, Mic, USB and `listed` = 2, one USB precedes it, so the second USB in `now` is taken and the
// result is 2.
int find_listed_device(const std::vector<QString> &then, const std::vector<QString> &now,
                       int listed) {
    if (listed < 0 || static_cast<size_t>(listed) >= then.size())
        return -1;
    const QString &name = then[static_cast<size_t>(listed)];
    const auto occurrence = std::count(then.begin(), then.begin() + listed, name);
    long seen = 0;
    // `seen` goes up only on a matching name, because && doesn't evaluate its right side
    // otherwise.
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i] == name && seen++ == occurrence)
            return static_cast<int>(i);
    return -1;
}

// Holds the mutex so that no reading changes the names or terminates PortAudio during the
// comparison. It doesn't initialise PortAudio: without that the count is negative, `now` stays
// empty and, after an earlier reading, the call throws.
int current_device_index(int listed) {
    PortAudioState &state = portaudio_state();
    std::lock_guard lock(state.mutex);
    if (state.listed.empty())
        return listed; // no reading before: the positions are PortAudio's own
    std::vector<QString> now;
    const PaDeviceIndex n = Pa_GetDeviceCount();
    // A device without info still gets an entry, an empty name, so that the places in `now` remain
    // PortAudio's indices.
    for (PaDeviceIndex i = 0; i < n; ++i) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        now.push_back(info ? QString::fromUtf8(info->name) : QString());
    }
    const int found = find_listed_device(state.listed, now, listed);
    if (found < 0)
        throw std::runtime_error("Device " + std::to_string(listed) + " is no longer available");
    return found;
}

// The mutex is held throughout: no stream can be opened between the reading and the
// terminate, because every opener goes through ensure_portaudio() first, and once one has,
// PortAudio stays.
void PortAudioDeviceList::read_all(const std::function<void()> &read) {
    if (_reader_program.isEmpty())
        _read_here(read);
    else
        _read_through_reader(read);
}

void PortAudioDeviceList::_read_here(const std::function<void()> &read) {
    PortAudioState &state = portaudio_state();
    std::lock_guard lock(state.mutex);
    initialise(state);
    // Can be decided before the reading, since `kept` changes only under the mutex held here.
    const bool terminate = !state.kept;
    state.listed.clear();
    _reader = std::this_thread::get_id();
    // Cleans up in its destructor, so it also runs when `read` throws. It is declared after the
    // lock and therefore destroyed before it, which keeps the terminating and unloading under the
    // mutex.
    struct Finish {
        PortAudioDeviceList &list;
        PortAudioState &state;
        bool terminate;
        ~Finish() {
            list._reader = std::thread::id();
            if (!terminate)
                return;
            Pa_Terminate();
            state.initialised = false;
#ifdef ZELVORA_LOAD_PORTAUDIO
            // Only after Pa_Terminate(), as unload_library() does nothing while PortAudio still
            // reports a device count.
            unload_library();
#endif
#ifdef __GLIBC__
            // What the probe allocated lies between what stays; hand the freed pages back.
            malloc_trim(0);
#endif
        }
    } finish{*this, state, terminate};
    read();
}

// One JSON object on one line: the devices in PortAudio's order, and the failure that cut the
// list short, if any.
std::string PortAudioDeviceList::read_for_reader() {
    // Declared outside the try block, so that the devices read before a failure are still sent
    // along with the error. One microphone gives
    // {"devices":[{"inputs":2,"name":"Mic","outputs":0}]}.
    nlohmann::json devices = nlohmann::json::array();
    nlohmann::json answer;
    try {
        // Made without a reader program, so this process reads the list itself and doesn't start
        // another one.
        PortAudioDeviceList list;
        list.read_all([&] {
            const int n = list.count();
            for (int i = 0; i < n; ++i) {
                const AudioDeviceInfo info = list.device(i);
                devices.push_back({{"name", info.name.toStdString()},
                                   {"inputs", info.max_input_channels},
                                   {"outputs", info.max_output_channels}});
            }
        });
    } catch (const std::exception &e) {
        answer["error"] = e.what();
    }
    answer["devices"] = std::move(devices);
    // A device name that isn't UTF-8 is passed on with replacement characters.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Waits for the program to end, parses its whole output, and only then runs `read`, with count()
// and device() answering from the parsed list. PortAudio isn't touched in this process.
void PortAudioDeviceList::_read_through_reader(const std::function<void()> &read) {
    QProcess reader;
    reader.setStandardErrorFile(QProcess::nullDevice()); // ALSA's and JACK's complaints
    reader.start(_reader_program, {}, QIODevice::ReadOnly);
    if (!reader.waitForStarted(_reader_timeout_ms))
        throw std::runtime_error("the device reader could not be started: " +
                                 reader.errorString().toStdString());
    const QDeadlineTimer deadline(_reader_timeout_ms);
    // Waits in steps of 50 ms, so that a cancel from another thread or the deadline is noticed
    // soon. The state is checked as well, because waitForFinished() also returns false for a
    // process that has already ended.
    while (reader.state() != QProcess::NotRunning && !reader.waitForFinished(50)) {
        if (!_cancelled && !deadline.hasExpired())
            continue;
        // The wait after the kill gives the process up to a second to be gone before the QProcess
        // is destroyed.
        reader.kill();
        reader.waitForFinished(1000);
        if (_cancelled)
            throw std::runtime_error("the device reading was cancelled");
        // Cuts the number to four characters: 15000 ms becomes "15.000000" and then "15.0 s".
        throw std::runtime_error("the device reader gave no answer within " +
                                 std::to_string(_reader_timeout_ms / 1000.0).substr(0, 4) + " s");
    }
    // Only a crash is an error here; the exit code isn't looked at, since a failed reading reports
    // itself in the answer's "error".
    if (reader.exitStatus() != QProcess::NormalExit)
        throw std::runtime_error("the device reader crashed");

    std::vector<AudioDeviceInfo> reported;
    std::string failure;
    // Text that isn't JSON, a missing key and a value of the wrong type all throw a
    // json::exception, so each ends in the same error below.
    try {
        const nlohmann::json answer =
            nlohmann::json::parse(reader.readAllStandardOutput().toStdString());
        for (const nlohmann::json &d : answer.at("devices"))
            reported.push_back({QString::fromStdString(d.at("name").get<std::string>()),
                                d.at("inputs").get<int>(), d.at("outputs").get<int>()});
        if (answer.contains("error"))
            failure = answer.at("error").get<std::string>();
    } catch (const nlohmann::json::exception &) {
        throw std::runtime_error("the device reader's answer could not be read");
    }

    // The names by position, for current_device_index, as a reading here would leave them.
    {
        // The mutex is held only for this update. `read` runs without it, so an ensure_portaudio()
        // on another thread needn't wait for the caller's function.
        PortAudioState &state = portaudio_state();
        std::lock_guard lock(state.mutex);
        state.listed.clear();
        for (const AudioDeviceInfo &info : reported)
            state.listed.push_back(info.name);
    }
    // _reported points at a local vector. This object is declared after the vector and so is
    // destroyed first, clearing the pointer while the list still exists, even when `read` throws.
    struct Finish {
        PortAudioDeviceList &list;
        ~Finish() {
            list._reported = nullptr;
            list._reader = std::thread::id();
        }
    } finish{*this};
    // _reported isn't atomic, but count() and device() look at it only after _reading_here() is
    // true, which holds on this thread alone.
    _reported = &reported;
    _reader = std::this_thread::get_id();
    read();
    // Thrown only after `read` has run, so the caller gets the devices found before the failure
    // and then the failure itself, as with a reading here that breaks off.
    if (!failure.empty())
        throw std::runtime_error(failure);
}

} // namespace zelvora
