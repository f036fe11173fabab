#pragma once
// The hotkey through the desktop's global shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts), the only way a program gets a global shortcut on
// Wayland: the desktop holds the combination and reports each press as `Activated`. The
// requests answer through a Response signal on a request object whose path follows from the
// handle token; each is subscribed before its call. Lives on the GUI thread; presses arrive
// there.

#include "platform/global_hotkey.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QDBusServiceWatcher;

namespace zelvora {

// One element of the portal's a(sa{sv}): a shortcut's id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcuts = QList<PortalShortcut>;
QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut);
const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut);
// Registers both with QtDBus; safe to call more than once.
void register_portal_types();

inline constexpr const char *kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char *kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char *kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// The request object a call with `token` answers on, for the connection's unique name
// (":1.42" gives ".../request/1_42/TOKEN").
QString portal_request_path(const QString &unique_name, const QString &token);

namespace detail {
// Receives one request's Response.
class ResponseCatcher : public QObject {
    Q_OBJECT
public:
    bool answered = false;
    uint code = 0;
    QVariantMap results;
public slots:
    void response(uint response, const QVariantMap &results);
signals:
    void done();
};
} // namespace detail

class PortalHotkey final : public QObject, public GlobalHotkey {
    Q_OBJECT
public:
    // `timeout_ms` bounds each wait for the desktop, the user's confirmation included.
    PortalHotkey(QDBusConnection bus, KeyCombination combination, int timeout_ms = 60000,
                 HotkeyPurpose purpose = kRecordingHotkey);
    ~PortalHotkey() override;
    std::string start(std::function<void()> on_press, const Warning &warn) override;
    void stop() override;
    bool takes_keys() const override { return false; }
    std::string change_to(std::function<void()> on_press, const Warning &warn) override;
    // ConfigureShortcuts on this session (portal version 2 and later).
    bool configure() override;

private slots:
    void _on_activated(const QDBusMessage &message);
    void _on_portal_owner_changed(const QString &name, const QString &old_owner,
                                  const QString &new_owner);

private:
    std::string _open_session(); // register, check, create, list, bind; throws
    QVariantMap _request(const QString &method, QVariantList arguments, QVariantMap options);
    void _close_session();

    QDBusConnection _bus;
    KeyCombination _combination;
    int _timeout_ms;
    HotkeyPurpose _purpose;
    std::function<void()> _on_press;
    Warning _warn;
    QString _session;
    uint _version = 0;    // the portal's, read at the session's opening
    bool _rebind = false; // a change: bind even what the desktop holds already
    bool _started = false;
    int _tokens = 0;
    QDBusServiceWatcher *_watcher = nullptr;
};

} // namespace zelvora

Q_DECLARE_METATYPE(zelvora::PortalShortcut)
