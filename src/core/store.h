#pragma once
// DeviceStore: the settings and the device identifier, kept in ~/.zelvora/config.json.
// Every accessor holds the lock for its whole operation; a write saves before it returns.

#include <QPair>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace zelvora {

// The providers' settings the user's own service starts with: the setting's key, and the
// environment variable it is given to the service as (where the service reads that
// provider's key) or, for the settings that are no secret, nothing.
struct ServiceSetting {
    const char *key;
    const char *env; // null: written into the service's configuration instead
};
inline constexpr ServiceSetting SERVICE_SETTINGS[] = {
    {"anthropic_api_key", "ANTHROPIC_API_KEY"},
    {"openai_api_key", "OPENAI_API_KEY"},
    {"openai_base_url", nullptr},
    {"openai_model", nullptr},
    {"deepgram_api_key", "DEEPGRAM_API_KEY"},
    {"elevenlabs_api_key", "ELEVENLABS_API_KEY"},
};

// The device identifier of this machine: derived from the machine's identifier when it can
// be read (the same value on every call), otherwise a new random version-4 UUID.
// `read_raw` reads the machine's identifier (normally read_machine_identifier); a failure
// is logged at debug level and counts as none.
QString _get_machine_id();
QString _get_machine_id(const std::function<QString()> &read_raw);

class DeviceStore {
public:
    DeviceStore();
    // machine_id computes this machine's device identifier (normally _get_machine_id).
    explicit DeviceStore(std::function<QString()> machine_id);

    QString device_id() const;

    QString answer_mode() const;
    void answer_mode(const QString &value);
    QString answer_length() const;
    void answer_length(const QString &value);
    QString language() const;
    void language(const QString &value);
    bool transcription_mode() const;
    void transcription_mode(bool value);
    int font_size() const;
    void font_size(int value); // clamped to 9..24
    QPair<int, int> window_position() const;
    void window_position(const QPair<int, int> &xy);
    QPair<int, int> window_size() const;
    void window_size(const QPair<int, int> &wh);
    // Beyond the design's keys.
    bool hide_from_capture() const; // keep the windows out of screen captures where possible
    void hide_from_capture(bool value);
    // The recording hotkey in Qt's portable text ("Ctrl+Shift+R"). A stored value that is no
    // accepted combination reads as the default, with one WARNING; a write stores as given.
    QString hotkey() const;
    void hotkey(const QString &value);
    // What a recording hears: a key of AUDIO_SOURCES ("microphone", "system", "both"); any
    // other stored value reads as "microphone".
    QString audio_source() const;
    void audio_source(const QString &value);
    // The screen's hotkey ("Ctrl+Shift+E"), read as the recording hotkey is.
    QString screen_hotkey() const;
    void screen_hotkey(const QString &value);
    // Whether the session file keeps the screen's whole text with a question (otherwise only
    // a marker of it).
    bool log_screen_text() const;
    void log_screen_text(bool value);
    // Whether a recording of the other side of a call ("system", "both") answers by itself
    // when their turn ends with a question or a request.
    bool auto_answer() const;
    void auto_answer(bool value);
    // The languages beyond the spoken one (`language`, what speech-to-text listens for), each
    // a key of LANGUAGES or empty; any other stored value reads as empty. The answer's
    // language (empty: as spoken); the language its key points follow it in (empty: none);
    // the language the other side of a call speaks (empty: as the user).
    QString answer_language() const;
    void answer_language(const QString &value);
    QString key_points_language() const;
    void key_points_language(const QString &value);
    QString other_language() const;
    void other_language(const QString &value);

    // The microphone chosen in the window, by the name the device list gives it; empty for
    // "Default Microphone".
    QString microphone() const;
    void microphone(const QString &value);

    // Where answers come from (store_service.cpp). The backend's address: empty for the
    // build's own (this machine's service, unless the build names a hosted one).
    QString backend_url() const;
    void backend_url(const QString &value);
    // A provider's setting for this user's own service, by a key of SERVICE_SETTINGS; keys
    // are kept in the file only (readable by its owner alone) and never logged.
    QString service_setting(const char *key) const;
    void service_setting(const char *key, const QString &value);

    // Where the local models are fetched from: a mirror with the default host's paths; empty
    // (the default) means that host.
    QString models_mirror() const;
    void models_mirror(const QString &value);

    const QString &path() const { return _path; }
    // Whether there was no settings file when the store was made: this user's first start.
    bool is_new() const { return _new_file; }

    // Where the user hears of a problem with the settings file (it was unreadable and reset,
    // it can't be read, it can't be written): each kind once, a problem that came before the
    // call at once. GUI thread, where every write happens.
    void on_problem(std::function<void(const QString &)> tell);

private:
    void _problem(int kind, const QString &text);
    QString _free_bad_name() const;
    void _load();
    void _save();
    bool _ensure_dir();
    QString _text_setting(const char *key) const;
    int _int_setting(const char *key) const;
    QString _language_setting(const char *key) const;
    QString _hotkey_setting(const char *key, const char *fallback, bool &warned) const;

    mutable std::mutex _lock;
    QString _dir;
    QString _path;
    nlohmann::ordered_json _data;
    bool _unreadable_file = false; // kept as config.json.bad before the first write
    bool _keep_file = false;       // the file exists but can't be read: never overwritten
    bool _new_file = false;        // no file at the start
    std::function<void(const QString &)> _tell;
    QStringList _untold;
    int _told = 0; // the kinds of problem said, as bits
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true); // for a telling still posted
    bool _warned_mode = false;
    mutable bool _warned_hotkey = false;
    mutable bool _warned_screen_hotkey = false;
    QString _dir_error;
};

} // namespace zelvora
