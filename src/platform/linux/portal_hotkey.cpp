#include "platform/linux/portal_hotkey.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

#include <stdexcept>

namespace zelvora {

QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

void register_portal_types() {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcuts>();
}

QString portal_request_path(const QString &unique_name, const QString &token) {
    QString sender = unique_name;
    if (sender.startsWith(u':'))
        sender.remove(0, 1);
    sender.replace(u'.', u'_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

void detail::ResponseCatcher::response(uint response, const QVariantMap &results_) {
    answered = true;
    code = response;
    results = results_;
    emit done();
}

namespace {

constexpr const char *kRequestInterface = "org.freedesktop.portal.Request";

// The portals differ: the documentation gives the session handle as an object path, the
// 1.16 frontend sends a string.
QString path_text(const QVariant &value) {
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

PortalShortcuts shortcuts_of(const QVariant &value) {
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<PortalShortcuts>(value.value<QDBusArgument>());
    return value.value<PortalShortcuts>();
}

std::string text(const QString &s) {
    return s.toStdString();
}

} // namespace

PortalHotkey::PortalHotkey(QDBusConnection bus, KeyCombination combination, int timeout_ms,
                           HotkeyPurpose purpose)
    : _bus(std::move(bus))
    , _combination(combination)
    , _timeout_ms(timeout_ms)
    , _purpose(purpose) {
    register_portal_types();
}

PortalHotkey::~PortalHotkey() {
    stop();
}

std::string PortalHotkey::start(std::function<void()> on_press, const Warning &warn) {
    _on_press = std::move(on_press);
    _warn = warn;
    if (!_bus.isConnected())
        throw std::runtime_error("no D-Bus session bus to reach the desktop's global shortcuts");
    std::string how = _open_session();
    _started = true;
    _bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                 QString::fromLatin1(kShortcutsInterface), QStringLiteral("Activated"), this,
                 SLOT(_on_activated(QDBusMessage)));
    // A restarted portal has forgotten the session: a new one is opened when it is back.
    _watcher = new QDBusServiceWatcher(QString::fromLatin1(kPortalService), _bus,
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &PortalHotkey::_on_portal_owner_changed);
    return how;
}

std::string PortalHotkey::change_to(std::function<void()> on_press, const Warning &warn) {
    _rebind = true;
    return start(std::move(on_press), warn);
}

bool PortalHotkey::configure() {
    if (!_started || _session.isEmpty() || _version < 2)
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
        QString::fromLatin1(kShortcutsInterface), QStringLiteral("ConfigureShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(_session)) << QString() << QVariantMap();
    const QDBusMessage reply = _bus.call(call, QDBus::Block, _timeout_ms);
    return reply.type() != QDBusMessage::ErrorMessage;
}

void PortalHotkey::stop() {
    if (!_started)
        return;
    _started = false;
    delete _watcher;
    _watcher = nullptr;
    _bus.disconnect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                    QString::fromLatin1(kShortcutsInterface), QStringLiteral("Activated"), this,
                    SLOT(_on_activated(QDBusMessage)));
    _close_session();
}

std::string PortalHotkey::_open_session() {
    const QString service = QString::fromLatin1(kPortalService);
    const QString path = QString::fromLatin1(kPortalPath);
    // Newer portals refuse a session to a program they can't name; 1.16 has no registry,
    // and its "unknown interface" error is expected.
    QDBusMessage registration = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.host.portal.Registry"),
        QStringLiteral("Register"));
    registration << QStringLiteral("zelvora") << QVariantMap();
    _bus.call(registration, QDBus::Block, _timeout_ms);

    QDBusMessage get = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(kShortcutsInterface) << QStringLiteral("version");
    const QDBusMessage version = _bus.call(get, QDBus::Block, _timeout_ms);
    if (version.type() == QDBusMessage::ErrorMessage)
        throw std::runtime_error("the desktop offers no global shortcuts portal (" +
                                 text(version.errorMessage()) + ")");
    const uint number = version.arguments().value(0).value<QDBusVariant>().variant().toUInt();
    _version = number;
    if (number < 1)
        throw std::runtime_error("the desktop's global shortcuts portal has version " +
                                 std::to_string(number));

    const QString token =
        QStringLiteral("zelvora_session_%1").arg(QRandomGenerator::global()->generate());
    const QVariantMap created =
        _request(QStringLiteral("CreateSession"), {}, {{"session_handle_token", token}});
    _session = path_text(created.value(QStringLiteral("session_handle")));
    if (_session.isEmpty())
        throw std::runtime_error("the global shortcuts portal gave no session");

    const QVariant session = QVariant::fromValue(QDBusObjectPath(_session));
    const QString id = QString::fromLatin1(_purpose.id);
    QString trigger;
    bool bound = false;
    for (const PortalShortcut &s :
         shortcuts_of(_request(QStringLiteral("ListShortcuts"), {session}, {})
                          .value(QStringLiteral("shortcuts")))) {
        if (s.id == id) {
            bound = true;
            trigger = s.properties.value(QStringLiteral("trigger_description")).toString();
        }
    }
    // KDE asks the user at every bind: a shortcut the desktop already holds is left as it is,
    // unless the user asked for another combination.
    if (!bound || _rebind) {
        bound = false;
        const PortalShortcuts wanted{
            {id,
             {{QStringLiteral("description"), QString::fromUtf8(_purpose.description)},
              {QStringLiteral("preferred_trigger"),
               QString::fromStdString(portal_trigger(_combination))}}}};
        const PortalShortcuts got =
            shortcuts_of(_request(QStringLiteral("BindShortcuts"),
                                  {session, QVariant::fromValue(wanted), QString()}, {})
                             .value(QStringLiteral("shortcuts")));
        for (const PortalShortcut &s : got) {
            if (s.id == id) {
                bound = true;
                trigger = s.properties.value(QStringLiteral("trigger_description")).toString();
            }
        }
        if (!bound) {
            _close_session();
            throw std::runtime_error("the desktop did not bind " + display_text(_combination));
        }
        // Asked for a change, the desktop may keep the combination it had (or the user chose
        // another in its dialog): that is not the change, and is said as such.
        if (_rebind && !trigger.isEmpty() && !trigger_names(text(trigger), _combination)) {
            _close_session();
            throw HotkeyKeptByDesktopError(text(trigger));
        }
    }
    std::string how = display_text(_combination) + " (global shortcuts portal";
    if (!trigger.isEmpty())
        how += "; the desktop has it as " + text(trigger);
    return how + ")";
}

QVariantMap PortalHotkey::_request(const QString &method, QVariantList arguments,
                                   QVariantMap options) {
    const QString token =
        QStringLiteral("zelvora%1_%2").arg(++_tokens).arg(QRandomGenerator::global()->generate());
    options.insert(QStringLiteral("handle_token"), token);
    QString request = portal_request_path(_bus.baseService(), token);

    detail::ResponseCatcher catcher;
    auto subscribe = [&](const QString &at, bool on) {
        const QString service = QString::fromLatin1(kPortalService);
        const QString iface = QString::fromLatin1(kRequestInterface);
        const QString name = QStringLiteral("Response");
        if (on)
            _bus.connect(service, at, iface, name, &catcher, SLOT(response(uint, QVariantMap)));
        else
            _bus.disconnect(service, at, iface, name, &catcher, SLOT(response(uint, QVariantMap)));
    };
    subscribe(request, true);

    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
        QString::fromLatin1(kShortcutsInterface), method);
    call.setArguments(arguments << options);
    const QDBusMessage reply = _bus.call(call, QDBus::Block, _timeout_ms);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        subscribe(request, false);
        throw std::runtime_error("the global shortcuts portal refused " + text(method) + ": " +
                                 text(reply.errorMessage()));
    }
    // Portals before the handle token answered on a path of their own choosing.
    const QString returned = path_text(reply.arguments().value(0));
    if (!returned.isEmpty() && returned != request) {
        subscribe(request, false);
        request = returned;
        subscribe(request, true);
    }
    if (!catcher.answered) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&catcher, &detail::ResponseCatcher::done, &loop, &QEventLoop::quit);
        timer.start(_timeout_ms);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    subscribe(request, false);
    if (!catcher.answered) {
        QDBusMessage close = QDBusMessage::createMethodCall(
            QString::fromLatin1(kPortalService), request, QString::fromLatin1(kRequestInterface),
            QStringLiteral("Close"));
        _bus.call(close, QDBus::NoBlock);
        throw std::runtime_error("the desktop did not answer " + text(method) + " within " +
                                 std::to_string(_timeout_ms / 1000) + " s");
    }
    if (catcher.code == 1)
        throw std::runtime_error("the global shortcut was cancelled at the desktop's request (" +
                                 text(method) + ")");
    if (catcher.code != 0)
        throw std::runtime_error("the desktop refused the global shortcut (" + text(method) +
                                 " answered " + std::to_string(catcher.code) + ")");
    return catcher.results;
}

void PortalHotkey::_close_session() {
    if (_session.isEmpty())
        return;
    QDBusMessage close = QDBusMessage::createMethodCall(
        QString::fromLatin1(kPortalService), _session,
        QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close"));
    _bus.call(close, QDBus::NoBlock);
    _session.clear();
}

void PortalHotkey::_on_activated(const QDBusMessage &message) {
    const QVariantList args = message.arguments();
    if (args.size() < 2 || _session.isEmpty())
        return;
    if (path_text(args.at(0)) != _session || args.at(1).toString() != QLatin1String(_purpose.id))
        return;
    if (_on_press)
        _on_press();
}

void PortalHotkey::_on_portal_owner_changed(const QString &, const QString &,
                                            const QString &new_owner) {
    _session.clear();
    if (new_owner.isEmpty() || !_started)
        return;
    try {
        _open_session();
    } catch (const std::exception &e) {
        if (_warn)
            _warn(std::string("The global shortcuts portal restarted and the hotkey is lost: ") +
                  e.what());
    }
}

} // namespace zelvora
