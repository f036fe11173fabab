// The microphone list's reading: PortAudio is held only for the reading unless a stream
// opener asked for it, a stream opener waits for a reading in progress, and the window waits
// for its reading before it goes.

#include "clients/backend.h"
#include "core/audio.h"
#include "core/store.h"
#include "platform/global_hotkey.h"
#include "shell/app.h"
#include "shell/app_probe.h"
#include "shell/device_list_loader.h"
#include "support/no_platform.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <portaudio.h>

#ifdef ZELVORA_LOAD_PORTAUDIO
#include <dlfcn.h>
#endif

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace zelvora;
using namespace zelvora::test;

namespace {

// A reading that holds until it is let go.
class HeldDevices : public AudioDeviceList {
public:
    std::atomic<bool> started = false, release = false, finished = false;
    int count() override { return 1; }
    AudioDeviceInfo device(int) override { return {QStringLiteral("Mic"), 1, 0}; }
    void read_all(const std::function<void()> &read) override {
        started = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        read();
        finished = true;
    }
};

// A device reader program that prints `body` as its answer.
QString reader_printing(const QTemporaryDir &dir, const QByteArray &body) {
    const QString path = dir.filePath(QStringLiteral("reader"));
    QFile reader(path);
    if (!reader.open(QIODevice::WriteOnly))
        return {};
    reader.write("#!/bin/sh\necho '" + body + "'\n");
    reader.close();
    reader.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

bool portaudio_initialised() {
    return Pa_GetDeviceCount() != paNotInitialized;
}

} // namespace

// One sequence, since keeping PortAudio is for the rest of the process.
TEST(PortAudioDevices, ReadingHoldsPortAudioOnlyUntilAStreamOpenerKeepsIt) {
    PortAudioDeviceList list;
    int first = -1, second = -1;
    list.read_all([&] { first = list.count(); });
    EXPECT_GE(first, 0);
    EXPECT_FALSE(portaudio_initialised()) << "the reading's own initialisation is undone";
#ifdef ZELVORA_LOAD_PORTAUDIO
    // And the library went with ALSA's and JACK's clients.
    EXPECT_EQ(dlopen(ZELVORA_LOAD_PORTAUDIO, RTLD_NOW | RTLD_NOLOAD), nullptr);
#endif

    list.read_all([&] { second = list.count(); }); // and can be done again
    EXPECT_EQ(second, first);
    EXPECT_FALSE(portaudio_initialised());

    // A stream opener that comes while a reading holds PortAudio waits for it, and then finds
    // PortAudio initialised.
    std::atomic<bool> reading = false, opener_done = false, release = false;
    std::jthread reader([&] {
        list.read_all([&] {
            reading = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    });
    while (!reading)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::jthread opener([&] {
        ensure_portaudio();
        opener_done = portaudio_initialised();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(opener_done) << "ensure_portaudio returned inside a reading";
    release = true;
    reader.join();
    opener.join();
    EXPECT_TRUE(opener_done);

    // Once kept, a reading leaves PortAudio as it found it, and the list is the same.
    int kept = -1;
    list.read_all([&] { kept = list.count(); });
    EXPECT_TRUE(portaudio_initialised());
#ifdef ZELVORA_LOAD_PORTAUDIO
    void *still = dlopen(ZELVORA_LOAD_PORTAUDIO, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still)
        dlclose(still);
#endif
    EXPECT_EQ(kept, first);
    EXPECT_EQ(list.count(), first); // outside a reading as well
    for (int i = 0; i < first; ++i)
        EXPECT_EQ(current_device_index(i), i) << "nothing was plugged in meanwhile";
}

TEST(PortAudioDevices, AListedDeviceIsFoundAgainByName) {
    const std::vector<QString> then = {"hw A", "Mic", "pulse", "Mic", "default"};
    const struct {
        const char *why;
        std::vector<QString> now;
        int listed, expected;
    } cases[] = {
        {"unchanged", then, 2, 2},
        {"a card plugged in before it", {"hw A", "Mic", "USB", "pulse", "Mic", "default"}, 2, 3},
        {"the second of two names", {"USB", "hw A", "Mic", "pulse", "Mic", "default"}, 3, 4},
        {"the first of two names", {"USB", "hw A", "Mic", "pulse", "Mic", "default"}, 1, 2},
        {"a device before it removed", {"Mic", "pulse", "Mic", "default"}, 4, 3},
        {"gone", {"hw A", "Mic", "Mic", "default"}, 2, -1},
        {"its name now only once", {"hw A", "Mic", "pulse", "default"}, 3, -1},
        {"beyond the list", then, 5, -1},
        {"negative", then, -1, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find_listed_device(then, c.now, c.listed), c.expected) << c.why;
}

TEST(WindowDeviceList, WindowGoingAwayWaitsForItsReading) {
    TempHome home;
    HeldDevices devices;
    auto store = std::make_shared<DeviceStore>([] { return QStringLiteral("dev-list"); });
    auto app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(), &devices,
                                            WorkerOptions(), std::make_unique<NoHotkeys>());
    app->show();
    ASSERT_TRUE(pump_until([&] { return devices.started.load(); }));
    app->close();
    std::jthread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        devices.release = true;
    });
    app.reset();
    EXPECT_TRUE(devices.finished) << "the window went while its reading went on";
    pump(50); // the reading's hand-over went with the window
}

// A window that goes while its reader hangs doesn't wait out the reader's time: the reader is
// killed.
TEST(WindowDeviceList, WindowGoingAwayEndsAHangingReader) {
    TempHome home;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hanging_reader"));
    QFile reader(path);
    ASSERT_TRUE(reader.open(QIODevice::WriteOnly));
    const QString started = dir.filePath(QStringLiteral("started"));
    reader.write("#!/bin/sh\ntouch '" + started.toUtf8() + "'\nexec sleep 60\n");
    reader.close();
    reader.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    PortAudioDeviceList devices(path, 60000);
    auto store = std::make_shared<DeviceStore>([] { return QStringLiteral("dev-list"); });
    auto app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(), &devices,
                                            WorkerOptions(), std::make_unique<NoHotkeys>());
    app->show();
    ASSERT_TRUE(pump_until([&] { return QFile::exists(started); }, 10000));
    app->close();
    const auto start = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "the window waited for the hanging reader";
}

// What a reader that fails does to a reading: the failure is said, and what the reader listed
// before it failed is kept.
TEST(PortAudioDevices, AFailingReaderIsSaidAndKeepsWhatItListed) {
    const struct {
        const char *name;
        const char *script; // the reader's body, for /bin/sh
        std::vector<QString> listed;
        const char *error;
    } cases[] = {
        {"cut short",
         R"(echo '{"devices":[{"name":"USB Mic","inputs":1,"outputs":0}],"error":"ALSA gave up"}')",
         {"USB Mic"},
         "ALSA gave up"},
        {"crashes", "kill -SEGV $$", {}, "the device reader crashed"},
        {"says nonsense",
         "echo 'no devices here'",
         {},
         "the device reader's answer could not be read"},
        {"hangs", "exec sleep 30", {}, "the device reader gave no answer within 0.50 s"},
        {"is missing", nullptr, {}, "the device reader could not be started"},
    };
    QTemporaryDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromUtf8(c.name).replace(u' ', u'_'));
        if (c.script) {
            QFile reader(path);
            ASSERT_TRUE(reader.open(QIODevice::WriteOnly));
            reader.write(QByteArray("#!/bin/sh\n") + c.script + "\n");
            reader.close();
            reader.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        PortAudioDeviceList list(path, 500);
        std::vector<QString> listed;
        std::string error;
        try {
            list.read_all([&] {
                for (int i = 0, n = list.count(); i < n; ++i)
                    if (list.device(i).max_input_channels > 0)
                        listed.push_back(list.device(i).name);
            });
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error);
        EXPECT_FALSE(portaudio_initialised()) << "nothing was read here";
    }
}

// ALSA's plugin devices are left out of the microphone list; cards and the names other systems
// give their devices stay.
TEST(MicrophoneList, LeavesOutAlsasPluginDevices) {
    const struct {
        const char *name;
        bool plugin;
    } cases[] = {
        {"default", true},
        {"sysdefault", true},
        {"sysdefault:CARD=PCH", true},
        {"pulse", true},
        {"pipewire", true},
        {"jack", true},
        {"dmix", true},
        {"dsnoop", true},
        {"front:CARD=PCH,DEV=0", true},
        {"surround51", true},
        {"surround40:CARD=Generic,DEV=0", true},
        {"iec958:CARD=PCH,DEV=0", true},
        {"hdmi", true},
        {"hw:0,0", true},
        {"plughw:CARD=Device,DEV=0", true},
        {"a52", true},
        {"upmix", true},
        {"samplerate", true},
        {"null", true},
        {"HDA Intel PCH: ALC257 Analog (hw:0,0)", false},
        {"USB Audio Device: - (hw:1,0)", false},
        {"Default Microphone", false},
        {"Microphone (Realtek(R) Audio)", false}, // Windows
        {"MacBook Pro Microphone", false},        // macOS
        {"Mic A", false},
        {"Headset", false},
        {"defaults", false},
        {"pulse mic", false},
        {"Pulse", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_alsa_plugin_device(QString::fromUtf8(c.name)), c.plugin) << c.name;
}

// The list as the reader process gives it, cut short by a failure: it arrives once, on the GUI
// thread, with the microphones a user would name at their positions and the failure's text.
TEST(DeviceListLoader, DeliversTheMicrophonesOnTheGuiThreadWithTheFailure) {
    QTemporaryDir dir;
    PortAudioDeviceList devices(
        reader_printing(dir, R"j({"devices":[{"name":"default","inputs":32,"outputs":32},)j"
                             R"j({"name":"Speakers","inputs":0,"outputs":2},)j"
                             R"j({"name":"USB Mic: Audio (hw:1,0)","inputs":1,"outputs":0}],)j"
                             R"j("error":"ALSA gave up"})j"),
        10000);
    DeviceListLoader loader(&devices);
    int deliveries = 0;
    bool on_gui_thread = false;
    DeviceListLoader::Inputs inputs;
    QString failure;
    loader.load([&](const DeviceListLoader::Inputs &in, const QString &why) {
        ++deliveries;
        on_gui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
        inputs = in;
        failure = why;
    });
    ASSERT_TRUE(pump_until([&] { return deliveries > 0; }));
    pump(50);
    EXPECT_EQ(deliveries, 1);
    EXPECT_TRUE(on_gui_thread);
    EXPECT_EQ(inputs, (DeviceListLoader::Inputs{{QStringLiteral("USB Mic: Audio (hw:1,0)"), 2}}));
    EXPECT_TRUE(failure.startsWith("ALSA gave up")) << failure.toStdString();
}

// A loader that goes while its reading holds waits for the reading, and what the reading would
// have delivered is dropped with the loader instead of reaching a window that has gone.
TEST(DeviceListLoader, GoingWhileItReadsWaitsAndDeliversNothing) {
    HeldDevices devices;
    bool delivered = false;
    auto loader = std::make_unique<DeviceListLoader>(&devices);
    loader->load([&](const DeviceListLoader::Inputs &, const QString &) { delivered = true; });
    ASSERT_TRUE(pump_until([&] { return devices.started.load(); }));
    std::jthread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        devices.release = true;
    });
    loader.reset();
    EXPECT_TRUE(devices.finished) << "the loader went while its reading went on";
    pump(100);
    EXPECT_FALSE(delivered);
}
