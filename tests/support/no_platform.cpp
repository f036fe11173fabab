/*
 * Throws where a test's window asks for a hotkey or an audio device, since there is neither.
 */
#include "support/no_platform.h"

#include <stdexcept>
#include <string>

namespace zelvora::test {

std::string NoHotkeys::start(std::function<void()>, const Warning &) {
    throw std::runtime_error("no global hotkey in these tests");
}

AudioDeviceInfo NoDevices::device(int index) {
    throw std::out_of_range("no audio device " + std::to_string(index) + " here");
}

} // namespace zelvora::test
