#pragma once
// libpulse, loaded when system sound is first recorded rather than with the program: the
// library and what it brings (libsndfile and its codecs) would cost start-up time and memory
// in every run, most of which never record the system's sound. Calls go through the table:
// pulse().pa_stream_new(...).

#include <pulse/pulseaudio.h>

namespace zelvora {

#define ZELVORA_PULSE_FUNCTIONS(X)                                                                 \
    X(pa_context_connect)                                                                          \
    X(pa_context_disconnect)                                                                       \
    X(pa_context_errno)                                                                            \
    X(pa_context_get_server_info)                                                                  \
    X(pa_context_get_sink_info_by_name)                                                            \
    X(pa_context_get_state)                                                                        \
    X(pa_context_new_with_proplist)                                                                \
    X(pa_context_set_state_callback)                                                               \
    X(pa_context_set_subscribe_callback)                                                           \
    X(pa_context_subscribe)                                                                        \
    X(pa_context_unref)                                                                            \
    X(pa_gettimeofday)                                                                             \
    X(pa_operation_unref)                                                                          \
    X(pa_proplist_free)                                                                            \
    X(pa_proplist_new)                                                                             \
    X(pa_proplist_sets)                                                                            \
    X(pa_stream_connect_record)                                                                    \
    X(pa_stream_disconnect)                                                                        \
    X(pa_stream_drop)                                                                              \
    X(pa_stream_get_state)                                                                         \
    X(pa_stream_new)                                                                               \
    X(pa_stream_peek)                                                                              \
    X(pa_stream_readable_size)                                                                     \
    X(pa_stream_set_read_callback)                                                                 \
    X(pa_stream_set_state_callback)                                                                \
    X(pa_stream_unref)                                                                             \
    X(pa_strerror)                                                                                 \
    X(pa_threaded_mainloop_free)                                                                   \
    X(pa_threaded_mainloop_get_api)                                                                \
    X(pa_threaded_mainloop_lock)                                                                   \
    X(pa_threaded_mainloop_new)                                                                    \
    X(pa_threaded_mainloop_signal)                                                                 \
    X(pa_threaded_mainloop_start)                                                                  \
    X(pa_threaded_mainloop_stop)                                                                   \
    X(pa_threaded_mainloop_unlock)                                                                 \
    X(pa_threaded_mainloop_wait)                                                                   \
    X(pa_timeval_add)                                                                              \
    X(pa_usec_to_bytes)

struct PulseApi {
    // NOLINTBEGIN(bugprone-macro-parentheses): the table's macro pastes a function's name
    // into a declaration, where parentheses can't go.
#define ZELVORA_PULSE_POINTER(name) decltype(&::name) name = nullptr;
    ZELVORA_PULSE_FUNCTIONS(ZELVORA_PULSE_POINTER)
#undef ZELVORA_PULSE_POINTER
    // NOLINTEND(bugprone-macro-parentheses)
};

// Loads libpulse once (it stays: it can't be unloaded) and returns its functions. Throws
// std::runtime_error saying why when it can't be loaded; every later call says the same.
const PulseApi &pulse();

} // namespace zelvora
