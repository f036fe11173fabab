# The suites of a Windows build (included by tests/CMakeLists.txt when WIN32), run under Wine
# by scripts/test-windows: built like the Linux ones, each one program in the tree's bin/
# beside the DLLs it loads. The suites that need the service's own code, X11, PulseAudio or
# D-Bus stay Linux's.
find_package(GTest CONFIG REQUIRED)

add_library(zelvora_test_support STATIC support/temp_home.cpp support/log_capture.cpp)
target_include_directories(zelvora_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelvora_test_support PUBLIC zelvora_core GTest::gtest GTest::gmock)

# The settings store's and the session log's suites check POSIX file modes and limits
# (stat, chmod, setrlimit) and stay Linux's.
add_executable(core_tests support/test_main.cpp
    core/test_utils.cpp
    core/test_markdown_stream.cpp
    core/test_logging.cpp
    core/test_mailbox.cpp)
target_link_libraries(core_tests PRIVATE zelvora_test_support)
