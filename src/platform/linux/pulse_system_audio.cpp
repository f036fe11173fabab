// Linux: the monitor of the default output, through the PulseAudio protocol, which PulseAudio
// and PipeWire's pipewire-pulse both speak. The server is asked for its default sink at each
// open and that sink's monitor source is recorded by name: the special name @DEFAULT_MONITOR@
// was ignored by some PipeWire versions, which then recorded the microphone, and PULSE_SOURCE
// would move the microphone too. The server converts to 16 kHz mono s16. A record stream's
// default fragment is about 2 s, which delays every block and loses the tail at close, so a
// 20 ms fragment is asked for. libpulse's threaded main loop is the capture's own thread.
// The capture follows the default output: when the user switches to a headset, or the one in
// use goes away and the server picks another, a stream on the new output's monitor takes over
// as soon as it is ready; only when no output is left does the capture end.

#include "platform/linux/pulse_library.h"
#include "platform/system_audio.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace zelvora {

namespace {

constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kAnswerTime = 5 * PA_USEC_PER_SEC; // for each step of the opening
constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, 16000, 1};

class PulseSystemAudio final : public SystemAudioCapture {
public:
    ~PulseSystemAudio() override { close(); }

    void open(Block on_block, Failure on_failure) override;
    void close() override;
    std::string source_name() const override {
        std::lock_guard lock(_name_mutex);
        return _source;
    }

private:
    static void context_state(pa_context *, void *self);
    static void stream_state(pa_stream *, void *self);
    static void readable(pa_stream *, std::size_t, void *self);
    static void server_info(pa_context *, const pa_server_info *, void *self);
    static void sink_info(pa_context *, const pa_sink_info *, int eol, void *self);
    static void deadline(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);
    static void server_event(pa_context *, pa_subscription_event_type_t, std::uint32_t, void *self);
    static void follow_server_info(pa_context *, const pa_server_info *, void *self);
    static void follow_sink_info(pa_context *, const pa_sink_info *, int eol, void *self);

    // Under the loop's lock: waits until `done` holds or the answer time is over.
    template <typename Done> void wait(Done done, const std::string &step);
    void read_available();
    void report_failure(const std::string &reason);
    std::string context_error() const;
    void teardown(); // under the loop's lock
    // The loop thread, from here on: following the default output.
    pa_stream *connect_stream(const std::string &monitor);
    void drop_stream(pa_stream *&stream);
    void ask_for_default();
    void switch_to_next();
    void lost(const std::string &reason);

    std::mutex _open_close; // open and close from different threads
    pa_threaded_mainloop *_loop = nullptr;
    pa_context *_context = nullptr;
    pa_stream *_stream = nullptr;
    pa_time_event *_deadline = nullptr;
    // The loop thread's, read by the opening thread under the loop's lock.
    bool _timed_out = false;
    bool _have_server_info = false;
    bool _have_sink_info = false;
    std::string _default_sink, _monitor;
    std::string _sink;          // the output whose monitor `_stream` records
    pa_stream *_next = nullptr; // a stream on the new default output, not yet ready
    std::string _next_sink, _next_monitor;
    std::string _lost_reason; // why the last stream ended, when it ended by itself
    bool _running = false;    // opened: a failure from now on is the callback's to report
    bool _failed = false;
    Block _on_block;
    Failure _on_failure;

    mutable std::mutex _name_mutex;
    std::string _source;
};

void PulseSystemAudio::context_state(pa_context *, void *self) {
    auto *me = static_cast<PulseSystemAudio *>(self);
    pulse().pa_threaded_mainloop_signal(me->_loop, 0);
}

void PulseSystemAudio::stream_state(pa_stream *stream, void *self) {
    auto *me = static_cast<PulseSystemAudio *>(self);
    const pa_stream_state_t state = pulse().pa_stream_get_state(stream);
    const bool ended = state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    if (me->_running && stream == me->_next) {
        if (state == PA_STREAM_READY)
            me->switch_to_next();
        else if (ended) {
            me->drop_stream(me->_next);
            if (!me->_stream)
                me->report_failure(me->_lost_reason);
        }
    } else if (me->_running && stream == me->_stream && ended) {
        // The server kills the record stream of an output that is unplugged or unloaded.
        const bool gone = state == PA_STREAM_TERMINATED ||
                          pulse().pa_context_errno(me->_context) == PA_ERR_KILLED;
        me->lost("system audio from " + me->_monitor + " ended: " +
                 (gone ? std::string("the output device went away") : me->context_error()));
    }
    pulse().pa_threaded_mainloop_signal(me->_loop, 0);
}

void PulseSystemAudio::server_info(pa_context *, const pa_server_info *info, void *self) {
    auto *me = static_cast<PulseSystemAudio *>(self);
    if (info && info->default_sink_name)
        me->_default_sink = info->default_sink_name;
    me->_have_server_info = true;
    pulse().pa_threaded_mainloop_signal(me->_loop, 0);
}

void PulseSystemAudio::sink_info(pa_context *, const pa_sink_info *info, int eol, void *self) {
    auto *me = static_cast<PulseSystemAudio *>(self);
    if (info && info->monitor_source_name)
        me->_monitor = info->monitor_source_name;
    if (eol != 0) {
        me->_have_sink_info = true;
        pulse().pa_threaded_mainloop_signal(me->_loop, 0);
    }
}

void PulseSystemAudio::deadline(pa_mainloop_api *, pa_time_event *, const struct timeval *,
                                void *self) {
    auto *me = static_cast<PulseSystemAudio *>(self);
    me->_timed_out = true;
    pulse().pa_threaded_mainloop_signal(me->_loop, 0);
}

void PulseSystemAudio::readable(pa_stream *stream, std::size_t, void *self) {
    auto *me = static_cast<PulseSystemAudio *>(self);
    if (stream == me->_stream) // a stream still to take over waits until it does
        me->read_available();
}

// The stream in use ended by itself: the default output may have changed with it (a headset
// unplugged); the server is asked, and only when it names no output is the capture over.
void PulseSystemAudio::lost(const std::string &reason) {
    _lost_reason = reason;
    drop_stream(_stream);
    if (!_next)
        ask_for_default();
}

void PulseSystemAudio::server_event(pa_context *, pa_subscription_event_type_t type, std::uint32_t,
                                    void *self) {
    auto *me = static_cast<PulseSystemAudio *>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
        me->ask_for_default(); // the default output may have changed
}

void PulseSystemAudio::ask_for_default() {
    if (!_running || _failed)
        return;
    pa_operation *op =
        pulse().pa_context_get_server_info(_context, &PulseSystemAudio::follow_server_info, this);
    if (op)
        pulse().pa_operation_unref(op);
    else if (!_stream && !_next) // the connection itself is gone
        report_failure(_lost_reason);
}

void PulseSystemAudio::follow_server_info(pa_context *, const pa_server_info *info, void *self) {
    auto *me = static_cast<PulseSystemAudio *>(self);
    if (!me->_running || me->_failed)
        return;
    const std::string sink = info && info->default_sink_name ? info->default_sink_name : "";
    const bool recording = me->_stream != nullptr;
    if (sink.empty() || (!recording && sink == me->_sink && !me->_next)) {
        // No output left, or the one whose stream just ended is still the default: nothing
        // to follow.
        if (!recording && !me->_next)
            me->report_failure(me->_lost_reason);
        return;
    }
    if ((recording && sink == me->_sink) || (me->_next && sink == me->_next_sink))
        return; // already there, or on the way
    me->_next_sink = sink;
    me->_next_monitor.clear();
    pa_operation *op = pulse().pa_context_get_sink_info_by_name(
        me->_context, sink.c_str(), &PulseSystemAudio::follow_sink_info, me);
    if (op)
        pulse().pa_operation_unref(op);
}

void PulseSystemAudio::follow_sink_info(pa_context *, const pa_sink_info *info, int eol,
                                        void *self) {
    auto *me = static_cast<PulseSystemAudio *>(self);
    if (info && info->monitor_source_name && info->name && me->_next_sink == info->name)
        me->_next_monitor = info->monitor_source_name;
    if (eol == 0 || !me->_running || me->_failed || me->_next)
        return;
    if (me->_next_monitor.empty()) { // it went away again before we could ask
        if (!me->_stream)
            me->report_failure(me->_lost_reason);
        return;
    }
    me->_next = me->connect_stream(me->_next_monitor);
    if (!me->_next && !me->_stream)
        me->report_failure(me->_lost_reason);
}

// The new output's stream is ready: what the old one still holds is handed on first, then
// the new one takes over.
void PulseSystemAudio::switch_to_next() {
    if (_stream)
        read_available();
    drop_stream(_stream);
    _stream = std::exchange(_next, nullptr);
    _sink = _next_sink;
    _monitor = _next_monitor;
    _lost_reason.clear();
    {
        std::lock_guard lock(_name_mutex);
        _source = _monitor;
    }
    read_available();
}

pa_stream *PulseSystemAudio::connect_stream(const std::string &monitor) {
    pa_stream *stream = pulse().pa_stream_new(_context, "system audio", &kSpec, nullptr);
    if (!stream)
        return nullptr;
    pulse().pa_stream_set_state_callback(stream, &PulseSystemAudio::stream_state, this);
    pulse().pa_stream_set_read_callback(stream, &PulseSystemAudio::readable, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pulse().pa_usec_to_bytes(kFragment, &kSpec));
    // DONT_MOVE: when the output goes away the stream ends rather than being moved by the
    // server to another source, which might be the microphone; following the default output
    // is this capture's own decision.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pulse().pa_stream_connect_record(stream, monitor.c_str(), &attr, flags) < 0) {
        drop_stream(stream);
        return nullptr;
    }
    return stream;
}

void PulseSystemAudio::drop_stream(pa_stream *&stream) {
    if (!stream)
        return;
    pulse().pa_stream_set_state_callback(stream, nullptr, nullptr);
    pulse().pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pulse().pa_stream_get_state(stream)))
        pulse().pa_stream_disconnect(stream);
    pulse().pa_stream_unref(stream);
    stream = nullptr;
}

void PulseSystemAudio::read_available() {
    if (!_stream || _failed)
        return;
    while (pulse().pa_stream_readable_size(_stream) > 0) {
        const void *data = nullptr;
        std::size_t bytes = 0;
        if (pulse().pa_stream_peek(_stream, &data, &bytes) < 0 || bytes == 0)
            return;
        // A hole (data null) is sound the server never had: nothing to hand on.
        if (data && _on_block) {
            try {
                _on_block(static_cast<const std::int16_t *>(data), bytes / sizeof(std::int16_t));
            } catch (...) {
            }
        }
        pulse().pa_stream_drop(_stream);
    }
}

void PulseSystemAudio::report_failure(const std::string &reason) {
    if (_failed)
        return;
    _failed = true;
    if (_on_failure) {
        try {
            _on_failure(reason);
        } catch (...) {
        }
    }
}

std::string PulseSystemAudio::context_error() const {
    return _context ? pulse().pa_strerror(pulse().pa_context_errno(_context)) : "no connection";
}

template <typename Done> void PulseSystemAudio::wait(Done done, const std::string &step) {
    pa_mainloop_api *api = pulse().pa_threaded_mainloop_get_api(_loop);
    struct timeval until {};
    pulse().pa_timeval_add(pulse().pa_gettimeofday(&until), kAnswerTime);
    _timed_out = false;
    _deadline = api->time_new(api, &until, &PulseSystemAudio::deadline, this);
    while (!done() && !_timed_out)
        pulse().pa_threaded_mainloop_wait(_loop);
    api->time_free(_deadline);
    _deadline = nullptr;
    if (!done())
        throw std::runtime_error(step + ": the sound server did not answer within 5 s");
}

void PulseSystemAudio::open(Block on_block, Failure on_failure) {
    std::lock_guard guard(_open_close);
    if (_loop)
        throw std::logic_error("system audio capture opened twice");
    _on_block = std::move(on_block);
    _on_failure = std::move(on_failure);
    _loop = pulse().pa_threaded_mainloop_new();
    if (!_loop)
        throw std::runtime_error("cannot set up the sound server's event loop");
    if (pulse().pa_threaded_mainloop_start(_loop) < 0) {
        pulse().pa_threaded_mainloop_free(_loop);
        _loop = nullptr;
        throw std::runtime_error("cannot start the sound server's event loop");
    }
    pulse().pa_threaded_mainloop_lock(_loop);
    try {
        pa_proplist *props = pulse().pa_proplist_new();
        pulse().pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "zelvora");
        pulse().pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "zelvora");
        _context = pulse().pa_context_new_with_proplist(pulse().pa_threaded_mainloop_get_api(_loop),
                                                        "zelvora", props);
        pulse().pa_proplist_free(props);
        if (!_context)
            throw std::runtime_error("cannot set up a connection to the sound server");
        pulse().pa_context_set_state_callback(_context, &PulseSystemAudio::context_state, this);
        // No sound server: none is started for us.
        if (pulse().pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            throw std::runtime_error("cannot connect to the sound server: " + context_error());
        auto context_settled = [this] {
            const pa_context_state_t s = pulse().pa_context_get_state(_context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        };
        wait(context_settled, "cannot connect to the sound server");
        if (pulse().pa_context_get_state(_context) != PA_CONTEXT_READY)
            throw std::runtime_error("cannot connect to the sound server: " + context_error());

        pa_operation *op =
            pulse().pa_context_get_server_info(_context, &PulseSystemAudio::server_info, this);
        if (op) {
            wait([this] { return _have_server_info; }, "cannot ask for the default output");
            pulse().pa_operation_unref(op);
        }
        if (_default_sink.empty())
            throw std::runtime_error("the sound server has no default output device");
        op = pulse().pa_context_get_sink_info_by_name(_context, _default_sink.c_str(),
                                                      &PulseSystemAudio::sink_info, this);
        if (op) {
            wait([this] { return _have_sink_info; }, "cannot ask for the default output");
            pulse().pa_operation_unref(op);
        }
        if (_monitor.empty()) // no sink info: the name every server gives a sink's monitor
            _monitor = _default_sink + ".monitor";

        _stream = connect_stream(_monitor);
        if (!_stream)
            throw std::runtime_error("cannot record " + _monitor + ": " + context_error());
        auto stream_settled = [this] {
            const pa_stream_state_t s = pulse().pa_stream_get_state(_stream);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        };
        wait(stream_settled, "cannot record " + _monitor);
        if (pulse().pa_stream_get_state(_stream) != PA_STREAM_READY)
            throw std::runtime_error("cannot record " + _monitor + ": " + context_error());
        _running = true;
        _sink = _default_sink;
        {
            std::lock_guard lock(_name_mutex);
            _source = _monitor;
        }
        // From now on a change of the default output is followed.
        pulse().pa_context_set_subscribe_callback(_context, &PulseSystemAudio::server_event, this);
        if (pa_operation *op = pulse().pa_context_subscribe(_context, PA_SUBSCRIPTION_MASK_SERVER,
                                                            nullptr, nullptr))
            pulse().pa_operation_unref(op);
        pulse().pa_threaded_mainloop_unlock(_loop);
    } catch (...) {
        teardown();
        pulse().pa_threaded_mainloop_unlock(_loop);
        pulse().pa_threaded_mainloop_stop(_loop);
        pulse().pa_threaded_mainloop_free(_loop);
        _loop = nullptr;
        throw;
    }
}

void PulseSystemAudio::teardown() {
    _running = false;
    drop_stream(_next);
    drop_stream(_stream);
    if (_context) {
        pulse().pa_context_set_subscribe_callback(_context, nullptr, nullptr);
        pulse().pa_context_set_state_callback(_context, nullptr, nullptr);
        pulse().pa_context_disconnect(_context);
        pulse().pa_context_unref(_context);
        _context = nullptr;
    }
}

void PulseSystemAudio::close() {
    std::lock_guard guard(_open_close);
    if (!_loop)
        return;
    pulse().pa_threaded_mainloop_lock(_loop);
    read_available(); // what has arrived is handed on: the tail of the last sentence
    teardown();
    pulse().pa_threaded_mainloop_unlock(_loop);
    pulse().pa_threaded_mainloop_stop(_loop); // joins the loop's thread
    pulse().pa_threaded_mainloop_free(_loop);
    _loop = nullptr;
}

} // namespace

std::unique_ptr<SystemAudioCapture> make_system_audio_capture() {
    return std::make_unique<PulseSystemAudio>();
}

} // namespace zelvora
