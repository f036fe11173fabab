// The Linux hotkey listener: its own X display connection and thread, a grab for every
// lock-key combination, and detectable auto-repeat so that a held combination toggles once.
// Xlib stays in this file: its macros (None, Bool, Status) break Qt headers.

#include "platform/linux/linux_hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelvora {

namespace {

// XGrabKey reports a combination taken by another client as an asynchronous BadAccess;
// the handler is process-wide, so it is set only around the grab and restored after.
int g_grab_error = 0;
int record_error(Display *, XErrorEvent *event) {
    g_grab_error = event->error_code;
    return 0;
}

unsigned int x11_modifiers(unsigned modifiers) {
    unsigned int mask = 0;
    if (modifiers & kShift)
        mask |= ShiftMask;
    if (modifiers & kControl)
        mask |= ControlMask;
    if (modifiers & kAlt)
        mask |= Mod1Mask;
    if (modifiers & kCommand)
        mask |= Mod4Mask;
    return mask;
}

class X11HotkeyListener final : public GlobalHotkey {
public:
    explicit X11HotkeyListener(KeyCombination combination)
        : _combination(combination)
        , _modifiers(x11_modifiers(combination.modifiers))
        , _key(XStringToKeysym(keysym_name(combination).c_str())) {}
    ~X11HotkeyListener() override { stop(); }

    std::string start(std::function<void()> on_press, const Warning &) override {
        _on_press = std::move(on_press);
        _display = XOpenDisplay(nullptr);
        if (!_display)
            throw std::runtime_error(
                "no X display to register it with (on Wayland, use the microphone button or "
                "bind a desktop shortcut)");
        _keycode = _key == NoSymbol ? 0 : XKeysymToKeycode(_display, _key);
        if (_keycode == 0) {
            // A grab of key code 0 is a grab of every key (AnyKey).
            XCloseDisplay(_display);
            _display = nullptr;
            throw std::runtime_error("the keyboard map has no key for " +
                                     display_text(_combination));
        }
        Bool supported = False;
        XkbSetDetectableAutoRepeat(_display, True, &supported);

        const Window root = DefaultRootWindow(_display);
        XSync(_display, False);
        g_grab_error = 0;
        auto *previous = XSetErrorHandler(record_error);
        for (unsigned int lock : lock_masks())
            XGrabKey(_display, _keycode, _modifiers | lock, root, False, GrabModeAsync,
                     GrabModeAsync);
        XSync(_display, False);
        XSetErrorHandler(previous);
        if (g_grab_error) {
            const bool taken = g_grab_error == BadAccess;
            release();
            if (taken)
                throw HotkeyTakenError(display_text(_combination));
            throw std::runtime_error("the X server refused the key grab");
        }
        XSelectInput(_display, root, KeyPressMask | KeyReleaseMask);
        if (::pipe2(_wake, O_CLOEXEC) != 0) {
            release();
            throw std::runtime_error("no pipe for the listener thread");
        }
        _thread = std::thread([this] { run(); });
        return hotkey_text(_combination);
    }

    void stop() override {
        if (_thread.joinable()) {
            const char byte = 1;
            [[maybe_unused]] auto n = ::write(_wake[1], &byte, 1);
            _thread.join();
        }
        for (int &fd : _wake) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        release();
    }

private:
    // No lock, Caps Lock, Num Lock, both: the grab must hold whatever lock keys are on.
    static std::vector<unsigned int> lock_masks() {
        return {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    }

    void release() {
        if (!_display)
            return;
        const Window root = DefaultRootWindow(_display);
        if (_keycode)
            for (unsigned int lock : lock_masks())
                XUngrabKey(_display, _keycode, _modifiers | lock, root);
        XSync(_display, False);
        XCloseDisplay(_display);
        _display = nullptr;
    }

    // The layout changed (another layout chosen, xmodmap, a tool that maps a key for a
    // moment): the combination's key may sit on another key code now.
    void regrab(XMappingEvent &mapping) {
        XRefreshKeyboardMapping(&mapping);
        if (mapping.request != MappingKeyboard)
            return;
        const KeyCode keycode = XKeysymToKeycode(_display, _key);
        if (keycode == _keycode)
            return;
        const Window root = DefaultRootWindow(_display);
        XSync(_display, False);
        auto *previous = XSetErrorHandler(record_error);
        if (_keycode)
            for (unsigned int lock : lock_masks())
                XUngrabKey(_display, _keycode, _modifiers | lock, root);
        _keycode = keycode; // 0 when the layout lost the key: nothing is grabbed until it is back
        if (_keycode)
            for (unsigned int lock : lock_masks())
                XGrabKey(_display, _keycode, _modifiers | lock, root, False, GrabModeAsync,
                         GrabModeAsync);
        XSync(_display, False);
        XSetErrorHandler(previous);
    }

    void run() {
        const unsigned int relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
        bool held = false;
        pollfd fds[2] = {{ConnectionNumber(_display), POLLIN, 0}, {_wake[0], POLLIN, 0}};
        for (;;) {
            while (XPending(_display)) {
                XEvent event;
                XNextEvent(_display, &event);
                if (event.type == MappingNotify) {
                    regrab(event.xmapping);
                    continue;
                }
                if (event.type != KeyPress && event.type != KeyRelease)
                    continue;
                if (event.xkey.keycode != _keycode)
                    continue;
                if (event.type == KeyRelease) {
                    held = false;
                } else if (!held && (event.xkey.state & relevant) == _modifiers) {
                    held = true; // auto-repeat sends presses only: one toggle per hold
                    _on_press();
                }
            }
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents)
                return;
        }
    }

    KeyCombination _combination;
    unsigned int _modifiers;
    KeySym _key;
    std::function<void()> _on_press;
    Display *_display = nullptr;
    KeyCode _keycode = 0;
    int _wake[2] = {-1, -1};
    std::thread _thread;
};

} // namespace

std::unique_ptr<GlobalHotkey> make_x11_hotkey(const KeyCombination &combination) {
    return std::make_unique<X11HotkeyListener>(combination);
}

} // namespace zelvora
