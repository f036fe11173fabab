// DeviceStore against a real file in a home directory of the test's own.

#include "core/store.h"
#include "core/user_context.h"
#include "platform/machine_id.h"
#include "platform/process_runner.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace zelvora;
using namespace zelvora::test;

// The keys after the design's, as a first start writes them: where answers come from, then the
// languages beyond the spoken one.
#define SERVICE_KEYS                                                                               \
    "  \"backend_url\": \"\",\n  \"anthropic_api_key\": \"\",\n  \"openai_api_key\": \"\",\n"      \
    "  \"openai_base_url\": \"\",\n  \"openai_model\": \"\",\n  \"deepgram_api_key\": \"\",\n"     \
    "  \"elevenlabs_api_key\": \"\",\n"
#define LANGUAGE_KEYS                                                                              \
    "  \"answer_language\": \"\",\n  \"key_points_language\": \"\",\n  \"other_language\": "       \
    "\"\",\n"
#define MODELS_KEYS "  \"models_mirror\": \"\",\n"
#define MICROPHONE_KEYS "  \"microphone\": \"\"\n"
#define NEWER_KEYS SERVICE_KEYS LANGUAGE_KEYS MODELS_KEYS MICROPHONE_KEYS

namespace {

const QString kId = QStringLiteral("d582447d-7eca-884a-1c62-4a323f80d5fe");
auto fixed_id(const QString &id = kId) {
    return [id] { return id; };
}

QByteArray defaults_file(const QString &id) {
    return QStringLiteral("{\n"
                          "  \"device_id\": \"%1\",\n"
                          "  \"transcription_mode\": false,\n"
                          "  \"answer_mode\": \"interview\",\n"
                          "  \"answer_length\": \"medium\",\n"
                          "  \"language\": \"de\",\n"
                          "  \"font_size\": 13,\n"
                          "  \"window_x\": -1,\n"
                          "  \"window_y\": -1,\n"
                          "  \"window_w\": -1,\n"
                          "  \"window_h\": -1,\n"
                          "  \"hide_from_capture\": true,\n"
                          "  \"hotkey\": \"Ctrl+Shift+R\",\n"
                          "  \"audio_source\": \"microphone\",\n"
                          "  \"screen_hotkey\": \"Ctrl+Shift+E\",\n"
                          "  \"log_screen_text\": false,\n"
                          "  \"auto_answer\": false,\n" NEWER_KEYS "}")
        .arg(id)
        .toUtf8();
}

ino_t inode(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

class StoreTest : public ::testing::Test {
protected:
    TempHome home;
    QString config() const { return home.zelvora() + QStringLiteral("/config.json"); }
    void seed(const QByteArray &bytes) {
        QDir().mkpath(home.zelvora());
        write_file(config(), bytes);
    }
};

} // namespace

TEST_F(StoreTest, FirstStartWritesDefaultsWithOwnerOnlyMode) {
    LogCapture log;
    DeviceStore store(fixed_id());
    EXPECT_EQ(read_file(config()), defaults_file(kId));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(config()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("INFO zelvora.store: New device ID: d582447d-7ec..."));
    EXPECT_EQ(store.device_id(), kId);
    EXPECT_EQ(store.answer_mode(), "interview");
    EXPECT_EQ(store.answer_length(), "medium");
    EXPECT_EQ(store.language(), "de");
    EXPECT_FALSE(store.transcription_mode());
    EXPECT_EQ(store.font_size(), 13);
    EXPECT_EQ(store.window_position(), qMakePair(-1, -1));
    EXPECT_EQ(store.window_size(), qMakePair(-1, -1));
}

TEST_F(StoreTest, SecondStartLeavesFileAlone) {
    { DeviceStore first(fixed_id()); }
    const ino_t before = inode(config());
    LogCapture log;
    DeviceStore second(fixed_id());
    EXPECT_EQ(inode(config()), before);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

TEST_F(StoreTest, CopiedFileMigratesIdentifierAndKeepsSettings) {
    QByteArray file = defaults_file("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    file.replace("\"interview\"", "\"quiz\"");
    file.replace("\"font_size\": 13", "\"font_size\": 16");
    file.replace("\"audio_source\": \"microphone\"\n",
                 "\"audio_source\": \"microphone\",\n  \"extra\": [1, 2]\n");
    seed(file);
    LogCapture log;
    DeviceStore store(fixed_id());
    EXPECT_TRUE(log.contains(QString::fromUtf8(
        "INFO zelvora.store: Migrating device ID: aaaaaaaa-bbb... → d582447d-7ec...")));
    QByteArray expected = defaults_file(kId);
    expected.replace("\"interview\"", "\"quiz\"");
    expected.replace("\"font_size\": 13", "\"font_size\": 16");
    EXPECT_EQ(read_file(config()), expected); // the unknown member is gone
}

TEST_F(StoreTest, UnknownMembersSurviveWhenNothingIsSaved) {
    QByteArray file = defaults_file(kId);
    file.replace("\"audio_source\": \"microphone\"\n",
                 "\"audio_source\": \"microphone\",\n  \"extra\": true\n");
    seed(file);
    DeviceStore store(fixed_id());
    EXPECT_EQ(read_file(config()), file);
}

TEST_F(StoreTest, InvalidFilesAreReplacedByDefaults) {
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"not JSON", "{\"answer_mode\": \"quiz\","},
        {"invalid UTF-8", "{\"answer_mode\": \"qu\xFFiz\"}"},
        {"top level not an object", "[\"quiz\"]"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        seed(c.bytes);
        DeviceStore store(fixed_id());
        EXPECT_EQ(read_file(config()), defaults_file(kId)) << c.name;
        EXPECT_EQ(store.answer_mode(), "interview") << c.name;
    }
}

TEST_F(StoreTest, CrLfFileIsRead) {
    QByteArray file = defaults_file(kId);
    file.replace("\"medium\"", "\"long\"");
    file.replace("\n", "\r\n");
    seed(file);
    DeviceStore store(fixed_id());
    EXPECT_EQ(store.answer_length(), "long");
}

TEST_F(StoreTest, WrongTypesAndUnknownKeysReadAsDefaults) {
    seed(R"({"device_id": "d582447d-7eca-884a-1c62-4a323f80d5fe", "transcription_mode": "yes",
             "answer_mode": 5, "answer_length": "huge", "language": "xx", "font_size": "big",
             "window_x": 1.5, "window_y": 20, "window_w": 99999999999, "window_h": true})");
    DeviceStore store(fixed_id());
    EXPECT_FALSE(store.transcription_mode());
    EXPECT_EQ(store.answer_mode(), "interview");
    EXPECT_EQ(store.answer_length(), "medium");
    EXPECT_EQ(store.language(), "de");
    EXPECT_EQ(store.font_size(), 13);
    EXPECT_EQ(store.window_position(), qMakePair(-1, 20));
    EXPECT_EQ(store.window_size(), qMakePair(-1, -1));
}

TEST_F(StoreTest, NonStringIdentifierCountsAsNewDevice) {
    seed(R"({"device_id": 42})");
    LogCapture log;
    DeviceStore store(fixed_id());
    EXPECT_TRUE(log.contains("INFO zelvora.store: New device ID: d582447d-7ec..."));
    EXPECT_EQ(read_file(config()), defaults_file(kId));
}

TEST_F(StoreTest, WritesStoreValuesVerbatimAndAlwaysSave) {
    DeviceStore store(fixed_id());
    store.answer_mode(QString::fromUtf8("Ünterview \"x\" \\ \t"));
    EXPECT_TRUE(read_file(config()).contains("\"answer_mode\": \"Ünterview \\\"x\\\" \\\\ \\t\""));
    store.language("en");
    store.answer_length("short");
    store.transcription_mode(true);
    store.window_position({12, 34});
    store.window_size({400, 700});
    EXPECT_EQ(store.language(), "en");
    EXPECT_EQ(store.answer_length(), "short");
    EXPECT_TRUE(store.transcription_mode());
    EXPECT_EQ(store.window_position(), qMakePair(12, 34));
    EXPECT_EQ(store.window_size(), qMakePair(400, 700));

    const ino_t before = inode(config());
    store.language("en"); // same value, still written
    EXPECT_NE(inode(config()), before);

    DeviceStore reread(fixed_id());
    EXPECT_EQ(reread.window_size(), qMakePair(400, 700));
    EXPECT_TRUE(reread.transcription_mode());
}

TEST_F(StoreTest, FontSizeClampedOnWriteOnly) {
    DeviceStore store(fixed_id());
    const std::pair<int, int> cases[] = {{8, 9}, {9, 9}, {16, 16}, {24, 24}, {25, 24}, {30, 24}};
    for (auto [written, stored] : cases) {
        store.font_size(written);
        EXPECT_EQ(store.font_size(), stored) << written;
    }
    QByteArray file = read_file(config());
    file.replace("\"font_size\": 24", "\"font_size\": 40");
    write_file(config(), file);
    DeviceStore big(fixed_id());
    EXPECT_EQ(big.font_size(), 40);
    big.font_size(big.font_size() - 1);
    EXPECT_EQ(big.font_size(), 24);
}

TEST_F(StoreTest, FailedWriteLeavesPreviousFileIntact) {
    DeviceStore store(fixed_id());
    const QByteArray before = read_file(config());

    // A file-size limit makes the write fail part-way, like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LogCapture log;
    store.answer_mode("quiz");
    ::setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_EQ(read_file(config()), before);
    EXPECT_EQ(QDir(home.zelvora()).entryList(QDir::Files), QStringList{"config.json"});
    EXPECT_TRUE(log.contains("WARNING zelvora.store: Could not save settings: File too large"))
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(store.answer_mode(), "quiz"); // the value is held; the next write saves it
}

namespace {

// Hands back canned tool output and remembers how it was called.
class FakeRunner : public ProcessRunner {
public:
    QString output;
    const char *failure = nullptr;
    QString program;
    QStringList args;
    int timeout = 0;
    QString run(const QString &p, const QStringList &a, int t) override {
        program = p;
        args = a;
        timeout = t;
        if (failure)
            throw std::runtime_error(failure);
        return output;
    }
};

// Which platform's source a case reads.
enum class Platform { Linux, MacOS, Windows, Other };

std::function<QString()> source(Platform platform, ProcessRunner &runner, const QString &file) {
    switch (platform) {
    case Platform::Linux:
        return [file] { return machine_id_from_file(file); };
    case Platform::MacOS:
        return [&runner] { return machine_id_from_ioreg(runner); };
    case Platform::Windows:
        return [&runner] { return machine_id_from_reg(runner); };
    case Platform::Other:
        break;
    }
    return [] { return QString(); };
}

bool is_random_v4(const QString &id) {
    static const QRegularExpression re(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return re.match(id).hasMatch();
}

} // namespace

TEST(MachineId, DerivedOrRandom) {
    TempHome home;
    const QString machine_id_file = home.path() + "/machine-id";
    const struct {
        const char *name;
        Platform platform;
        const char *file;   // content of the machine-id file, null: no file
        const char *output; // tool output
        const char *failure;
        const char *expected; // null: a random identifier
        const char *debug;    // expected debug line, null: none
    } cases[] = {
        {"linux", Platform::Linux, " abc\n", nullptr, nullptr,
         "d582447d-7eca-884a-1c62-4a323f80d5fe", nullptr},
        {"linux whitespace only", Platform::Linux, " \n\t", nullptr, nullptr, nullptr, nullptr},
        {"linux no file", Platform::Linux, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"mac", Platform::MacOS, nullptr,
         "+-o Root\n  {\n    \"IOPlatformSerialNumber\" = \"X\"\n"
         "    \"IOPlatformUUID\" = \"ABCD-1234\"\r\n  }\n",
         nullptr, "7d6b2c53-73c4-d257-af8d-c2ddf292c7f1", nullptr},
        {"mac no matching line", Platform::MacOS, nullptr, "+-o Root\n  {}\n", nullptr, nullptr,
         nullptr},
        {"mac line without quotes", Platform::MacOS, nullptr, "IOPlatformUUID = ABCD\n", nullptr,
         nullptr,
         "DEBUG zelvora.store: Machine ID detection failed: IOPlatformUUID line holds no "
         "quoted value"},
        {"mac time-out", Platform::MacOS, nullptr, nullptr, "ioreg timed out after 5 seconds",
         nullptr,
         "DEBUG zelvora.store: Machine ID detection failed: ioreg timed out after 5 "
         "seconds"},
        {"windows", Platform::Windows, nullptr,
         "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
         "    MachineGuid    REG_SZ    1111-2222\r\n\r\n",
         nullptr, "73d5300c-f6c3-c2b6-74ea-dcf3c8e42100", nullptr},
        {"windows no matching line", Platform::Windows, nullptr, "ERROR: not found\r\n", nullptr,
         nullptr, nullptr},
        {"other platform", Platform::Other, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        QFile::remove(machine_id_file);
        if (c.file)
            write_file(machine_id_file, c.file);
        FakeRunner runner;
        runner.output = QString::fromUtf8(c.output);
        runner.failure = c.failure;
        const auto sources = source(c.platform, runner, machine_id_file);
        LogCapture log;
        const QString first = _get_machine_id(sources);
        const QString second = _get_machine_id(sources);
        if (c.expected) {
            EXPECT_EQ(first, c.expected) << c.name;
            EXPECT_EQ(second, first) << c.name;
        } else {
            EXPECT_TRUE(is_random_v4(first)) << c.name << ": " << first.toStdString();
            EXPECT_NE(first, second) << c.name;
        }
        const QStringList debug = log.lines().filter("DEBUG");
        if (c.debug) {
            EXPECT_EQ(debug.value(0), c.debug) << c.name;
        } else {
            EXPECT_TRUE(debug.isEmpty()) << c.name << ": " << debug.join('\n').toStdString();
        }
        if (c.platform == Platform::MacOS) {
            EXPECT_EQ(runner.program, "ioreg");
            EXPECT_EQ(runner.args, (QStringList{"-rd1", "-c", "IOPlatformExpertDevice"}));
            EXPECT_EQ(runner.timeout, 5000);
        } else if (c.platform == Platform::Windows) {
            EXPECT_EQ(runner.program, "reg");
            EXPECT_EQ(runner.args, (QStringList{"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography",
                                                "/v", "MachineGuid"}));
        }
    }
}

TEST(MachineId, UnreadableStoreStartMigratesEveryTime) {
    TempHome home;
    const auto sources = [&] { return machine_id_from_file(home.path() + "/missing"); };
    auto random_id = [&] { return _get_machine_id(sources); };
    QString first;
    {
        DeviceStore store(random_id);
        first = store.device_id();
    }
    LogCapture log;
    DeviceStore again(random_id);
    EXPECT_NE(again.device_id(), first);
    EXPECT_EQ(log.lines().filter("Migrating device ID: " + first.left(12) + "...").size(), 1);
}

TEST(QProcessRunner, CapturesOutputAndReportsFailures) {
    QProcessRunner runner;
    EXPECT_EQ(runner.run("sh", {"-c", "echo out; echo err >&2; exit 3"}, 5000), "out\n");
    EXPECT_THROW(runner.run("zelvora-no-such-tool", {}, 5000), std::runtime_error);
    try {
        runner.run("sleep", {"10"}, 300);
        FAIL() << "no time-out";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "sleep timed out after 0.3 seconds");
    }
}

// An unreadable settings file is kept beside the new one before the first write, replacing
// an older copy, so that the user's settings can still be mended by hand.
TEST_F(StoreTest, UnreadableFileIsKeptAsBad) {
    const QByteArray valid = defaults_file(kId).replace("\"interview\"", "\"quiz\"");
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"cut off", valid.left(valid.size() - 5)},
        {"comment", "// mine\n" + valid},
        {"invalid UTF-8", QByteArray(valid).replace("quiz", "qu\xFFiz")},
    };
    for (const auto &c : cases) {
        seed(c.bytes);
        write_file(home.zelvora() + "/config.json.bad", "an older copy");
        LogCapture log;
        DeviceStore store(fixed_id());
        // The older copy stays; this one goes beside it.
        EXPECT_EQ(read_file(config() + ".bad"), "an older copy") << c.name;
        EXPECT_EQ(read_file(config() + ".bad.2"), c.bytes) << c.name;
        EXPECT_EQ(read_file(config()), defaults_file(kId)) << c.name;
        EXPECT_TRUE(log.contains("WARNING zelvora.store: Kept the unreadable settings file as " +
                                 config() + ".bad.2"))
            << c.name << ": " << log.lines().join('\n').toStdString();
        store.language("en"); // later writes leave the copy alone
        EXPECT_EQ(read_file(config() + ".bad.2"), c.bytes) << c.name;
        QFile::remove(config() + ".bad.2");
    }
    // Ten copies at most: the eleventh takes the oldest one's place.
    for (int i = 0; i < 11; ++i) {
        seed("not json " + QByteArray::number(i));
        DeviceStore store(fixed_id());
    }
    QStringList kept = QDir(home.zelvora()).entryList({"config.json.bad*"}, QDir::Files);
    EXPECT_EQ(kept.size(), 10) << kept.join(' ').toStdString();
    EXPECT_FALSE(read_file(config() + ".bad").startsWith("an older copy"));
    for (const QString &name : kept)
        QFile::remove(home.zelvora() + "/" + name);
    DeviceStore valid_store(fixed_id());
    valid_store.language("de");
    EXPECT_FALSE(QFile::exists(config() + ".bad")) << "a readable file is not copied";
}

// An editor's byte-order mark in front of the file: the settings are read all the same.
TEST_F(StoreTest, ByteOrderMarkIsRead) {
    seed("\xEF\xBB\xBF" + defaults_file(kId).replace("\"interview\"", "\"quiz\""));
    DeviceStore store(fixed_id());
    EXPECT_EQ(store.answer_mode(), "quiz");
    EXPECT_FALSE(QFile::exists(config() + ".bad"));
}

// What the user must hear of: told once each, and a problem before anyone listens when they
// start to. A file that can't be read (here a folder in its place; root reads any mode) is
// never written over.
TEST_F(StoreTest, ProblemsAreToldOnceAndAnUnreadableFileIsKept) {
    seed("not json");
    DeviceStore reset(fixed_id());
    QStringList told;
    reset.on_problem([&](const QString &t) { told << t; });
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains("zurückgesetzt") && told[0].contains(config() + ".bad"))
        << told[0].toStdString();

    QFile::remove(config());
    QDir().mkpath(config());
    LogCapture log;
    DeviceStore kept(fixed_id());
    told.clear();
    kept.on_problem([&](const QString &t) { told << t; });
    kept.language("en");
    kept.answer_mode("quiz");
    ASSERT_EQ(told.size(), 1) << told.join('\n').toStdString();
    EXPECT_TRUE(told[0].startsWith("Die Einstellungen können nicht gelesen werden"))
        << told[0].toStdString();
    EXPECT_TRUE(QFileInfo(config()).isDir()) << "the unreadable file was replaced";
    EXPECT_TRUE(log.lines().filter("Could not save settings").isEmpty());
    EXPECT_EQ(kept.language(), "en"); // held for the run
}

TEST_F(StoreTest, FolderIsPrivateAndAnOpenOneIsReported) {
    auto mode = [](const QString &path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 0777;
    };
    {
        const mode_t old = ::umask(022);
        LogCapture log;
        DeviceStore store(fixed_id());
        ::umask(old);
        EXPECT_EQ(mode(home.zelvora()), 0700u);
        EXPECT_TRUE(log.lines().filter("readable by other users").isEmpty());
    }
    ::chmod(QFile::encodeName(home.zelvora()).constData(), 0755);
    LogCapture log;
    DeviceStore again(fixed_id());
    again.language("en");
    EXPECT_EQ(mode(home.zelvora()), 0755u) << "an existing folder keeps its mode";
    EXPECT_EQ(log.lines()
                  .filter("WARNING zelvora.store: " + home.zelvora() +
                          " is readable by other users; chmod 700 it to keep your "
                          "transcripts private")
                  .size(),
              1);
}

// A file written before the keys beyond the design's is read as it is: the new keys read their
// defaults, nothing is rewritten, and the next write adds them after the design's ten.
TEST_F(StoreTest, FileWithoutTheNewerKeysReadsTheirDefaults) {
    QByteArray old = defaults_file(kId);
    old.replace(",\n  \"hide_from_capture\": true,\n  \"hotkey\": \"Ctrl+Shift+R\",\n"
                "  \"audio_source\": \"microphone\",\n  \"screen_hotkey\": \"Ctrl+Shift+E\",\n"
                "  \"log_screen_text\": false,\n  \"auto_answer\": false,\n" NEWER_KEYS,
                "\n");
    ASSERT_TRUE(old.endsWith("\"window_h\": -1\n}"));
    seed(old);
    DeviceStore store(fixed_id());
    EXPECT_EQ(read_file(config()), old);
    EXPECT_TRUE(store.hide_from_capture());
    EXPECT_EQ(store.hotkey(), "Ctrl+Shift+R");
    EXPECT_EQ(store.audio_source(), "microphone");
    EXPECT_EQ(store.screen_hotkey(), "Ctrl+Shift+E");
    EXPECT_FALSE(store.log_screen_text());
    EXPECT_FALSE(store.auto_answer());
    store.hide_from_capture(false);
    QByteArray expected = defaults_file(kId);
    expected.replace("\"hide_from_capture\": true", "\"hide_from_capture\": false");
    EXPECT_EQ(read_file(config()), expected);
}

TEST_F(StoreTest, HotkeySettingReadsOnlyAcceptedCombinations) {
    const struct {
        const char *stored;
        QString read;
        bool warns;
    } cases[] = {
        {R"("Shift+Alt+K")", "Alt+Shift+K", false}, // read back in Qt's order
        {R"("meta+f5")", "Meta+F5", false},
        {R"("Ctrl+Space")", "Ctrl+Space", false},
        {R"("Ctrl+Alt+K")", "Ctrl+Shift+R", true}, // AltGr
        {R"("Shift+K")", "Ctrl+Shift+R", true},
        {R"("Ctrl+Shift+R, Ctrl+A")", "Ctrl+Shift+R", true},
        {R"("")", "Ctrl+Shift+R", true},
        {"42", "Ctrl+Shift+R", false}, // a wrong type reads the default, as for every key
    };
    for (const auto &c : cases) {
        seed("{\"device_id\": \"" + kId.toUtf8() + "\", \"hotkey\": " + c.stored + "}");
        LogCapture log;
        DeviceStore store(fixed_id());
        EXPECT_EQ(store.hotkey(), c.read) << c.stored;
        EXPECT_EQ(store.hotkey(), c.read) << c.stored;
        EXPECT_EQ(log.lines().filter("WARNING zelvora.store: Ignoring the hotkey setting").size(),
                  c.warns ? 1 : 0)
            << c.stored << ": one warning however often it is read";
    }
    // The screen's hotkey is read the same way, with its own default.
    seed("{\"device_id\": \"" + kId.toUtf8() + "\", \"screen_hotkey\": \"Shift+K\"}");
    LogCapture log;
    DeviceStore store(fixed_id());
    EXPECT_EQ(store.screen_hotkey(), "Ctrl+Shift+E");
    EXPECT_EQ(store.hotkey(), "Ctrl+Shift+R");
    EXPECT_EQ(
        log.lines().filter("WARNING zelvora.store: Ignoring the screen_hotkey setting").size(), 1);
    store.screen_hotkey("Alt+Shift+S");
    EXPECT_EQ(DeviceStore(fixed_id()).screen_hotkey(), "Alt+Shift+S");
}

// A file of the version before the audio source: read as it is, with "microphone", and not
// rewritten for it; the next write adds the key last, and unknown members still go then.
TEST_F(StoreTest, FileWithoutTheAudioSourceReadsTheMicrophone) {
    QByteArray old = defaults_file(kId);
    old.replace("\"hotkey\": \"Ctrl+Shift+R\",\n  \"audio_source\": \"microphone\",\n"
                "  \"screen_hotkey\": \"Ctrl+Shift+E\",\n  \"log_screen_text\": false,\n"
                "  \"auto_answer\": false,\n" NEWER_KEYS,
                "\"hotkey\": \"Ctrl+Shift+R\",\n  \"extra\": 1\n");
    ASSERT_FALSE(old.contains("audio_source"));
    seed(old);
    DeviceStore store(fixed_id());
    EXPECT_EQ(read_file(config()), old);
    EXPECT_EQ(store.audio_source(), "microphone");
    store.audio_source("both");
    EXPECT_EQ(read_file(config()),
              QByteArray(defaults_file(kId))
                  .replace("\"audio_source\": \"microphone\"", "\"audio_source\": \"both\""));
}

// The models' mirror came last: a file of the version before it reads the default host (the
// empty text) and is not rewritten for it; a mirror set is kept after every other key.
TEST_F(StoreTest, ModelsMirrorIsReadFromOlderFilesAndKeptLast) {
    QByteArray old = defaults_file(kId);
    old.replace("\"other_language\": \"\",\n" MODELS_KEYS MICROPHONE_KEYS,
                "\"other_language\": \"\"\n");
    ASSERT_FALSE(old.contains("models_mirror"));
    seed(old);
    {
        DeviceStore store(fixed_id());
        EXPECT_EQ(read_file(config()), old);
        EXPECT_EQ(store.models_mirror(), "");
        store.models_mirror("https://mirror.example/models");
    }
    EXPECT_EQ(read_file(config()),
              QByteArray(defaults_file(kId))
                  .replace("\"models_mirror\": \"\"",
                           "\"models_mirror\": \"https://mirror.example/models\""));
    EXPECT_EQ(DeviceStore(fixed_id()).models_mirror(), "https://mirror.example/models");
    seed("{\"device_id\": \"" + kId.toUtf8() + "\", \"models_mirror\": 7}");
    EXPECT_EQ(DeviceStore(fixed_id()).models_mirror(), "") << "a wrong type reads the default";
}

TEST_F(StoreTest, AudioSourceReadsOnlyKnownValues) {
    const struct {
        const char *stored;
        const char *read;
    } cases[] = {
        {R"("microphone")", "microphone"},
        {R"("system")", "system"},
        {R"("both")", "both"},
        {R"("System")", "microphone"},
        {R"("")", "microphone"},
        {R"("speakers")", "microphone"},
        {"2", "microphone"},
        {"null", "microphone"},
        {R"(["system"])", "microphone"},
    };
    for (const auto &c : cases) {
        seed("{\"device_id\": \"" + kId.toUtf8() + "\", \"audio_source\": " + c.stored + "}");
        DeviceStore store(fixed_id());
        EXPECT_EQ(store.audio_source(), c.read) << c.stored;
        EXPECT_TRUE(read_file(config()).contains(QByteArray("\"audio_source\": ") + c.stored))
            << c.stored << ": a value read as the default is kept until the next write";
    }
    DeviceStore store(fixed_id());
    store.audio_source("system");
    EXPECT_EQ(DeviceStore(fixed_id()).audio_source(), "system");
}

// A file of the version before the answer's own languages: read as it is, each of them empty
// (the answer as spoken, no key points, the other side as the user), not rewritten for them;
// the next write adds them last.
TEST_F(StoreTest, FileWithoutTheLanguageKeysReadsThemAsSpoken) {
    QByteArray old = defaults_file(kId);
    old.replace("\"elevenlabs_api_key\": \"\",\n" LANGUAGE_KEYS MODELS_KEYS MICROPHONE_KEYS,
                "\"elevenlabs_api_key\": \"\"\n");
    old.replace("\"language\": \"de\"", "\"language\": \"en\"");
    ASSERT_FALSE(old.contains("answer_language"));
    seed(old);
    DeviceStore store(fixed_id());
    EXPECT_EQ(read_file(config()), old);
    EXPECT_EQ(store.language(), "en");
    EXPECT_EQ(store.answer_language(), "");
    EXPECT_EQ(store.key_points_language(), "");
    EXPECT_EQ(store.other_language(), "");
    store.key_points_language("de");
    QByteArray expected = defaults_file(kId);
    expected.replace("\"language\": \"de\"", "\"language\": \"en\"");
    expected.replace("\"key_points_language\": \"\"", "\"key_points_language\": \"de\"");
    EXPECT_EQ(read_file(config()), expected);
}

// Each of the three reads a known language's code as stored and anything else as empty; the
// spoken language takes the languages beyond German and English too.
TEST_F(StoreTest, LanguageSettingsReadOnlyKnownCodes) {
    const struct {
        const char *stored;
        const char *read;
    } cases[] = {
        {R"("")", ""},   {R"("en")", "en"}, {R"("fr")", "fr"},   {R"("tr")", "tr"},
        {R"("FR")", ""}, {R"("xx")", ""},   {R"("French")", ""}, {"1", ""},
        {"null", ""},    {R"(["de"])", ""},
    };
    for (const char *key : {"answer_language", "key_points_language", "other_language"})
        for (const auto &c : cases) {
            seed("{\"device_id\": \"" + kId.toUtf8() + "\", \"" + key + "\": " + c.stored + "}");
            DeviceStore store(fixed_id());
            const QString read = QLatin1String(key) == QLatin1String("answer_language")
                                     ? store.answer_language()
                                 : QLatin1String(key) == QLatin1String("key_points_language")
                                     ? store.key_points_language()
                                     : store.other_language();
            EXPECT_EQ(read, c.read) << key << " " << c.stored;
        }
    DeviceStore store(fixed_id());
    store.answer_language("en");
    store.key_points_language("de");
    store.other_language("pl");
    store.language("pt");
    DeviceStore again(fixed_id());
    EXPECT_EQ(again.answer_language(), "en");
    EXPECT_EQ(again.key_points_language(), "de");
    EXPECT_EQ(again.other_language(), "pl");
    EXPECT_EQ(again.language(), "pt");
}

// The chosen microphone is kept by its name, whatever it holds, and read back; a file from
// before it reads "Default Microphone" (empty) and is not rewritten for it.
TEST_F(StoreTest, TheChosenMicrophoneIsKeptByName) {
    QByteArray old = defaults_file(kId);
    old.replace(",\n  \"microphone\": \"\"\n", "\n");
    ASSERT_FALSE(old.contains("\"microphone\":"));
    seed(old);
    {
        DeviceStore store(fixed_id());
        EXPECT_EQ(read_file(config()), old);
        EXPECT_EQ(store.microphone(), "");
        store.microphone(QString::fromUtf8("USB-Mikrofon „Studio“ (hw:1,0)"));
    }
    EXPECT_EQ(
        read_file(config()),
        QByteArray(defaults_file(kId))
            .replace("\"microphone\": \"\"", "\"microphone\": \"USB-Mikrofon „Studio“ (hw:1,0)\""));
    DeviceStore store(fixed_id());
    EXPECT_EQ(store.microphone(), QString::fromUtf8("USB-Mikrofon „Studio“ (hw:1,0)"));
    store.microphone({});
    EXPECT_EQ(DeviceStore(fixed_id()).microphone(), "");
    seed("{\"device_id\": \"" + kId.toUtf8() + "\", \"microphone\": 3}");
    EXPECT_EQ(DeviceStore(fixed_id()).microphone(), "") << "a wrong type reads as the default";
}

// "Über mich": kept readable by its owner only, never past its limit, and a file that can't
// serve (too long, not text) is refused with the reason while the kept text stays.
TEST_F(StoreTest, TheUsersBackgroundIsPrivateAndBounded) {
    UserContext about(home.zelvora());
    EXPECT_EQ(about.read(), QString());
    EXPECT_EQ(about.write(QStringLiteral("  Entwicklerin, Berlin.\n")), QString());
    EXPECT_EQ(about.read(), "Entwicklerin, Berlin.");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(about.path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(about.path(), home.zelvora() + "/context.md");

    const QString too_long(UserContext::kMaxChars + 1, QChar(u'x'));
    EXPECT_EQ(about.write(too_long), QString::fromUtf8("Der Text ist länger als 20.000 Zeichen."));
    EXPECT_EQ(about.read(), "Entwicklerin, Berlin.") << "a refused text changes nothing";

    QTemporaryDir files;
    const struct {
        const char *name;
        QByteArray bytes;
        QString text, error;
    } cases[] = {
        {"cv.md", "# Lebenslauf\n\n- Berlin\n", "# Lebenslauf\n\n- Berlin", {}},
        {"big.txt",
         QByteArray(UserContext::kMaxChars + 1, 'x'),
         {},
         QString::fromUtf8("big.txt ist länger als 20.000 Zeichen.")},
        {"huge.txt",
         QByteArray(UserContext::kMaxFileBytes + 1, 'x'),
         {},
         QString::fromUtf8("huge.txt ist länger als 20.000 Zeichen.")},
        {"umlauts.txt",
         QString(UserContext::kMaxChars, QChar(u'ä')).toUtf8(),
         QString(UserContext::kMaxChars, QChar(u'ä')),
         {}}, // two bytes a character
        {"photo.md",
         QByteArray("\x89PNG\r\n\x1a\n\0\0", 10),
         {},
         QStringLiteral("photo.md ist keine Textdatei (Markdown oder Text in UTF-8).")},
        {"latin1.txt",
         "Gr\xfc\xdf"
         "e",
         {},
         QStringLiteral("latin1.txt ist keine Textdatei (Markdown oder Text in UTF-8).")},
    };
    for (const auto &c : cases) {
        const QString path = files.path() + "/" + c.name;
        write_file(path, c.bytes);
        const UserContext::Loaded loaded = UserContext::load_file(path);
        EXPECT_EQ(loaded.text, c.text) << c.name;
        EXPECT_EQ(loaded.error, c.error) << c.name;
    }
    EXPECT_TRUE(UserContext::load_file(files.path() + "/missing.md")
                    .error.startsWith("missing.md kann nicht gelesen werden"));

    // A file made larger by hand is not sent, and the log says why once.
    write_file(about.path(), QByteArray(UserContext::kMaxChars + 1, 'x'));
    LogCapture log;
    EXPECT_EQ(about.read(), QString());
    EXPECT_EQ(about.read(), QString());
    EXPECT_EQ(log.lines().filter("it is longer than 20000 characters").size(), 1);

    EXPECT_EQ(about.write(QString()), QString());
    EXPECT_FALSE(QFile::exists(about.path())) << "an empty text removes the file";
}

// Where answers come from: the backend's address and the providers' keys are kept (readable by
// the owner only, like every setting), read back by the next start, and never logged.
TEST_F(StoreTest, ServiceSettingsAreKeptForTheOwnerAlone) {
    LogCapture log;
    DeviceStore store(fixed_id());
    store.backend_url(" https://backend.example ");
    for (const ServiceSetting &s : SERVICE_SETTINGS)
        store.service_setting(s.key, QStringLiteral("value-of-%1").arg(s.key));
    EXPECT_EQ(QFileInfo(config()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              0);
    DeviceStore again(fixed_id());
    EXPECT_EQ(again.backend_url(), "https://backend.example");
    for (const ServiceSetting &s : SERVICE_SETTINGS)
        EXPECT_EQ(again.service_setting(s.key), QStringLiteral("value-of-%1").arg(s.key));
    EXPECT_THROW(again.service_setting("device_id"), std::invalid_argument);
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains("value-of-")) << line.toStdString();
}
