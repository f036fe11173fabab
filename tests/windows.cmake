# The suites of a Windows build (included by tests/CMakeLists.txt when WIN32), run under Wine
# by scripts/test-windows: built like the Linux ones, each one program in the tree's bin/
# beside the DLLs it loads. A Windows program can't start the Linux service: the suites that
# talk to it reach the service host (support/service_host.cpp) that scripts/test-windows starts
# beside Wine, which starts each service with the test's configuration and keeps the test PKI.
# The suites that need the service's own code, X11, PulseAudio or D-Bus stay Linux's.
find_package(GTest CONFIG REQUIRED)

# TARGET NAME...: the tests of TARGET that can't run under Wine, each with its reason beside the
# call; the suite's main names them and filters them out.
function(zelvora_left_out target)
    list(JOIN ARGN ":" names)
    target_compile_definitions(${target} PRIVATE ZELVORA_LEFT_OUT="${names}")
endfunction()
find_package(Qt6 REQUIRED COMPONENTS Network WebSockets Test)

add_library(zelvora_test_support STATIC support/temp_home.cpp support/log_capture.cpp)
target_include_directories(zelvora_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelvora_test_support PUBLIC zelvora_core GTest::gtest GTest::gmock)

# The test support of the suites that talk to the service: the service and the provider
# stand-in through the service host, the tests' own HTTPS and WebSocket clients, and the
# loopback sockets of the peers that run inside a suite (on Winsock here).
add_library(zelvora_server_test_support STATIC support/remote_backend.cpp
    support/service_host_link.cpp support/http.cpp support/ws_client.cpp
    support/service_calls.cpp support/loopback_socket.cpp)
target_include_directories(zelvora_server_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelvora_server_test_support PUBLIC zelvora_test_support Qt6::Core
    Qt6::Network Qt6::WebSockets zelvora_curl nlohmann_json::nlohmann_json zelvora_wire ws2_32)

# The settings store's and the session log's suites stay Linux's. Each test gives the program a
# home of its own through HOME (support/temp_home.h), but on Windows Qt takes the home from the
# user's token (GetUserProfileDirectory), so they would read and write the prefix's real
# profile. And their privacy checks read POSIX modes (stat, chmod, umask) and limits
# (setrlimit): on Windows a file in the profile is private by the folder's inherited ACL, which
# Wine makes up from the Unix mode, so no check of it here would say what Windows does.
add_executable(core_tests support/test_main.cpp
    core/test_utils.cpp
    core/test_markdown_stream.cpp
    core/test_logging.cpp
    core/test_mailbox.cpp)
target_link_libraries(core_tests PRIVATE zelvora_test_support)
# Left out: LoggingTest.TheLogIsTheOwnersAlone reads app.log's POSIX mode. On Windows its
# privacy is the profile folder's inherited ACL, and Qt reports mode bits from the read-only
# attribute alone; under Wine that ACL is made up from the Unix mode, so no check of it here
# would say what Windows does.
zelvora_left_out(core_tests LoggingTest.TheLogIsTheOwnersAlone)

# Left out: clients/test_model_download.cpp, whose mirror is nginx started by the test and
# whose full-disk cases mount a small tmpfs.
add_executable(clients_tests support/test_main.cpp
    clients/test_backend_client.cpp
    clients/test_claude_client.cpp
    clients/test_stt_client.cpp
    clients/test_tts.cpp)
target_link_libraries(clients_tests PRIVATE zelvora_clients zelvora_server_test_support)
target_compile_options(clients_tests PRIVATE -Wno-missing-field-initializers)
# Left out (test_main names them in the run):
# - SttClient.UntrustedCertificateFails: Qt's Schannel backend under Wine 8 can't load a CA
#   bundle of its own (the prefix's PFXImportCertStore refuses the certificate-only PKCS#12 it
#   makes: "GnuTLS error: The requested data were not available", then "The issuer
#   certificate could not be found"), so scripts/test-windows puts the test CA among the
#   prefix's trusted roots (trust_test_ca); a bundle of another CA can't distrust it there.
# - Tts.PlaysEveryChunkByteExactAndSkipsAFailingOne, Tts.StopDuringAFetchPlaysAndFetchesNoMore:
#   they read what was played, byte for byte, from a file-backed ALSA device chosen with
#   ALSA_CONFIG_PATH; PortAudio here plays through Wine's MME into the service host's sound
#   server (the other playback tests pass there), which mixes into its sink's format.
zelvora_left_out(clients_tests SttClient.UntrustedCertificateFails
    Tts.PlaysEveryChunkByteExactAndSkipsAFailingOne Tts.StopDuringAFetchPlaysAndFetchesNoMore)

# Not a test: the test CA in the prefix's trusted roots, for the duration of a run.
add_executable(trust_test_ca support/trust_test_ca.cpp)
target_link_libraries(trust_test_ca PRIVATE crypt32)

# The pipeline's sessions, turns, mixing and microphone permission. Left out as files:
# - pipeline/test_worker.cpp and pipeline/test_audio_source.cpp: their microphones are the
#   audio harness's ALSA file device (a capture file replayed as each stream opens) and a pipe
#   source fed by a writer thread in the suite's own process; a Windows program records through
#   Wine's driver from the one sound server that was named when Wine started, so neither can
#   be given per test from inside the suite.
# - pipeline/test_echo_canceller.cpp: the Windows SDK has no WebRTC audio processing (the
#   program says so where it would be used).
add_executable(pipeline_tests support/test_main.cpp
    pipeline/test_audio_mixer.cpp
    pipeline/test_call_session.cpp
    pipeline/test_mic_permission.cpp
    pipeline/test_recording_session.cpp
    pipeline/test_screen_reader.cpp
    pipeline/test_turn_end.cpp
    pipeline/test_turn_words.cpp)
target_link_libraries(pipeline_tests PRIVATE zelvora_pipeline zelvora_server_test_support
    Qt6::Test)
qt_add_resources(pipeline_tests pipeline_data PREFIX / BASE pipeline/data
    FILES pipeline/data/screen_text.png)
