#pragma once
// Speech output: TtsClient fetches one chunk's audio; TtsPlayer reads an answer aloud chunk
// by chunk on the default output device.

#include "clients/event.h"
#include "core/constants.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvora {

inline constexpr int TTS_CHANNELS = 1;

class TtsClient {
public:
    // A fresh token for speech; throws when none can be had.
    using TokenRefresh = std::function<QString()>;

    explicit TtsClient(QString base_url = BASE_URL, int timeout = 30,
                       QString ca_bundle = CA_BUNDLE);
    // Aborts every fetch of this client, now and later (the program is closing). Any thread.
    void cancel() { _cancelled = true; }
    // Raw 24 kHz mono s16le PCM of one chunk; throws ClientError on a transport failure or a
    // status from 400 to 599. `stop`, when given, aborts this fetch once true.
    QByteArray speak(const QString &text, const QString &language, const QString &device_id,
                     const QString &token, const std::atomic<bool> *stop = nullptr);

    // Where the player gets a fresh token when the service refuses its own (401, an expired
    // token); the refused chunk is then fetched once more. Set before the first playback.
    void set_token_refresh(TokenRefresh refresh);
    bool can_refresh_token() const { return static_cast<bool>(_refresh); }
    QString fresh_token() const { return _refresh(); }

private:
    TokenRefresh _refresh;
    std::atomic<bool> _cancelled{false};
    QString _base;
    int _timeout;
    QString _ca_bundle;
};

// 16-bit little-endian samples as floats (sample / 32768.0). Throws for an odd byte count.
std::vector<float> pcm16_to_float(const QByteArray &pcm);

// Owns its playback thread: the destructor stops the playback and joins it.
class TtsPlayer {
public:
    explicit TtsPlayer(std::shared_ptr<TtsClient> client);
    ~TtsPlayer();
    TtsPlayer(const TtsPlayer &) = delete;
    TtsPlayer &operator=(const TtsPlayer &) = delete;

    bool is_playing() const { return _playing; }

    // Strips, chunks, fetches and plays on the calling thread until the end or a stop.
    void play_answer(const QString &answer, const QString &language, const QString &device_id,
                     const QString &token);

    // The toggle's start: claims the player at once (so a second press in the same instant
    // finds it playing) and plays on the player's own thread. False when a playback already
    // runs. Call it from one thread (the GUI thread).
    bool start(const QString &answer, const QString &language, const QString &device_id,
               const QString &token);

    // Asks the playback to stop and silences what plays now (within its next 20 ms).
    // Any thread; never throws. A chunk's fetch under way is aborted (within about a second)
    // and nothing more plays.
    void stop();
    // Stops and waits for the playback thread to end.
    void join();
    // Called on the playback thread as each playback that start() began ends, once the player
    // is idle again. Set before the first start().
    void set_on_end(std::function<void()> on_end) { _on_end = std::move(on_end); }

private:
    void _run(const QString &answer, const QString &language, const QString &device_id,
              const QString &token);
    void _play_samples(const std::vector<float> &samples);

    std::shared_ptr<TtsClient> _client;
    std::function<void()> _on_end;
    Event _stop_event;
    // Set with _stop_event: aborts a fetch under way.
    std::atomic<bool> _fetch_stop{false};
    std::atomic<bool> _playing{false};
    std::thread _thread; // the latest playback; joined before the next one starts
};

} // namespace zelvora
