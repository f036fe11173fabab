// The screenshot portal (org.freedesktop.portal.Screenshot): one request, answered by the
// request object's Response signal with the image's URI.

#include "platform/linux/portal_screenshot.h"
#include "platform/desktop_screenshot.h"
#include "platform/linux/portal_hotkey.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace zelvora {

namespace {

constexpr const char *kService = "org.freedesktop.portal.Desktop";
constexpr const char *kPath = "/org/freedesktop/portal/desktop";
constexpr const char *kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr const char *kRequest = "org.freedesktop.portal.Request";

// One screenshot request: answers once, then goes.
class PendingScreenshot : public detail::ResponseCatcher {
public:
    PendingScreenshot(QDBusConnection bus, QObject *context,
                      std::function<void(QString, QString)> done)
        : _context(context)
        , _done(std::move(done))
        , _bus(std::move(bus)) {}

    void start(int timeout_ms) {
        const QString token =
            QStringLiteral("zelvora_shot%1").arg(QRandomGenerator::global()->generate());
        _request = portal_request_path(_bus.baseService(), token);
        _subscribe(true);
        connect(this, &ResponseCatcher::done, this, [this] { _answered(); });
        QTimer::singleShot(timeout_ms, this, [this] {
            _finish({}, QStringLiteral("der Desktop hat nicht geantwortet"));
        });
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(kService), QString::fromLatin1(kPath),
            QString::fromLatin1(kScreenshot), QStringLiteral("Screenshot"));
        QVariantMap options{{QStringLiteral("handle_token"), token},
                            {QStringLiteral("interactive"), false},
                            {QStringLiteral("modal"), false}};
        call.setArguments({QString(), options});
        auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, timeout_ms), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
            watcher->deleteLater();
            const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
            if (reply.isError()) {
                _finish(
                    {},
                    QStringLiteral("kein Bildschirmfoto-Portal: %1").arg(reply.error().message()));
                return;
            }
            // Portals before the handle token answer on a path of their own choosing.
            const QString returned = reply.value().path();
            if (!returned.isEmpty() && returned != _request) {
                _subscribe(false);
                _request = returned;
                _subscribe(true);
            }
        });
    }

private:
    void _subscribe(bool on) {
        const QString service = QString::fromLatin1(kService);
        const QString iface = QString::fromLatin1(kRequest);
        const QString name = QStringLiteral("Response");
        if (on)
            _bus.connect(service, _request, iface, name, this, SLOT(response(uint, QVariantMap)));
        else
            _bus.disconnect(service, _request, iface, name, this,
                            SLOT(response(uint, QVariantMap)));
    }

    void _answered() {
        if (code == 1) {
            _finish({}, QStringLiteral("das Bildschirmfoto wurde abgelehnt"));
            return;
        }
        const QUrl uri(results.value(QStringLiteral("uri")).toString());
        if (code != 0 || !uri.isLocalFile()) {
            _finish({},
                    QStringLiteral("der Desktop hat kein Bildschirmfoto geliefert (%1)").arg(code));
            return;
        }
        _finish(uri.toLocalFile(), {});
    }

    void _finish(const QString &path, const QString &failure) {
        if (_finished)
            return;
        _finished = true;
        _subscribe(false);
        if (_context)
            _done(path, failure);
        deleteLater();
    }

    QPointer<QObject> _context;
    std::function<void(QString, QString)> _done;
    QDBusConnection _bus;
    QString _request;
    bool _finished = false;
};

} // namespace

bool screenshots_through_desktop() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void portal_screenshot(QDBusConnection bus, QObject *context,
                       std::function<void(QString, QString)> done, int timeout_ms) {
    auto *pending = new PendingScreenshot(std::move(bus), context, std::move(done));
    pending->start(timeout_ms);
}

void desktop_screenshot(QObject *context, std::function<void(QString, QString)> done,
                        int timeout_ms) {
    portal_screenshot(QDBusConnection::sessionBus(), context, std::move(done), timeout_ms);
}

} // namespace zelvora
