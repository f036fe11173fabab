#pragma once
// What a window under test is given in place of the system's: no global hotkey (the X11
// listener and the portal have suites of their own) and no audio devices.

#include "core/audio.h"
#include "platform/global_hotkey.h"

#include <functional>
#include <string>

namespace zelvora::test {

// Its start fails, as on a desktop that grants no hotkey: the window goes on without one.
class NoHotkeys : public GlobalHotkey {
public:
    std::string start(std::function<void()> on_press, const Warning &warn) override;
    void stop() override {}
};

// An empty device list: the window offers only the default microphone.
class NoDevices : public AudioDeviceList {
public:
    int count() override { return 0; }
    AudioDeviceInfo device(int index) override;
};

} // namespace zelvora::test
