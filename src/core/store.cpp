#include "core/store.h"

#include "core/atomic_write.h"
#include "core/constants.h"
#include "core/logging.h"
#include "platform/global_hotkey.h"
#include "platform/machine_id.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zelvora {

using nlohmann::ordered_json;

namespace {

const ordered_json &defaults() {
    static const ordered_json d = {
        {"device_id", ""},
        {"transcription_mode", false},
        {"answer_mode", "interview"},
        {"answer_length", "medium"},
        {"language", "de"},
        {"font_size", 13},
        {"window_x", -1},
        {"window_y", -1},
        {"window_w", -1},
        {"window_h", -1},
        // Keys beyond the design's come after its ten, in the order they were added; a file
        // written before them reads their defaults.
        {"hide_from_capture", true},
        {"hotkey", kDefaultHotkeyText},
        {"audio_source", "microphone"},
        {"screen_hotkey", kDefaultScreenHotkeyText},
        {"log_screen_text", false},
        {"auto_answer", false},
        // Where answers come from (store_service.cpp): the backend's address and the
        // providers' settings that this user's own service starts with.
        {"backend_url", ""},
        {"anthropic_api_key", ""},
        {"openai_api_key", ""},
        {"openai_base_url", ""},
        {"openai_model", ""},
        {"deepgram_api_key", ""},
        {"elevenlabs_api_key", ""},
        {"answer_language", ""},
        {"key_points_language", ""},
        {"other_language", ""},
        {"models_mirror", ""},
        // The chosen microphone by its name (PortAudio's positions change as devices come
        // and go); empty for "Default Microphone".
        {"microphone", ""},
    };
    return d;
}

// Uses the first 32 of the digest's 64 hex digits, grouped 8-4-4-4-12 like a UUID. Changing the
// prefix or the cuts would give the same machine a different identifier.
QString derive_device_id(const QString &raw) {
    const QByteArray hex =
        QCryptographicHash::hash(QByteArray("zelvora:") + raw.toUtf8(), QCryptographicHash::Sha256)
            .toHex();
    const QString h = QString::fromLatin1(hex);
    return h.mid(0, 8) + u'-' + h.mid(8, 4) + u'-' + h.mid(12, 4) + u'-' + h.mid(16, 4) + u'-' +
           h.mid(20, 12);
}

// The layout of config.json: two-blank indent, members in table order, non-ASCII as is,
// no line break at the end; CR LF line breaks where the platform uses them.
QByteArray serialise(const ordered_json &data) {
    // The replace handler writes U+FFFD for bytes that aren't valid UTF-8; the strict default
    // would throw and the save would fail.
    std::string text = data.dump(2, ' ', false, ordered_json::error_handler_t::replace);
#ifdef Q_OS_WIN
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    text.swap(crlf);
#endif
    return QByteArray::fromStdString(text);
}

// The parser holds 13 from the file as unsigned and -1 as signed, while the defaults, written as
// int, are signed, so both kinds must pass. A number outside int's range, such as 3000000000, is
// refused before get<int>() could cut it, and so is 13.5.
bool is_int(const ordered_json &v) {
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<long long>() >= std::numeric_limits<int>::min() &&
               v.get<long long>() <= std::numeric_limits<int>::max();
    return v.is_number_unsigned() &&
           v.get<unsigned long long>() <=
               static_cast<unsigned long long>(std::numeric_limits<int>::max());
}

} // namespace

QString _get_machine_id() {
    return _get_machine_id(read_machine_identifier);
}

QString _get_machine_id(const std::function<QString()> &read_raw) {
    QString raw;
    try {
        raw = read_raw();
    } catch (const std::exception &e) {
        qCDebug(lcStore).noquote()
            << QStringLiteral("Machine ID detection failed: %1").arg(QString::fromUtf8(e.what()));
        raw.clear();
    }
    if (!raw.isEmpty())
        return derive_device_id(raw);
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

DeviceStore::DeviceStore()
    : DeviceStore([] { return _get_machine_id(); }) {}

DeviceStore::DeviceStore(std::function<QString()> machine_id) {
    _dir = zelvora_dir();
    _path = _dir + QStringLiteral("/config.json");
    _ensure_dir();
    // _load() walks the keys of _data, so the defaults must be in place before it runs.
    _data = defaults();
    _load();

    const QString computed = machine_id();
    // A device_id that isn't a string counts as absent. When the stored and the computed
    // identifier agree, neither branch below runs and the start writes nothing.
    const ordered_json &stored_json = _data["device_id"];
    const QString stored = stored_json.is_string()
                               ? QString::fromStdString(stored_json.get<std::string>())
                               : QString();
    if (stored.isEmpty()) {
        _data["device_id"] = computed.toStdString();
        qCInfo(lcStore).noquote() << QStringLiteral("New device ID: %1...").arg(computed.left(12));
        _save();
    } else if (stored != computed) {
        qCInfo(lcStore).noquote() << QStringLiteral("Migrating device ID: %1... → %2...")
                                         .arg(stored.left(12), computed.left(12));
        _data["device_id"] = computed.toStdString();
        _save();
    }
}

void DeviceStore::_load() {
    QFile file(_path);
    if (!file.exists()) {
        _new_file = true;
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcStore).noquote()
            << QStringLiteral("Could not read settings, using defaults: %1")
                   .arg(file.errorString());
        // Whatever the file holds is the user's: it is never overwritten by the defaults.
        _keep_file = true;
        _problem(1, QStringLiteral("Die Einstellungen können nicht gelesen werden (%1): "
                                   "Änderungen werden nicht gespeichert, damit %2 erhalten bleibt.")
                        .arg(file.errorString(), _path));
        return;
    }
    QByteArray bytes = file.readAll();
    ordered_json parsed;
    try {
        // An editor may have put a byte-order mark in front; the file is UTF-8 either way.
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        parsed = ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (!parsed.is_object())
            throw std::runtime_error("top level is not an object");
    } catch (const std::exception &e) {
        qCWarning(lcStore).noquote() << QStringLiteral("Ignoring invalid settings file: %1")
                                            .arg(QString::fromUtf8(e.what()));
        _unreadable_file = true;
        return;
    }
    for (auto &[key, value] : _data.items()) {
        auto it = parsed.find(key);
        if (it != parsed.end())
            value = *it;
    }
}

// The folder holds every question and answer: only its owner may read it. A folder made by
// an older version keeps its mode, with a warning.
bool DeviceStore::_ensure_dir() {
    // Runs at the start and again at each save. A failure becomes false with its text in
    // _dir_error, so the constructor can go on while _save() reports the reason.
    try {
        if (ensure_private_dir(_dir) && !_warned_mode) {
            _warned_mode = true;
            qCWarning(lcStore).noquote()
                << QStringLiteral("%1 is readable by other users; chmod 700 it to keep your "
                                  "transcripts private")
                       .arg(_dir);
        }
        return true;
    } catch (const std::exception &e) {
        _dir_error = QString::fromUtf8(e.what());
        return false;
    }
}

// A failed write doesn't reach the setter as an exception: _data keeps the new value, which goes
// out with the next save that works. The order counts: the folder first, then the refusal to touch
// a file that couldn't be opened, then moving a broken file aside, and the write last.
void DeviceStore::_save() {
    try {
        if (!_ensure_dir())
            throw std::runtime_error(_dir_error.toStdString()); // the folder's own reason
        if (_keep_file)
            return; // said at the start
        if (_unreadable_file) {
            // The user's settings may be mended by hand: the file is kept, not overwritten,
            // beside the copies kept before.
            _unreadable_file = false;
            // QFile::rename() doesn't replace an existing file, so the name must be free. The flag
            // is cleared above so that the file written next isn't itself moved aside by a later
            // save.
            const QString kept = _free_bad_name();
            if (QFile::rename(_path, kept)) {
                qCWarning(lcStore).noquote()
                    << QStringLiteral("Kept the unreadable settings file as %1").arg(kept);
                _problem(2, QStringLiteral("Die Einstellungen waren unlesbar und wurden "
                                           "zurückgesetzt; die alte Datei liegt unter %1.")
                                .arg(kept));
            }
        }
        write_atomically(_path, serialise(_data));
    } catch (const std::exception &e) {
        qCWarning(lcStore).noquote()
            << QStringLiteral("Could not save settings: %1").arg(QString::fromUtf8(e.what()));
        _problem(4, QStringLiteral("Die Einstellungen können nicht gespeichert werden: %1")
                        .arg(QString::fromUtf8(e.what())));
    }
}

// config.json.bad, else .bad.2 to .bad.10; when all are taken, the oldest of them.
QString DeviceStore::_free_bad_name() const {
    constexpr int kKept = 10;
    QString oldest;
    QDateTime oldest_time;
    for (int n = 1; n <= kKept; ++n) {
        QString name = _path + (n == 1 ? QStringLiteral(".bad") : QStringLiteral(".bad.%1").arg(n));
        const QFileInfo info(name);
        if (!info.exists())
            return name;
        if (oldest.isEmpty() || info.lastModified() < oldest_time) {
            oldest = name;
            oldest_time = info.lastModified();
        }
    }
    QFile::remove(oldest);
    return oldest;
}

// The list is taken under the lock, but the callback runs after its release and so may use the
// accessors. An empty function stops the telling; texts then wait in _untold until a real one is
// set.
void DeviceStore::on_problem(std::function<void(const QString &)> tell) {
    QStringList untold;
    {
        std::lock_guard lock(_lock);
        _tell = std::move(tell);
        if (_tell)
            untold = std::exchange(_untold, {});
    }
    for (const QString &text : untold)
        _tell(text);
}

// Under the lock (writes save under it): the telling is posted to the GUI thread, where it
// runs after the write has let go; a store gone by then tells nothing.
void DeviceStore::_problem(int kind, const QString &text) {
    // Kinds are single bits (1, 2, 4): after 1 and 4 _told is 5, so another 4 is dropped while a 2
    // still gets through. The text joins _untold even without a callback, which is how problems
    // from the constructor wait for on_problem().
    if (_told & kind)
        return;
    _told |= kind;
    _untold << text;
    if (!_tell || !QCoreApplication::instance())
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive = std::weak_ptr<bool>(_alive)] {
            // The order of the tests matters: once the store is destroyed alive has expired, and
            // reading _tell through this would touch freed memory.
            if (alive.expired() || !_tell)
                return;
            QStringList untold;
            {
                // If two problems were posted, the first call takes both texts and the second
                // finds the list empty, so neither is told twice.
                std::lock_guard lock(_lock);
                untold = std::exchange(_untold, {});
            }
            for (const QString &t : untold)
                _tell(t);
        },
        Qt::QueuedConnection);
}

// Readers get the value as held when it has the expected type (and, for the three
// option keys, is a key of its table); anything else reads as the key's default.
QString DeviceStore::_text_setting(const char *key) const {
    // The key is there because _data began as a copy of the defaults and no key is removed.
    const ordered_json &v = _data.at(key);
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return QString::fromStdString(defaults().at(key).get<std::string>());
}

int DeviceStore::_int_setting(const char *key) const {
    const ordered_json &v = _data.at(key);
    return is_int(v) ? v.get<int>() : defaults().at(key).get<int>();
}

namespace {
template <std::size_t N>
QString checked_option(const QString &value, const std::array<Option, N> &table, const char *key) {
    // The option setters store what they are given, so a text outside the table is caught here, on
    // reading.
    if (option_index(table, value) >= 0)
        return value;
    return QString::fromStdString(defaults().at(key).get<std::string>());
}
} // namespace

QString DeviceStore::device_id() const {
    std::lock_guard lock(_lock);
    return _text_setting("device_id");
}

QString DeviceStore::answer_mode() const {
    std::lock_guard lock(_lock);
    return checked_option(_text_setting("answer_mode"), ANSWER_MODES, "answer_mode");
}

void DeviceStore::answer_mode(const QString &value) {
    std::lock_guard lock(_lock);
    _data["answer_mode"] = value.toStdString();
    _save();
}

QString DeviceStore::answer_length() const {
    std::lock_guard lock(_lock);
    return checked_option(_text_setting("answer_length"), ANSWER_LENGTHS, "answer_length");
}

void DeviceStore::answer_length(const QString &value) {
    std::lock_guard lock(_lock);
    _data["answer_length"] = value.toStdString();
    _save();
}

QString DeviceStore::language() const {
    std::lock_guard lock(_lock);
    return checked_option(_text_setting("language"), LANGUAGES, "language");
}

void DeviceStore::language(const QString &value) {
    std::lock_guard lock(_lock);
    _data["language"] = value.toStdString();
    _save();
}

bool DeviceStore::transcription_mode() const {
    std::lock_guard lock(_lock);
    const ordered_json &v = _data.at("transcription_mode");
    return v.is_boolean() ? v.get<bool>() : false;
}

void DeviceStore::transcription_mode(bool value) {
    std::lock_guard lock(_lock);
    _data["transcription_mode"] = value;
    _save();
}

int DeviceStore::font_size() const {
    std::lock_guard lock(_lock);
    return _int_setting("font_size");
}

void DeviceStore::font_size(int value) {
    std::lock_guard lock(_lock);
    // 30 is stored as 24 and 5 as 9.
    _data["font_size"] = std::max(9, std::min(24, value));
    _save();
}

QPair<int, int> DeviceStore::window_position() const {
    std::lock_guard lock(_lock);
    return {_int_setting("window_x"), _int_setting("window_y")};
}

void DeviceStore::window_position(const QPair<int, int> &xy) {
    std::lock_guard lock(_lock);
    // Both halves change under one lock and go out in one save, so a reader can't get a new x with
    // an old y.
    _data["window_x"] = xy.first;
    _data["window_y"] = xy.second;
    _save();
}

QPair<int, int> DeviceStore::window_size() const {
    std::lock_guard lock(_lock);
    return {_int_setting("window_w"), _int_setting("window_h")};
}

void DeviceStore::window_size(const QPair<int, int> &wh) {
    std::lock_guard lock(_lock);
    _data["window_w"] = wh.first;
    _data["window_h"] = wh.second;
    _save();
}

bool DeviceStore::hide_from_capture() const {
    std::lock_guard lock(_lock);
    const ordered_json &v = _data.at("hide_from_capture");
    return v.is_boolean() ? v.get<bool>() : true;
}

void DeviceStore::hide_from_capture(bool value) {
    std::lock_guard lock(_lock);
    _data["hide_from_capture"] = value;
    _save();
}

QString DeviceStore::_hotkey_setting(const char *key, const char *fallback, bool &warned) const {
    const QString text = _text_setting(key);
    try {
        // The text is parsed and written anew, so the result may be spelled differently from what
        // the file holds. A text that can't be parsed ends in the catch below.
        return QString::fromStdString(portable_text(parse_hotkey(text.toStdString())));
    } catch (const std::exception &e) {
        if (!warned) {
            warned = true;
            qCWarning(lcStore).noquote()
                << QStringLiteral("Ignoring the %1 setting \"%2\" (%3); using %4")
                       .arg(QString::fromLatin1(key), text, QString::fromUtf8(e.what()),
                            QString::fromLatin1(fallback));
        }
        return QString::fromLatin1(fallback);
    }
}

QString DeviceStore::hotkey() const {
    std::lock_guard lock(_lock);
    return _hotkey_setting("hotkey", kDefaultHotkeyText, _warned_hotkey);
}

QString DeviceStore::screen_hotkey() const {
    std::lock_guard lock(_lock);
    return _hotkey_setting("screen_hotkey", kDefaultScreenHotkeyText, _warned_screen_hotkey);
}

void DeviceStore::screen_hotkey(const QString &value) {
    std::lock_guard lock(_lock);
    _data["screen_hotkey"] = value.toStdString();
    _warned_screen_hotkey = false;
    _save();
}

bool DeviceStore::log_screen_text() const {
    std::lock_guard lock(_lock);
    const ordered_json &v = _data.at("log_screen_text");
    return v.is_boolean() && v.get<bool>();
}

void DeviceStore::log_screen_text(bool value) {
    std::lock_guard lock(_lock);
    _data["log_screen_text"] = value;
    _save();
}

bool DeviceStore::auto_answer() const {
    std::lock_guard lock(_lock);
    const ordered_json &v = _data.at("auto_answer");
    return v.is_boolean() && v.get<bool>();
}

void DeviceStore::auto_answer(bool value) {
    std::lock_guard lock(_lock);
    _data["auto_answer"] = value;
    _save();
}

QString DeviceStore::models_mirror() const {
    std::lock_guard lock(_lock);
    return _text_setting("models_mirror");
}

void DeviceStore::models_mirror(const QString &value) {
    std::lock_guard lock(_lock);
    _data["models_mirror"] = value.toStdString();
    _save();
}

QString DeviceStore::audio_source() const {
    std::lock_guard lock(_lock);
    return checked_option(_text_setting("audio_source"), AUDIO_SOURCES, "audio_source");
}

void DeviceStore::audio_source(const QString &value) {
    std::lock_guard lock(_lock);
    _data["audio_source"] = value.toStdString();
    _save();
}

// Empty, or a code of LANGUAGES; any other stored value reads as empty (the setting's
// "as ..." default), so an answer never goes out in a language no engine knows.
QString DeviceStore::_language_setting(const char *key) const {
    const QString value = _text_setting(key);
    return option_index(LANGUAGES, value) >= 0 ? value : QString();
}

QString DeviceStore::answer_language() const {
    std::lock_guard lock(_lock);
    return _language_setting("answer_language");
}

void DeviceStore::answer_language(const QString &value) {
    std::lock_guard lock(_lock);
    _data["answer_language"] = value.toStdString();
    _save();
}

QString DeviceStore::key_points_language() const {
    std::lock_guard lock(_lock);
    return _language_setting("key_points_language");
}

void DeviceStore::key_points_language(const QString &value) {
    std::lock_guard lock(_lock);
    _data["key_points_language"] = value.toStdString();
    _save();
}

QString DeviceStore::other_language() const {
    std::lock_guard lock(_lock);
    return _language_setting("other_language");
}

void DeviceStore::other_language(const QString &value) {
    std::lock_guard lock(_lock);
    _data["other_language"] = value.toStdString();
    _save();
}

QString DeviceStore::microphone() const {
    std::lock_guard lock(_lock);
    return _text_setting("microphone");
}

void DeviceStore::microphone(const QString &value) {
    std::lock_guard lock(_lock);
    _data["microphone"] = value.toStdString();
    _save();
}

void DeviceStore::hotkey(const QString &value) {
    std::lock_guard lock(_lock);
    _data["hotkey"] = value.toStdString();
    // The flag raised for the last value is cleared, so a new one that can't be parsed gets its
    // own warning.
    _warned_hotkey = false;
    _save();
}

} // namespace zelvora
