#pragma once
// ZelvoraApp: the frameless, always-on-top overlay window with its settings controls.

#include "core/session_logger.h"
#include "pipeline/worker.h"
#include "platform/capture_exclusion.h"
#include "platform/global_hotkey.h"
#include "shell/window_state.h"

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QSize>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTextBrowser;
class QTimer;
class QVBoxLayout;

namespace zelvora {

class AnswerView;
class AudioSourceButton;
class AudioDeviceList;
class BackendClient;
class CaptureGuard;
class DeviceListLoader;
class DeviceStore;
class FramelessBehaviour;
class HotkeyBinding;
class ModelSetupDialog;
class ScreenQuestion;
class TimingsLine;
class TranscriptView;
class WindowGeometry;

// Top-left corner of the first placement: 20 pixels from the right edge of the available
// area and centred vertically, rounded towards negative infinity. Only the area's size
// counts, not its offset.
QPoint initial_position(const QSize &available, const QSize &window);

class ZelvoraApp : public QMainWindow {
    Q_OBJECT
public:
    // devices: the audio device table for the microphone list; null means PortAudio's. It is
    // read on a thread of the window's own once the window has first been painted, and must
    // outlive the window.
    // worker_options: where the pipeline's clients go (the build's backend by default).
    // hotkey: the recording toggle's global hotkey; null means this platform's own.
    // capture: the screen-capture exclusion; null means this platform's own.
    // screen_hotkey: the screen's global hotkey; null means this platform's own.
    ZelvoraApp(std::shared_ptr<DeviceStore> store, std::shared_ptr<BackendClient> backend,
               AudioDeviceList *devices = nullptr, WorkerOptions worker_options = WorkerOptions(),
               std::unique_ptr<GlobalHotkey> hotkey = nullptr,
               std::shared_ptr<CaptureExclusion> capture = nullptr,
               std::unique_ptr<GlobalHotkey> screen_hotkey = nullptr);
    ~ZelvoraApp() override;

    // The state of this user's own service (shell/local_service.h): `status` goes on the
    // status line unless a recording speaks there, `message` (when given) into the answer
    // pane, where it stays until the next press.
    void show_service_state(const QString &status, const QString &message);

    // The guide beside the window, leaving it free to use: for a user's first start.
    void show_first_guide();

signals:
    // Once, after the window's first paint: what may wait for it starts then.
    void first_painted();
    // A local model was fetched and checked: this user's own service reads its engines again.
    void models_changed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class ZelvoraAppProbe; // tests look at the widgets

    // _init_ui builds the rows top to bottom, one function each.
    void _init_ui();
    QHBoxLayout *_build_title_row();
    QComboBox *_build_device_row();
    QHBoxLayout *_build_settings_row();
    QHBoxLayout *_build_button_row();
    void _build_transcript_section(QVBoxLayout *layout);
    void _build_answer_section(QVBoxLayout *layout);
    QHBoxLayout *_build_action_row();
    QHBoxLayout *_build_footer();
    void _populate_devices();
    void _after_first_paint();
    void _add_devices(const std::vector<std::pair<QString, int>> &inputs, const QString &failure);
    void _restore_position();

    void _on_mode_changed(int index);
    void _on_length_changed(int index);
    void _on_lang_changed(int index);
    void _on_transcription_toggled(bool checked);
    void _update_transcription_btn_style();
    void _font_size_down();
    void _font_size_up();
    void _apply_font_size();
    void _toggle_maximize();
    void _open_guide();
    void _open_settings();
    // The local models' setup: at the first start while nothing is set up, and from
    // "Einstellungen".
    void _offer_first_setup();
    void _open_models(QWidget *parent);
    void _on_models_changed();
    QString _missing_engines() const;
    void _init_capture_exclusion(std::shared_ptr<CaptureExclusion> capture);

    void _init_worker(WorkerOptions options);
    void _init_pulse_timer();
    void _toggle_recording();
    void _start();
    void _stop();
    // Shows what follows from _facts: the buttons that can be used and the looks that apply.
    // Every change of a fact ends here.
    void _render();
    void _pulse_tick();
    void _on_transcript_partial(const QString &text);
    void _on_transcript_final(const QString &text);
    void _on_answer_chunk(const QString &text);
    void _on_answer_done();
    void _on_answer_ended(const QString &question, const QString &answer, const QString &failure);
    void _on_status_changed(const QString &status);
    void _on_error(const QString &message);
    void _on_warning(const QString &message);
    void _on_transcription_copied(const QString &question);
    void _copy_answer();
    void _regenerate();
    void _toggle_tts();
    void _on_playing_changed(bool playing);

    // The screen's text for the question (shell/screen_question.h), from its button and hotkey.
    void _read_screen();
    void _on_screen_reading(bool reading);
    void _on_screen_asking(bool attached);
    void _on_screen_failed(const QString &message, bool recording);
    void _show_transcript(const QString &text);
    void _new_conversation();

    // State, in the order it is set.
    std::shared_ptr<DeviceStore> _store_owner;
    DeviceStore &_store;
    std::shared_ptr<BackendClient> _backend;
    // Recording, the answer's phase, the screen and the read-aloud: what the buttons and looks
    // follow from (_render). `_facts.recording` is the window's recording flag.
    WindowFacts _facts;
    std::optional<WindowLook> _shown; // the look on the widgets, once _init_ui rendered one
    QString _last_answer;
    quint64 _status_serial = 0; // counts what the status line said: an old timer keeps off
    // The failure in the answer pane is a warning of a recording that went on (a call's
    // answer that failed): the next answer of the call is about later words and clears it.
    // An error stays under the answer that follows it: that answer is the question it ended.
    bool _warning_shown = false;
    bool _pulse_on = false;
    SessionLogger _session_logger;
    FramelessBehaviour *_frameless = nullptr; // drag, corner resize, maximise; owned by the window
    WindowGeometry *_geometry = nullptr;      // restored and saved across runs; owned by the window
    // The web link gives way where the footer has no room for it beside the buttons.
    void _fit_footer();
    QHBoxLayout *_footer = nullptr;
    QLabel *_footer_link = nullptr;

    // Widgets, owned by the window.
    QLabel *_status_label = nullptr;
    QComboBox *_device_combo = nullptr;
    QComboBox *_mode_combo = nullptr;
    QComboBox *_length_combo = nullptr;
    QComboBox *_lang_combo = nullptr;
    QPushButton *_mic_btn = nullptr;
    QPushButton *_transcription_btn = nullptr;
    AudioSourceButton *_audio_source_btn = nullptr; // what a recording hears; cycles on click
    QPushButton *_screen_btn = nullptr;             // reads the screen for the question
    TranscriptView *_transcript_view = nullptr;     // scrolls itself to the newest words
    TimingsLine *_timings_line = nullptr;           // the last answer's timings, dim
    QTextBrowser *_answer_browser = nullptr;
    AnswerView *_answer_view = nullptr; // what the answer pane shows, at the display's pace
    QPushButton *_copy_btn = nullptr;
    QPushButton *_regen_btn = nullptr;
    QPushButton *_tts_btn = nullptr;

    std::unique_ptr<Worker> _worker;
    QTimer *_pulse_timer = nullptr;
    std::unique_ptr<HotkeyBinding> _hotkey;        // starts and stops a recording
    std::unique_ptr<HotkeyBinding> _screen_hotkey; // reads the screen
    CaptureGuard *_capture_guard = nullptr;        // owned by the window
    ScreenQuestion *_screen_question = nullptr;    // owned by the window
    QString _transcript_text; // the transcript on show, without the screen's note
    // The backend is the build's own on this machine: its engines are the files in the models
    // folder, and a press says what is missing there rather than failing.
    bool _own_local_service = false;
    // The setup offered at the first start, while it is open; owned by the window.
    QPointer<ModelSetupDialog> _first_setup;

    // The icon and the microphone list beyond "Default Microphone" come after the first paint.
    bool _devices_requested = false;
    // Reads the list and prepares the first capture; its threads end before the window goes.
    std::unique_ptr<DeviceListLoader> _device_loader;
};

} // namespace zelvora
