// Any bytes as config.json: the store starts, reads defaults for what it can't use,
// and whatever it writes back is an object of every key, each once.

#include "core/store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace zelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static QTemporaryDir home;
    static const bool once = [] {
        qputenv("HOME", home.path().toUtf8());
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return QDir().mkpath(home.path() + QStringLiteral("/.zelvora"));
    }();
    (void)once;
    const QString path = home.path() + QStringLiteral("/.zelvora/config.json");
    // How many keys a first start writes: every file the store writes back has each of them.
    static const std::size_t keys = [&path] {
        QFile::remove(path);
        DeviceStore fresh([] { return QStringLiteral("d582447d-7eca-884a-1c62-4a323f80d5fe"); });
        fresh.font_size(fresh.font_size());
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            std::abort();
        const QByteArray bytes = f.readAll();
        const auto parsed =
            nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (!parsed.is_object() || parsed.size() < 16)
            std::abort();
        return parsed.size();
    }();
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    }
    DeviceStore store([] { return QStringLiteral("d582447d-7eca-884a-1c62-4a323f80d5fe"); });
    const int font = store.font_size();
    (void)font;
    store.window_position(store.window_position());
    store.answer_mode(store.answer_mode());
    store.hotkey(store.hotkey()); // what is read back is always an accepted combination
    store.hide_from_capture(store.hide_from_capture());
    store.audio_source(store.audio_source()); // always one of the three sources
    store.screen_hotkey(store.screen_hotkey());
    store.log_screen_text(store.log_screen_text());
    store.auto_answer(store.auto_answer());
    store.answer_language(store.answer_language()); // always empty or a known code
    store.key_points_language(store.key_points_language());
    store.other_language(store.other_language());
    store.models_mirror(store.models_mirror());
    store.microphone(store.microphone());

    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        std::abort();
    const QByteArray bytes = f.readAll();
    const auto parsed = nlohmann::ordered_json::parse(
        bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!parsed.is_object() || parsed.size() != keys)
        std::abort();
    return 0;
}
