// The screenshot through the desktop's portal (Wayland), against a stand-in for the portal on a
// private D-Bus session bus: the picture's file when the desktop grants it, and the reason
// when it declines, stays silent or has no such portal.

#include "platform/linux/portal_hotkey.h"
#include "platform/linux/portal_screenshot.h"
#include "support/test_bus.h"
#include "support/wait.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <mutex>

using namespace zelvora;
using namespace zelvora::test;

namespace {

// The portal's Screenshot call: a request path at once, then its Response (or none).
class FakeScreenshotPortal : public QDBusVirtualObject {
public:
    enum Answer { Grant, Decline, Silent };
    Answer answer = Grant;
    QString file = QStringLiteral("/tmp/shot.png");
    std::mutex mutex;
    QVariantMap options; // what the last call asked

    FakeScreenshotPortal(TestBus &bus, const QString &connection_name)
        : _bus(bus.connect(connection_name)) {
        moveToThread(&_thread);
        _thread.start();
        _bus.registerVirtualObject(QString::fromLatin1(kPortalPath), this,
                                   QDBusConnection::SubPath);
        if (!_bus.registerService(QString::fromLatin1(kPortalService)))
            throw std::runtime_error("could not own the portal's name");
    }
    ~FakeScreenshotPortal() override {
        _bus.unregisterService(QString::fromLatin1(kPortalService));
        _bus.unregisterObject(QString::fromLatin1(kPortalPath), QDBusConnection::UnregisterTree);
        _thread.quit();
        _thread.wait();
    }
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.portal.Screenshot") ||
            message.member() != QLatin1String("Screenshot"))
            return false;
        const QVariantMap asked =
            qdbus_cast<QVariantMap>(message.arguments().value(1).value<QDBusArgument>());
        {
            std::lock_guard lock(mutex);
            options = asked;
        }
        const QString request =
            portal_request_path(message.service(), asked.value("handle_token").toString());
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        if (answer == Silent)
            return true;
        QDBusMessage response = QDBusMessage::createSignal(
            request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response << uint(answer == Grant ? 0 : 1)
                 << QVariantMap{{"uri", QUrl::fromLocalFile(file).toString()}};
        connection.send(response);
        return true;
    }

private:
    QDBusConnection _bus;
    QThread _thread;
};

struct Outcome {
    bool done = false;
    QString path, failure;
};

Outcome ask(QDBusConnection bus, int timeout_ms = 5000) {
    Outcome out;
    QObject context;
    portal_screenshot(
        bus, &context,
        [&](const QString &path, const QString &failure) {
            out.done = true;
            out.path = path;
            out.failure = failure;
        },
        timeout_ms);
    pump_until([&] { return out.done; }, timeout_ms + 2000);
    return out;
}

} // namespace

TEST(PortalScreenshot, TheDesktopsAnswerOrItsReason) {
    TestBus bus;
    QDBusConnection client = bus.connect(QStringLiteral("screenshot-client"));
    {
        const Outcome none = ask(client);
        ASSERT_TRUE(none.done);
        EXPECT_TRUE(none.failure.startsWith("kein Bildschirmfoto-Portal: "))
            << none.failure.toStdString();
    }
    FakeScreenshotPortal portal(bus, QStringLiteral("screenshot-portal"));
    const struct {
        FakeScreenshotPortal::Answer answer;
        QString path, failure;
    } cases[] = {
        {FakeScreenshotPortal::Grant, QStringLiteral("/tmp/shot.png"), {}},
        {FakeScreenshotPortal::Decline, {}, QStringLiteral("das Bildschirmfoto wurde abgelehnt")},
        {FakeScreenshotPortal::Silent, {}, QStringLiteral("der Desktop hat nicht geantwortet")},
    };
    for (const auto &c : cases) {
        portal.answer = c.answer;
        const Outcome out = ask(client, 800);
        ASSERT_TRUE(out.done) << c.answer;
        EXPECT_EQ(out.path, c.path) << c.answer;
        EXPECT_EQ(out.failure, c.failure) << c.answer;
    }
    std::lock_guard lock(portal.mutex);
    EXPECT_EQ(portal.options.value("interactive").toBool(), false) << "no dialog of its own";
    bus.disconnect_all();
}
