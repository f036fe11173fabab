#include "shell/app.h"

#include "core/audio.h"
#include "core/constants.h"
#include "core/logging.h"
#include "core/markdown.h"
#include "core/resources.h"
#include "core/store.h"
#include "platform/hotkey.h"
#include "shell/dialogs.h"
#include "shell/styles.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QStyle>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace zelvora {

namespace {

const QString kAnswerDocumentStyle = QStringLiteral(
    "body { margin: 0; padding: 0; }"
    "p { margin: 0 0 2px 0; padding: 0; }"
    "ul, ol { margin: 0 0 2px 0; padding-left: 16px; }"
    "li { margin: 0 0 1px 0; padding: 0; }"
    "pre { margin: 2px 0; }");

const QString kTranscriptionOnStyle = QStringLiteral(
    "QPushButton#transcription_toggle { background-color: rgba(10, 132, 255, 200); color: white; "
    "border: 1px solid rgba(10, 132, 255, 255); border-radius: 16px; font-weight: bold; "
    "font-size: 13px; font-family: monospace; }");
const QString kTranscriptionOffStyle = QStringLiteral(
    "QPushButton#transcription_toggle { background-color: rgba(255, 255, 255, 15); "
    "color: rgba(255, 255, 255, 120); border: 1px solid rgba(255, 255, 255, 30); "
    "border-radius: 16px; font-weight: bold; font-size: 13px; font-family: monospace; }");

int floor_div2(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

template <std::size_t N>
QComboBox *option_combo(const std::array<Option, N> &table, const QString &stored) {
    auto *combo = new QComboBox;
    combo->setObjectName(QStringLiteral("settings"));
    for (const Option &o : table)
        combo->addItem(QString::fromUtf8(o.label), QString::fromUtf8(o.key));
    // The store hands back a table key; anything else would have read as the default.
    combo->setCurrentIndex(std::max(0, option_index(table, stored)));
    return combo;
}

QPushButton *hand_button(const QString &text, const QString &object_name) {
    auto *b = new QPushButton(text);
    b->setObjectName(object_name);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QLabel *section_label(const QString &text) {
    auto *l = new QLabel(text);
    l->setObjectName(QStringLiteral("section"));
    return l;
}

} // namespace

QPoint initial_position(const QSize &available, const QSize &window) {
    return {available.width() - window.width() - 20,
            floor_div2(available.height() - window.height())};
}

ZelvoraApp::ZelvoraApp(std::shared_ptr<DeviceStore> store, std::shared_ptr<BackendClient> backend,
                       AudioDeviceList *devices, WorkerOptions worker_options,
                       std::shared_ptr<HotkeyPlatform> hotkeys)
    : _store_owner(std::move(store))
    , _store(*_store_owner)
    , _backend(std::move(backend))
    , _hotkey_platform(hotkeys ? std::move(hotkeys) : make_hotkey_platform()) {
    PortAudioDeviceList portaudio_devices;
    _init_ui(devices ? *devices : portaudio_devices);
    _init_worker(std::move(worker_options));
    _init_hotkey();
    _init_pulse_timer();
    _restore_position();
}

// The worker shuts itself down as it goes; the hotkey's thread calls into this window, so it
// stops first.
ZelvoraApp::~ZelvoraApp() { _stop_hotkey(); }

namespace {
// AppKit's values for the macOS monitor.
constexpr unsigned long NSKeyDownMask = 1024;
constexpr unsigned long NSCommandKeyMask = 1048576;
constexpr unsigned long NSShiftKeyMask = 131072;
constexpr int R_KEYCODE = 15;
} // namespace

void ZelvoraApp::_init_hotkey() {
    _hotkey_monitor = nullptr;
    if (_hotkey_platform->is_macos())
        _init_hotkey_macos();
    else
        _init_hotkey_listener();
}

void ZelvoraApp::_init_hotkey_macos() {
    try {
        static_assert(NSKeyDownMask == 1u << 10);
        _hotkey_monitor = _hotkey_platform->add_key_down_monitor(
            [this](unsigned long flags, int key_code) {
                if ((flags & NSCommandKeyMask) && (flags & NSShiftKeyMask) && key_code == R_KEYCODE)
                    QTimer::singleShot(0, this, &ZelvoraApp::_toggle_recording);
            });
        qCInfo(lcApp).noquote() << QStringLiteral("Hotkey registered: Cmd+Shift+R (NSEvent)");
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote()
            << QStringLiteral("Could not register macOS hotkey: %1").arg(QString::fromUtf8(e.what()));
        _init_hotkey_listener();
    }
}

void ZelvoraApp::_init_hotkey_listener() {
    try {
        const std::string hotkey_str = "<ctrl>+<shift>+r";
        _hotkey_listener =
            _hotkey_platform->make_listener(hotkey_str, [this] { _hotkey_triggered(); });
        _hotkey_listener->start();
        qCInfo(lcApp).noquote()
            << QStringLiteral("Hotkey registered: %1").arg(QString::fromStdString(hotkey_str));
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote()
            << QStringLiteral("Could not register hotkey: %1").arg(QString::fromUtf8(e.what()));
    }
}

// On the listener's thread: only hands the toggle to the GUI thread.
void ZelvoraApp::_hotkey_triggered() { QTimer::singleShot(0, this, &ZelvoraApp::_toggle_recording); }

void ZelvoraApp::_stop_hotkey() {
    try {
        if (_hotkey_monitor) {
            _hotkey_platform->remove_monitor(_hotkey_monitor);
            _hotkey_monitor = nullptr;
        } else if (_hotkey_listener) {
            _hotkey_listener->stop();
        }
    } catch (...) {
    }
}

void ZelvoraApp::_init_ui(AudioDeviceList &devices) {
    setWindowTitle(QStringLiteral("zelvora"));
    setMinimumSize(320, 480);
    resize(340, 600);
    const QString icon = resource_path(QStringLiteral("icon.png"));
    if (QFileInfo::exists(icon))
        setWindowIcon(QIcon(icon));
    setStyleSheet(STYLESHEET);
    setMouseTracking(true);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);

    auto *central = new QWidget;
    central->setObjectName(QStringLiteral("central"));
    setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);

    // Title row: the three round window buttons, the title and the status.
    auto *title_row = new QHBoxLayout;
    title_row->setSpacing(6);
    QPushButton *close_btn = hand_button({}, QStringLiteral("winbtn_close"));
    QPushButton *min_btn = hand_button({}, QStringLiteral("winbtn_min"));
    QPushButton *max_btn = hand_button({}, QStringLiteral("winbtn_max"));
    for (QPushButton *b : {close_btn, min_btn, max_btn}) {
        b->setFixedSize(14, 14);
        title_row->addWidget(b);
    }
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
    connect(min_btn, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(max_btn, &QPushButton::clicked, this, &ZelvoraApp::_toggle_maximize);
    title_row->addSpacing(6);
    auto *title = new QLabel(QStringLiteral("zelvora"));
    title->setObjectName(QStringLiteral("title"));
    title_row->addWidget(title);
    title_row->addStretch();
    _status_label = new QLabel(QStringLiteral("Ready"));
    _status_label->setObjectName(QStringLiteral("status"));
    title_row->addWidget(_status_label);
    layout->addLayout(title_row);

    _device_combo = new QComboBox;
    _populate_devices(devices);
    layout->addWidget(_device_combo);

    // Settings row: filled and selected before the handlers are connected, so that
    // setting them up writes nothing.
    auto *settings_row = new QHBoxLayout;
    settings_row->setSpacing(4);
    _mode_combo = option_combo(ANSWER_MODES, _store.answer_mode());
    _length_combo = option_combo(ANSWER_LENGTHS, _store.answer_length());
    _lang_combo = option_combo(LANGUAGES, _store.language());
    connect(_mode_combo, &QComboBox::currentIndexChanged, this, &ZelvoraApp::_on_mode_changed);
    connect(_length_combo, &QComboBox::currentIndexChanged, this,
            &ZelvoraApp::_on_length_changed);
    connect(_lang_combo, &QComboBox::currentIndexChanged, this, &ZelvoraApp::_on_lang_changed);
    for (QComboBox *c : {_mode_combo, _length_combo, _lang_combo})
        settings_row->addWidget(c);
    layout->addLayout(settings_row);

    auto *button_row = new QHBoxLayout;
    button_row->addStretch();
    _mic_btn = hand_button(QString::fromUtf8("🎤"), QStringLiteral("mic"));
    _mic_btn->setProperty("recording", false);
    connect(_mic_btn, &QPushButton::clicked, this, &ZelvoraApp::_toggle_recording);
    button_row->addWidget(_mic_btn);
    _transcription_btn = hand_button(QStringLiteral("T"), QStringLiteral("transcription_toggle"));
    _transcription_btn->setCheckable(true);
    _transcription_btn->setToolTip(QStringLiteral("Transkriptions-Modus (nur Clipboard)"));
    _transcription_btn->setFixedSize(32, 32);
    _transcription_btn->setChecked(_store.transcription_mode());
    connect(_transcription_btn, &QPushButton::toggled, this,
            &ZelvoraApp::_on_transcription_toggled);
    _update_transcription_btn_style();
    button_row->addWidget(_transcription_btn);
    button_row->addStretch();
    layout->addLayout(button_row);

    layout->addWidget(section_label(QStringLiteral("TRANSCRIPT")));
    _transcript_label = new QLabel;
    _transcript_label->setObjectName(QStringLiteral("transcript"));
    _transcript_label->setWordWrap(true);
    _transcript_label->setMinimumHeight(60);
    _transcript_label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    _transcript_scroll = new QScrollArea;
    _transcript_scroll->setWidget(_transcript_label);
    _transcript_scroll->setWidgetResizable(true);
    _transcript_scroll->setMaximumHeight(60);
    _transcript_scroll->setStyleSheet(SCROLL_AREA_STYLE);
    layout->addWidget(_transcript_scroll);

    layout->addWidget(section_label(QStringLiteral("ANSWER")));
    _answer_browser = new QTextBrowser;
    _answer_browser->setObjectName(QStringLiteral("answer"));
    _answer_browser->setReadOnly(true);
    _answer_browser->setOpenExternalLinks(false);
    _answer_browser->setMinimumHeight(60);
    _answer_browser->setStyleSheet(SCROLL_BAR_STYLE);
    _answer_browser->document()->setDefaultStyleSheet(kAnswerDocumentStyle);
    layout->addWidget(_answer_browser, 1);

    auto *action_row = new QHBoxLayout;
    action_row->setSpacing(4);
    const QString action = QStringLiteral("action");
    _copy_btn = hand_button(QString::fromUtf8("📋"), action);
    _copy_btn->setToolTip(QStringLiteral("Antwort kopieren"));
    _regen_btn = hand_button(QString::fromUtf8("🔄"), action);
    _regen_btn->setToolTip(QStringLiteral("Antwort neu generieren"));
    _tts_btn = hand_button(QString::fromUtf8("🔊"), action);
    _tts_btn->setToolTip(QStringLiteral("Vorlesen"));
    for (QPushButton *b : {_copy_btn, _regen_btn, _tts_btn}) {
        b->setEnabled(false);
        action_row->addWidget(b);
    }
    connect(_copy_btn, &QPushButton::clicked, this, &ZelvoraApp::_copy_answer);
    connect(_regen_btn, &QPushButton::clicked, this, &ZelvoraApp::_regenerate);
    connect(_tts_btn, &QPushButton::clicked, this, &ZelvoraApp::_toggle_tts);
    action_row->addStretch();
    QPushButton *smaller = hand_button(QString::fromUtf8("−"), action);
    smaller->setToolTip(QStringLiteral("Schrift kleiner"));
    connect(smaller, &QPushButton::clicked, this, &ZelvoraApp::_font_size_down);
    QPushButton *larger = hand_button(QStringLiteral("+"), action);
    larger->setToolTip(QString::fromUtf8("Schrift größer"));
    connect(larger, &QPushButton::clicked, this, &ZelvoraApp::_font_size_up);
    action_row->addWidget(smaller);
    action_row->addWidget(larger);
    layout->addLayout(action_row);

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(6);
    auto *version = new QLabel(QStringLiteral("v") + QLatin1String(VERSION));
    version->setStyleSheet(QStringLiteral("color: rgba(255,255,255,90); font-size: 10px;"));
    footer->addWidget(version);
    auto *dot = new QLabel(QString::fromUtf8("·"));
    dot->setStyleSheet(QStringLiteral("color: rgba(255,255,255,60); font-size: 10px;"));
    footer->addWidget(dot);
    QPushButton *guide = hand_button(QStringLiteral("Anleitung"), QStringLiteral("shop"));
    connect(guide, &QPushButton::clicked, this, &ZelvoraApp::_open_guide);
    footer->addWidget(guide);
    footer->addStretch();
    auto *link = new QLabel(
        QStringLiteral("<a href=\"%1\" style=\"color: rgba(52,199,89,180); "
                       "text-decoration: none; font-size: 10px;\">%2</a>")
            .arg(WEB_URL.toHtmlEscaped(), QUrl(WEB_URL).host().toHtmlEscaped()));
    link->setObjectName(QStringLiteral("link"));
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);
    link->setCursor(Qt::PointingHandCursor);
    footer->addWidget(link);
    auto *grip = new QLabel(QString::fromUtf8("◢"));
    grip->setStyleSheet(QStringLiteral("color: rgba(255,255,255,20); font-size: 14px;"));
    grip->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    footer->addWidget(grip);
    layout->addLayout(footer);

    if (_store.transcription_mode()) {
        _mode_combo->setEnabled(false);
        _length_combo->setEnabled(false);
    }
    if (_store.font_size() != 13)
        _apply_font_size();

    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(initial_position(screen->availableGeometry().size(), size()));
}

void ZelvoraApp::_populate_devices(AudioDeviceList &devices) {
    _device_combo->clear();
    _device_combo->addItem(QStringLiteral("Default Microphone"), QVariant());
    try {
        const int n = devices.count();
        for (int i = 0; i < n; ++i) {
            const AudioDeviceInfo info = devices.device(i);
            if (info.max_input_channels > 0)
                _device_combo->addItem(info.name, i);
        }
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote()
            << QStringLiteral("Could not query audio devices: %1").arg(QString::fromUtf8(e.what()));
    }
}

void ZelvoraApp::_restore_position() {
    const auto [x, y] = _store.window_position();
    if (x >= 0 && y >= 0)
        move(x, y);
    const auto [w, h] = _store.window_size();
    if (w > 0 && h > 0)
        resize(w, h);
}

void ZelvoraApp::_on_mode_changed(int) { _store.answer_mode(_mode_combo->currentData().toString()); }

void ZelvoraApp::_on_length_changed(int) {
    _store.answer_length(_length_combo->currentData().toString());
}

void ZelvoraApp::_on_lang_changed(int) { _store.language(_lang_combo->currentData().toString()); }

void ZelvoraApp::_on_transcription_toggled(bool checked) {
    _store.transcription_mode(checked);
    _update_transcription_btn_style();
    _mode_combo->setEnabled(!checked);
    _length_combo->setEnabled(!checked);
}

void ZelvoraApp::_update_transcription_btn_style() {
    _transcription_btn->setStyleSheet(_store.transcription_mode() ? kTranscriptionOnStyle
                                                                  : kTranscriptionOffStyle);
}

void ZelvoraApp::_font_size_down() {
    _store.font_size(_store.font_size() - 1);
    _apply_font_size();
}

void ZelvoraApp::_font_size_up() {
    _store.font_size(_store.font_size() + 1);
    _apply_font_size();
}

void ZelvoraApp::_apply_font_size() {
    const QString size = QString::number(_store.font_size());
    _transcript_label->setStyleSheet(
        QStringLiteral("QLabel#transcript { font-size: ") + size +
        QStringLiteral("px; color: #c8c8cc; padding: 6px; background-color: rgba(255, 255, 255, "
                       "8); border-radius: 6px; }"));
    _answer_browser->setStyleSheet(
        QStringLiteral("QTextBrowser#answer { font-size: ") + size +
        QStringLiteral("px; color: #34c759; padding: 6px; background-color: rgba(52, 199, 89, "
                       "10); border-radius: 6px; border: none; }") +
        SCROLL_BAR_STYLE);
    _answer_browser->document()->setDefaultStyleSheet(kAnswerDocumentStyle);
    if (!_last_answer.isEmpty())
        _answer_browser->setHtml(markdown_to_html(_last_answer));
}

void ZelvoraApp::_open_guide() {
    GuideDialog dialog(this);
    dialog.exec();
}

void ZelvoraApp::_toggle_maximize() {
    if (_normal_geometry) {
        setGeometry(*_normal_geometry);
        _normal_geometry.reset();
        return;
    }
    _normal_geometry = geometry();
    if (QScreen *screen = QGuiApplication::primaryScreen())
        setGeometry(screen->availableGeometry());
}

bool ZelvoraApp::_in_resize_zone(const QPoint &pos) const {
    return pos.x() >= width() - _RESIZE_MARGIN && pos.y() >= height() - _RESIZE_MARGIN;
}

void ZelvoraApp::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint global = event->globalPosition().toPoint();
    if (_in_resize_zone(event->position().toPoint())) {
        _resizing = true;
        _resize_origin = global;
        _resize_size = size();
    } else {
        _drag_pos = global - frameGeometry().topLeft();
    }
}

void ZelvoraApp::mouseMoveEvent(QMouseEvent *event) {
    if (!(event->buttons() & Qt::LeftButton)) {
        setCursor(_in_resize_zone(event->position().toPoint()) ? Qt::SizeFDiagCursor
                                                                : Qt::ArrowCursor);
        return;
    }
    const QPoint global = event->globalPosition().toPoint();
    if (_resizing && _resize_origin && _resize_size) {
        const QPoint delta = global - *_resize_origin;
        resize(std::max(minimumWidth(), _resize_size->width() + delta.x()),
               std::max(minimumHeight(), _resize_size->height() + delta.y()));
    } else if (_drag_pos) {
        move(global - *_drag_pos);
    }
}

void ZelvoraApp::mouseReleaseEvent(QMouseEvent *) {
    _drag_pos.reset();
    _resizing = false;
}

void ZelvoraApp::closeEvent(QCloseEvent *event) {
    qCInfo(lcApp).noquote() << QStringLiteral("Shutting down...");
    _store.window_position({x(), y()});
    _store.window_size({width(), height()});
    if (_worker)
        _worker->shutdown();
    _stop_hotkey();
    event->accept();
}

void ZelvoraApp::_init_worker(WorkerOptions options) {
    _worker = std::make_unique<Worker>(_store_owner, _backend, std::move(options));
    connect(_worker.get(), &Worker::transcript_partial, this, &ZelvoraApp::_on_transcript_partial);
    connect(_worker.get(), &Worker::transcript_final, this, &ZelvoraApp::_on_transcript_final);
    connect(_worker.get(), &Worker::answer_chunk, this, &ZelvoraApp::_on_answer_chunk);
    connect(_worker.get(), &Worker::answer_done, this, &ZelvoraApp::_on_answer_done);
    connect(_worker.get(), &Worker::status_changed, this, &ZelvoraApp::_on_status_changed);
    connect(_worker.get(), &Worker::error_occurred, this, &ZelvoraApp::_on_error);
    connect(_worker.get(), &Worker::transcription_copied, this,
            &ZelvoraApp::_on_transcription_copied);
}

void ZelvoraApp::_init_pulse_timer() {
    _pulse_timer = new QTimer(this);
    connect(_pulse_timer, &QTimer::timeout, this, &ZelvoraApp::_pulse_tick);
}

void ZelvoraApp::_set_mic_recording_look(bool recording) {
    _mic_btn->setProperty("recording", recording);
    if (!recording)
        _mic_btn->setStyleSheet(QString());
    _mic_btn->style()->unpolish(_mic_btn);
    _mic_btn->style()->polish(_mic_btn);
}

void ZelvoraApp::_toggle_recording() {
    if (_recording)
        _stop();
    else
        _start();
}

void ZelvoraApp::_start() {
    _recording = true;
    _set_mic_recording_look(true);
    _copy_btn->setEnabled(false);
    _regen_btn->setEnabled(false);
    _tts_btn->setEnabled(false);
    _transcript_label->clear();
    _answer_browser->clear();
    const QVariant device = _device_combo->currentData();
    _worker->start_recording(device.isValid() ? std::optional<int>(device.toInt()) : std::nullopt,
                             _store.transcription_mode());
    _pulse_timer->start(600);
}

void ZelvoraApp::_reset_recording_ui() {
    _recording = false;
    _pulse_timer->stop();
    _set_mic_recording_look(false);
}

void ZelvoraApp::_stop() {
    _reset_recording_ui();
    _worker->stop_recording();
}

void ZelvoraApp::_pulse_tick() {
    if (!_recording) {
        _pulse_timer->stop();
        return;
    }
    _pulse_on = !_pulse_on;
    _mic_btn->setStyleSheet(
        _pulse_on ? QStringLiteral("QPushButton#mic { background-color: rgba(255, 59, 48, 220); "
                                   "border-color: rgba(255, 59, 48, 255); }")
                  : QStringLiteral("QPushButton#mic { background-color: rgba(255, 59, 48, 120); "
                                   "border-color: rgba(255, 59, 48, 180); }"));
}

void ZelvoraApp::_on_transcript_partial(const QString &text) {
    _transcript_label->setText(text);
    _transcript_scroll->verticalScrollBar()->setValue(
        _transcript_scroll->verticalScrollBar()->maximum());
}

void ZelvoraApp::_on_transcript_final(const QString &text) {
    _transcript_label->setText(text);
    _last_transcript = text;
    _transcript_scroll->verticalScrollBar()->setValue(
        _transcript_scroll->verticalScrollBar()->maximum());
}

void ZelvoraApp::_on_answer_chunk(const QString &text) {
    _last_answer = text;
    QScrollBar *bar = _answer_browser->verticalScrollBar();
    const int position = bar->value();
    _answer_browser->setHtml(markdown_to_html(text));
    bar->setValue(position);
}

void ZelvoraApp::_on_answer_done() {
    _copy_btn->setEnabled(true);
    _regen_btn->setEnabled(true);
    _tts_btn->setEnabled(true);
    if (!_last_transcript.isEmpty() && !_last_answer.isEmpty())
        _session_logger.log(_last_transcript, _last_answer);
}

void ZelvoraApp::_on_status_changed(const QString &status) { _status_label->setText(status); }

void ZelvoraApp::_on_error(const QString &message) {
    qCCritical(lcApp).noquote() << QStringLiteral("Error: %1").arg(message);
    _reset_recording_ui();
    // At most 60 characters, counted as the user sees them.
    const QList<uint> chars = message.toUcs4();
    const QString shown = chars.size() <= 60
                              ? message
                              : QString::fromUcs4(reinterpret_cast<const char32_t *>(chars.constData()), 57) +
                                    QStringLiteral("...");
    _status_label->setText(QStringLiteral("Error: %1").arg(shown));
    QTimer::singleShot(5000, this, [this] { _status_label->setText(QStringLiteral("Ready")); });
}

void ZelvoraApp::_on_transcription_copied(const QString &question) {
    QApplication::clipboard()->setText(question);
    _answer_browser->setHtml(QStringLiteral(
        "<p style=\"color: #34c759; font-family: monospace;\">Kopiert!</p>"));
    _last_answer.clear();
    _copy_btn->setEnabled(true);
    _regen_btn->setEnabled(false);
    _tts_btn->setEnabled(false);
}

void ZelvoraApp::_copy_answer() {
    if (_last_answer.isEmpty())
        return;
    QApplication::clipboard()->setText(_last_answer);
    _copy_btn->setText(QString::fromUtf8("✅"));
    QTimer::singleShot(1500, this, [this] { _copy_btn->setText(QString::fromUtf8("📋")); });
}

void ZelvoraApp::_regenerate() {
    _regen_btn->setEnabled(false);
    _copy_btn->setEnabled(false);
    _tts_btn->setEnabled(false);
    _answer_browser->clear();
    _worker->regenerate();
}

void ZelvoraApp::_toggle_tts() {
    if (_last_answer.isEmpty())
        return;
    _worker->play_tts(_last_answer);
}

} // namespace zelvora
