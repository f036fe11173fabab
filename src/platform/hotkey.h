#pragma once
// The global hotkey's platform seam: a listener for Windows and Linux, AppKit's global event
// monitor on macOS. The window picks a branch through HotkeyPlatform, which tests replace.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace zelvora {

// Calls back on a thread of its own whenever its combination is pressed anywhere.
class HotkeyListener {
public:
    virtual ~HotkeyListener() = default;
    // Registers the combination and starts the thread. Throws std::runtime_error with a
    // reason a user understands.
    virtual void start() = 0;
    // Ends the thread and releases the combination; safe twice and before start.
    virtual void stop() = 0;
};

class HotkeyPlatform {
public:
    virtual ~HotkeyPlatform() = default;
    virtual bool is_macos() const = 0;
    // macOS: registers a global key-down monitor; the handler gets each event's modifier
    // flags and key code. Returns the monitor handle; throws on failure.
    virtual void *add_key_down_monitor(std::function<void(unsigned long flags, int key_code)>) = 0;
    virtual void remove_monitor(void *monitor) = 0;
    // A listener for a hotkey text such as "<ctrl>+<shift>+r". Throws on failure.
    virtual std::unique_ptr<HotkeyListener> make_listener(const std::string &hotkey,
                                                          std::function<void()> on_press) = 0;
};

// The base of the platforms without AppKit (Windows, Linux): the listener branch only.
class ListenerOnlyPlatform : public HotkeyPlatform {
public:
    bool is_macos() const override { return false; }
    void *add_key_down_monitor(std::function<void(unsigned long, int)>) override {
        throw std::runtime_error("AppKit is not available on this platform");
    }
    void remove_monitor(void *) override {}
};

// This platform's implementation.
std::unique_ptr<HotkeyPlatform> make_hotkey_platform();

} // namespace zelvora
