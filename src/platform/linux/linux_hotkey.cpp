// The choice between the portal and the X11 grab (linux_hotkey_way), made when the hotkey is
// registered.

#include "platform/linux/linux_hotkey.h"
#include "platform/linux/portal_hotkey.h"

#include <QDBusConnection>
#include <QGuiApplication>

#include <stdexcept>

namespace zelvora {

namespace {

// The portal's failure, with what is left to the user: on Wayland nothing else can hold a
// key, so a desktop shortcut of the user's own is the only way.
class PortalOnly final : public GlobalHotkey {
public:
    PortalOnly(const KeyCombination &combination, const HotkeyPurpose &purpose)
        : _portal(QDBusConnection::sessionBus(), combination, 60000, purpose) {}
    std::string start(std::function<void()> on_press, const Warning &warn) override {
        return explained([&] { return _portal.start(std::move(on_press), warn); });
    }
    std::string change_to(std::function<void()> on_press, const Warning &warn) override {
        return explained([&] { return _portal.change_to(std::move(on_press), warn); });
    }
    void stop() override { _portal.stop(); }
    bool takes_keys() const override { return false; }
    bool configure() override { return _portal.configure(); }

private:
    template <typename Register> static std::string explained(Register registration) {
        try {
            return registration();
        } catch (const HotkeyKeptByDesktopError &) {
            throw; // the portal works; the desktop keeps its own combination
        } catch (const std::exception &e) {
            throw std::runtime_error(std::string(e.what()) +
                                     "; without it no program can hold a key here: use the "
                                     "microphone button, or bind a desktop shortcut that "
                                     "clicks it");
        }
    }

    PortalHotkey _portal;
};

} // namespace

KeyCombination recording_hotkey() {
    return {kControl | kShift, 'r'};
}

std::unique_ptr<GlobalHotkey> make_global_hotkey(const KeyCombination &combination,
                                                 const HotkeyPurpose &purpose) {
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
                         (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) &&
                          QGuiApplication::platformName() == QLatin1String("wayland"));
    const bool x_display = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (linux_hotkey_way(wayland, x_display) == LinuxHotkeyWay::portal)
        return std::make_unique<PortalOnly>(combination, purpose);
    return make_x11_hotkey(combination);
}

} // namespace zelvora
