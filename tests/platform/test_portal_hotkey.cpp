// The hotkey through the global shortcuts portal, against a stand-in for the desktop's portal
// on a private D-Bus session bus started by the test (the real bus daemon; only the desktop's
// side is played here). And the choice between the portal and the X11 grab.

#include "platform/global_hotkey.h"
#include "platform/linux/portal_hotkey.h"
#include "support/test_bus.h"
#include "support/wait.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace zelvora;
using namespace zelvora::test;

namespace {

// The desktop's portal as far as the hotkey uses it: the version property, CreateSession,
// ListShortcuts and BindShortcuts answering through Response signals, Session.Close, and
// Activated sent on request. Runs on a thread of its own, as the real one is another process.
class FakePortal : public QDBusVirtualObject {
public:
    // How it answers; set before the client starts.
    uint create_code = 0, list_code = 0, bind_code = 0;
    bool session_as_string = false; // as xdg-desktop-portal 1.16 sends it
    // When set, ListShortcuts reports one shortcut under the recording's id with the trigger text
    // Ctrl+Shift+R. The screen's shortcut is never listed, whatever this says.
    bool already_bound = false;
    // Answered to a read of the interface's properties, and also decides whether
    // ConfigureShortcuts is known: from 2 on it is, below that the call is refused.
    uint version = 1;
    QString bind_trigger; // the trigger a bind ends with; empty: the preferred one

    // handleMessage writes the fields below while holding this, on the portal's own thread, while
    // the tests run on another.
    std::mutex mutex; // what it saw
    int creates = 0, lists = 0, binds = 0, closes = 0, configures = 0;
    QString preferred_trigger, description, session, configured;

    // The order matters: the D-Bus types are registered before a shortcut list can be marshalled,
    // and the service name is claimed last, so a client that sees the name finds the object and
    // its running thread already in place.
    FakePortal(TestBus &bus, const QString &connection_name)
        : _bus(bus.connect(connection_name)) {
        register_portal_types();
        // Calls are handled in the thread the object lives in. With its own thread the portal can
        // answer while the test's thread is still inside the client's start().
        moveToThread(&_thread);
        _thread.start();
        // SubPath hands this object the paths beneath the portal's as well, which is how Close,
        // called on a session's own path, reaches handleMessage.
        _bus.registerVirtualObject(QString::fromLatin1(kPortalPath), this,
                                   QDBusConnection::SubPath);
        if (!_bus.registerService(QString::fromLatin1(kPortalService)))
            throw std::runtime_error("could not own the portal's name");
    }
    ~FakePortal() override { leave(); }
    // The portal goes away, as when it is restarted.
    void leave() {
        // PortalRestart calls leave() itself and the destructor calls it again, so the second call
        // must do nothing.
        if (_left)
            return;
        _left = true;
        // Giving up the name is what tells clients on the bus that the portal has gone; the object
        // and its thread follow.
        _bus.unregisterService(QString::fromLatin1(kPortalService));
        _bus.unregisterObject(QString::fromLatin1(kPortalPath), QDBusConnection::UnregisterTree);
        _thread.quit();
        // A QThread must have finished before it is destroyed, so this blocks until the event loop
        // asked to quit has really ended.
        _thread.wait();
    }
    // Sends the signal with whatever session and id it is given, without comparing them to the
    // current ones, so that tests can also send presses the client must ignore.
    void activate(const QString &session_path, const QString &id) {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kPortalPath),
                                                         QString::fromLatin1(kShortcutsInterface),
                                                         QStringLiteral("Activated"));
        // The arguments are in the interface's order: session handle, shortcut id, timestamp,
        // options. The timestamp is an arbitrary 1 and must be a 64-bit unsigned value to fit the
        // signature.
        signal << QVariant::fromValue(QDBusObjectPath(session_path)) << id << qulonglong(1)
               << QVariantMap();
        _bus.send(signal);
    }
    // Returns a copy taken under the lock. It is empty until the first CreateSession has arrived,
    // which PortalRestart uses to wait for the client's return, and it keeps the last path even
    // after that session is closed.
    QString current_session() {
        std::lock_guard lock(mutex);
        return session;
    }

    QString introspect(const QString &) const override { return {}; }

    // Returning false makes Qt answer the caller with an error for an unknown call. The three
    // session calls share the path at the end: note what was asked, reply with the request's path,
    // then send the Response signal on that path.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QString iface = message.interface(), member = message.member();
        const QVariantList args = message.arguments();
        // Any property asked of the shortcuts interface gets the version as its answer; the
        // property's name isn't looked at. value(0) gives an invalid QVariant for a missing
        // argument, where at(0) would assert.
        if (iface == QLatin1String("org.freedesktop.DBus.Properties") && member == "Get" &&
            args.value(0).toString() == QLatin1String(kShortcutsInterface)) {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(version))));
            return true;
        }
        // Counts a Close on whichever session path it comes in, so closes is a total over all
        // clients of this portal.
        if (iface == QLatin1String("org.freedesktop.portal.Session") && member == "Close") {
            std::lock_guard lock(mutex);
            ++closes;
            connection.send(message.createReply());
            return true;
        }
        if (iface != QLatin1String(kShortcutsInterface))
            return false; // the host registry among others: unknown here, as in 1.16
        if (member == "ConfigureShortcuts") { // version 2: a plain call, no request
            if (version < 2)
                return false;
            std::lock_guard lock(mutex);
            ++configures;
            configured = qdbus_cast<QDBusObjectPath>(args.value(0)).path();
            connection.send(message.createReply());
            return true;
        }
        // CreateSession, ListShortcuts and BindShortcuts differ in their arguments, but each has
        // its options map last.
        const QVariantMap options = qdbus_cast<QVariantMap>(args.last());
        // The client can work out this path before it calls, from its own bus name and the token
        // it chose, and so can listen for the Response early. Sender :1.42 with token tok gives a
        // path ending in request/1_42/tok.
        const QString request =
            portal_request_path(message.service(), options.value("handle_token").toString());
        uint code = 0;
        QVariantMap results;
        {
            // Held only while the fields are read and written; the reply and the signal go out
            // after it is released.
            std::lock_guard lock(mutex);
            if (member == "CreateSession") {
                ++creates;
                code = create_code;
                // The sender's part is the second to last section of the request path. For
                // .../request/1_42/tok that is 1_42, so the session becomes .../session/1_42/
                // followed by the client's session token. A later CreateSession overwrites the
                // field.
                session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                              .arg(request.section('/', -2, -2),
                                   options.value("session_handle_token").toString());
                results["session_handle"] = session_as_string
                                                ? QVariant(session)
                                                : QVariant::fromValue(QDBusObjectPath(session));
            } else if (member == "ListShortcuts") {
                ++lists;
                code = list_code;
                PortalShortcuts listed;
                if (already_bound)
                    listed << PortalShortcut{
                        QString::fromLatin1(kRecordingHotkey.id),
                        {{"description", "bound before"}, {"trigger_description", "Ctrl+Shift+R"}}};
                results["shortcuts"] = QVariant::fromValue(listed);
            } else if (member == "BindShortcuts") {
                ++binds;
                code = bind_code;
                // The shortcuts are the second argument, after the session handle.
                const PortalShortcuts wanted = qdbus_cast<PortalShortcuts>(args.at(1));
                // Each round overwrites the last, so with several shortcuts in one call only the
                // last one's values would be kept.
                for (const PortalShortcut &s : wanted) {
                    preferred_trigger = s.properties.value("preferred_trigger").toString();
                    description = s.properties.value("description").toString();
                }
                PortalShortcuts bound = wanted;
                // The answer is the wanted list with the trigger added. Unless bind_trigger is
                // set, a client asking for ALT+SHIFT+k is told it has ALT+SHIFT+k.
                for (PortalShortcut &s : bound)
                    s.properties["trigger_description"] =
                        bind_trigger.isEmpty() ? preferred_trigger : bind_trigger;
                results["shortcuts"] = QVariant::fromValue(bound);
            } else {
                return false;
            }
        }
        // The method reply goes first and the Response second, on the same connection, so the
        // client receives them in that order, as from a real portal.
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QDBusMessage response = QDBusMessage::createSignal(
            request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        // The code goes first, 0 for success, then the results. A refusal set through the code
        // fields still carries its results along, so a client has to go by the code.
        response << code << results;
        connection.send(response);
        return true;
    }

private:
    QDBusConnection _bus;
    QThread _thread;
    bool _left = false;
};

struct Client {
    std::atomic<int> presses{0};
    std::vector<std::string> warnings;
    // Declared last so that it is destroyed first: its callbacks write to presses and warnings,
    // which must outlive it.
    PortalHotkey hotkey;
    // Clients that run side by side on one bus pass different connection names, so that each is a
    // sender of its own.
    Client(TestBus &bus, KeyCombination combination = {kControl | kShift, 'r'},
           const QString &name = QStringLiteral("client"), HotkeyPurpose purpose = kRecordingHotkey)
        : hotkey(bus.connect(name), combination, 5000, purpose) {}
    std::string start() {
        return hotkey.start([this] { ++presses; },
                            [this](const std::string &w) { warnings.push_back(w); });
    }
    // Takes the same callbacks as start(), but is expected to bind even where the desktop already
    // lists the shortcut.
    std::string change_to() {
        return hotkey.change_to([this] { ++presses; },
                                [this](const std::string &w) { warnings.push_back(w); });
    }
};

} // namespace

TEST(PortalHotkey, BindsOnceAndReactsToItsOwnSessionOnly) {
    for (bool as_string : {false, true}) {
        TestBus bus;
        FakePortal portal(bus, "portal");
        portal.session_as_string = as_string;
        {
            Client c(bus, {kAlt | kShift, 'k'});
            const std::string how = c.start();
            EXPECT_EQ(how, "Alt+Shift+K (global shortcuts portal; the desktop has it as "
                           "ALT+SHIFT+k)")
                << as_string;
            EXPECT_EQ(portal.creates, 1);
            EXPECT_EQ(portal.lists, 1);
            EXPECT_EQ(portal.binds, 1);
            EXPECT_EQ(portal.preferred_trigger, "ALT+SHIFT+k");
            EXPECT_EQ(portal.description, "Aufnahme starten/stoppen");

            portal.activate(portal.current_session(), kRecordingHotkey.id);
            ASSERT_TRUE(pump_until([&] { return c.presses == 1; })) << as_string;
            // One sender's signals arrive in order, so once the second valid press below has been
            // counted, this one and the next have been delivered too and would have shown in the
            // count.
            portal.activate(portal.current_session() + "x", kRecordingHotkey.id); // another session
            portal.activate(portal.current_session(), "another-shortcut");
            portal.activate(portal.current_session(), kRecordingHotkey.id);
            // Waits for at least 2 rather than exactly 2, so that a press too many fails the
            // comparison below with its count and not as a timeout.
            ASSERT_TRUE(pump_until([&] { return c.presses >= 2; }));
            pump(100);
            EXPECT_EQ(c.presses, 2) << "only this session's toggle-recording counts";

            c.hotkey.stop();
            // Close is handled on the portal's thread, so its count may come a little after stop()
            // has returned.
            EXPECT_TRUE(pump_until([&] {
                std::lock_guard lock(portal.mutex);
                return portal.closes == 1;
            })) << "stop closes the session";
            portal.activate(portal.current_session(), kRecordingHotkey.id);
            pump(100);
            EXPECT_EQ(c.presses, 2) << "no press after stop";
        }
        bus.disconnect_all();
    }
}

TEST(PortalHotkey, AlreadyBoundShortcutIsNotBoundAgain) {
    TestBus bus;
    FakePortal portal(bus, "portal");
    portal.already_bound = true;
    Client c(bus);
    // The trigger reads Ctrl+Shift+R as in the portal's list; the client's own preferred spelling
    // would have been CTRL+SHIFT+r.
    EXPECT_EQ(c.start(), "Ctrl+Shift+R (global shortcuts portal; the desktop has it as "
                         "Ctrl+Shift+R)");
    EXPECT_EQ(portal.binds, 0) << "KDE would ask the user again";
    portal.activate(portal.current_session(), kRecordingHotkey.id);
    EXPECT_TRUE(pump_until([&] { return c.presses == 1; }));
    c.hotkey.stop();
    bus.disconnect_all();
}

// The screen's hotkey is a shortcut of its own beside the recording's: bound under its own id
// and description even where the desktop holds the recording's, and pressed only by its own.
TEST(PortalHotkey, TheScreensHotkeyIsAShortcutOfItsOwn) {
    TestBus bus;
    FakePortal portal(bus, "portal");
    portal.already_bound = true; // the recording's shortcut, from an earlier run
    Client c(bus, {kControl | kShift, 'e'}, QStringLiteral("client"), kScreenHotkey);
    c.start();
    EXPECT_EQ(portal.binds, 1) << "the recording's binding is not the screen's";
    EXPECT_EQ(portal.description, "Bildschirm lesen");
    EXPECT_EQ(portal.preferred_trigger, "CTRL+SHIFT+e");
    // The recording's press is sent first and on the right session, so only its id can rule it
    // out, and it has been delivered by the time the screen's press is counted.
    portal.activate(portal.current_session(), kRecordingHotkey.id);
    portal.activate(portal.current_session(), kScreenHotkey.id);
    ASSERT_TRUE(pump_until([&] { return c.presses >= 1; }));
    pump(100);
    EXPECT_EQ(c.presses, 1) << "only read-screen presses it";
    c.hotkey.stop();
    bus.disconnect_all();
}

// A change the user asks for is bound even though the desktop holds the shortcut already.
// A desktop that keeps its own combination is said to do so (nothing stays registered), and
// its dialog for shortcuts is opened through the session that holds, where the portal has one.
TEST(PortalHotkey, AChangeIsBoundOrSaidToBeKeptByTheDesktop) {
    for (uint version : {1u, 2u}) {
        TestBus bus;
        FakePortal portal(bus, "portal");
        portal.already_bound = true;
        portal.version = version;
        Client holding(bus);
        holding.start();
        // Copied now because the clients below create sessions of their own, which replace the
        // portal's current one.
        const QString holding_session = portal.current_session();
        {
            Client taken(bus, {kAlt | kShift, 'j'}, "taken");
            EXPECT_EQ(taken.change_to(), "Alt+Shift+J (global shortcuts portal; the desktop has it "
                                         "as ALT+SHIFT+j)");
            // The holding client found its shortcut listed and bound nothing, so this single bind
            // is the change's.
            EXPECT_EQ(portal.binds, 1) << "bound although the desktop held the shortcut";
            taken.hotkey.stop();
        }
        const auto closes_reach = [&](int n) {
            return pump_until([&] {
                std::lock_guard lock(portal.mutex);
                return portal.closes == n;
            });
        };
        // The count runs on over both clients. Waiting for the first close here makes sure the
        // second one below belongs to the client that was refused.
        ASSERT_TRUE(closes_reach(1));
        // From here a bind succeeds with code 0 but names this trigger, so the client can tell
        // only from the trigger text that Alt+Shift+K was not taken.
        portal.bind_trigger = "Ctrl+Shift+R"; // the desktop keeps what it had
        {
            Client kept(bus, {kAlt | kShift, 'k'}, "kept");
            try {
                kept.change_to();
                ADD_FAILURE() << "a combination the desktop didn't take was reported as bound";
            } catch (const HotkeyKeptByDesktopError &e) {
                EXPECT_EQ(e.trigger(), "Ctrl+Shift+R");
            }
            // Checked before stop(), so it is the failed change_to() that has to close the
            // session.
            EXPECT_TRUE(closes_reach(2)) << "its session is closed again";
            kept.hotkey.stop();
        }
        EXPECT_EQ(holding.hotkey.configure(), version >= 2) << version;
        {
            std::lock_guard lock(portal.mutex);
            EXPECT_EQ(portal.configures, version >= 2 ? 1 : 0) << version;
            if (version >= 2) {
                // The refused client's session is the newest, so this tells the session that holds
                // from the one created last.
                EXPECT_EQ(portal.configured, holding_session);
            }
        }
        holding.hotkey.stop();
        EXPECT_FALSE(holding.hotkey.configure()) << "nothing to configure once stopped";
        bus.disconnect_all();
    }
}

TEST(PortalHotkey, TriggerDescriptionsInTheDesktopsSpellings) {
    // The order of modifiers, upper or lower case, angle brackets and German key names make no
    // difference. The modifiers must match exactly: one missing or one too many means another
    // chord.
    const struct {
        const char *description;
        KeyCombination combination;
        bool names;
    } cases[] = {
        {"Ctrl+Shift+R", {kControl | kShift, 'r'}, true},
        {"SHIFT+CTRL+r", {kControl | kShift, 'r'}, true},
        {"<Control><Shift>r", {kControl | kShift, 'r'}, true},
        {"Strg+Umschalt+R", {kControl | kShift, 'r'}, true},
        {"LOGO+F5", {kCommand, 0, 5}, true},
        {"Super+space", {kCommand, ' '}, true},
        {"Ctrl+Shift+R", {kControl | kShift, 'k'}, false},
        {"Ctrl+R", {kControl | kShift, 'r'}, false},
        {"Ctrl+Alt+Shift+R", {kControl | kShift, 'r'}, false},
        {"", {kControl | kShift, 'r'}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trigger_names(c.description, c.combination), c.names) << c.description;
}

TEST(PortalHotkey, RefusalsSayWhy) {
    const struct {
        const char *name;
        // The codes of the Response signal: 1 means the user cancelled, 2 that the request ended
        // some other way. With a create code of 2 the client stops before it gets to bind.
        uint create, bind;
        const char *reason_has;
    } cases[] = {
        {"the user cancels the bind", 0, 1, "cancelled"},
        {"the bind fails", 0, 2, "refused the global shortcut (BindShortcuts answered 2)"},
        {"no session", 2, 0, "refused the global shortcut (CreateSession answered 2)"},
    };
    for (const auto &c : cases) {
        TestBus bus;
        FakePortal portal(bus, "portal");
        // Set before the client starts, since the handler reads the codes when the calls arrive.
        portal.create_code = c.create;
        portal.bind_code = c.bind;
        {
            Client client(bus);
            try {
                client.start();
                ADD_FAILURE() << c.name << ": registered";
            } catch (const std::runtime_error &e) {
                EXPECT_NE(std::string(e.what()).find(c.reason_has), std::string::npos)
                    << c.name << ": " << e.what();
            }
            client.hotkey.stop(); // harmless after a failed start
        }
        bus.disconnect_all();
    }
}

TEST(PortalHotkey, NoPortalOnTheBus) {
    TestBus bus;
    Client c(bus);
    try {
        c.start();
        FAIL() << "registered without a portal";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("the desktop offers no global shortcuts portal"),
                  std::string::npos)
            << e.what();
    }
    bus.disconnect_all();
}

// A restarted portal has forgotten the session: the hotkey opens a new one with the new
// portal and reacts to its presses.
TEST(PortalHotkey, PortalRestart) {
    TestBus bus;
    auto first = std::make_unique<FakePortal>(bus, "portal-1");
    Client c(bus);
    c.start();
    const QString old_session = first->current_session();
    // The first portal gives up the name but stays allocated; the second can then own the same
    // name on its own connection.
    first->leave();
    FakePortal second(bus, "portal-2");
    second.already_bound = true; // the desktop keeps its shortcuts across the restart
    ASSERT_TRUE(pump_until([&] { return !second.current_session().isEmpty(); }));
    EXPECT_EQ(second.creates, 1);
    EXPECT_EQ(second.binds, 0);
    // The old session's press goes first and must not count. This needs the client to choose a new
    // session token: its bus name is unchanged, so with the old token both paths would be equal.
    second.activate(old_session, kRecordingHotkey.id);
    second.activate(second.current_session(), kRecordingHotkey.id);
    ASSERT_TRUE(pump_until([&] { return c.presses >= 1; }));
    pump(100);
    EXPECT_EQ(c.presses, 1);
    // A reopening that succeeds is silent; the user gets no warning about it.
    EXPECT_TRUE(c.warnings.empty());
    c.hotkey.stop();
    first.reset();
    bus.disconnect_all();
}

// The arguments are whether the session is Wayland and whether there is an X display. X11 is
// chosen in one of the four cases, an X display without Wayland.
TEST(LinuxHotkeyWay, PortalOnWaylandAndWithoutAnXDisplay) {
    EXPECT_EQ(linux_hotkey_way(true, true), LinuxHotkeyWay::portal)
        << "XWayland grabs fail silently";
    EXPECT_EQ(linux_hotkey_way(true, false), LinuxHotkeyWay::portal);
    EXPECT_EQ(linux_hotkey_way(false, false), LinuxHotkeyWay::portal);
    EXPECT_EQ(linux_hotkey_way(false, true), LinuxHotkeyWay::x11);
    EXPECT_EQ(portal_request_path(":1.42", "tok"),
              "/org/freedesktop/portal/desktop/request/1_42/tok");
}
