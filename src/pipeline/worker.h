#pragma once
// Worker: runs recording sessions (permission, microphone test, token, speech-to-text,
// capture) and answer generation on background threads, and reports to the window only
// through its seven signals.

#include "clients/stt.h"
#include "core/constants.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace zelvora {

class BackendClient;
class DeviceStore;

// Where the worker's clients go; the program keeps the defaults, tests point them at a
// test service and shorten the waits.
struct WorkerOptions {
    QString base_url = BASE_URL;
    QString ca_bundle = CA_BUNDLE;
    SttOptions stt;
    std::function<QString()> permission; // empty: the platform's microphone permission probe
};

class Worker : public QObject {
    Q_OBJECT
public:
    // The background threads share ownership of the store and the backend client, so that a
    // thread still finishing at exit never touches a destroyed one.
    Worker(std::shared_ptr<DeviceStore> store, std::shared_ptr<BackendClient> backend,
           WorkerOptions options = WorkerOptions(), QObject *parent = nullptr);
    ~Worker() override;

    void start_recording(std::optional<int> device_index, bool transcription_mode = false);
    void stop_recording();
    void shutdown();
    void regenerate();
    void play_tts(const QString &answer);
    void stop_tts();

    bool is_recording() const;
    bool is_playing() const;

signals:
    void transcript_partial(const QString &text);
    void transcript_final(const QString &text);
    void answer_chunk(const QString &text);
    void answer_done();
    void transcription_copied(const QString &text);
    void status_changed(const QString &status);
    void error_occurred(const QString &message);

public:
    struct Core;

private:
    std::shared_ptr<Core> _core;
};

} // namespace zelvora
