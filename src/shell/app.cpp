#include "shell/app.h"

#include "core/audio.h"
#include "core/constants.h"
#include "core/key_points.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/store.h"
#include "shell/answer_view.h"
#include "shell/audio_source_button.h"
#include "shell/capture_guard.h"
#include "shell/device_list_loader.h"
#include "shell/dialogs.h"
#include "shell/frameless.h"
#include "shell/hotkey_binding.h"
#include "shell/model_setup.h"
#include "shell/screen_question.h"
#include "shell/status_text.h"
#include "shell/styles.h"
#include "shell/timings_line.h"
#include "shell/transcript_view.h"
#include "shell/window_geometry.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <utility>

namespace zelvora {

namespace {

int floor_div2(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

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

// A hotkey as "Einstellungen" and the guide name it: the platform's own names.
QString native_key_text(const HotkeyBinding &binding) {
    return QKeySequence::fromString(binding.portable(), QKeySequence::PortableText)
        .toString(QKeySequence::NativeText);
}

// Qt applies a dynamic property's style only when the widget is polished again.
void repolish(QWidget *w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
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
                       std::unique_ptr<GlobalHotkey> hotkey,
                       std::shared_ptr<CaptureExclusion> capture,
                       std::unique_ptr<GlobalHotkey> screen_hotkey)
    : _store_owner(std::move(store))
    , _store(*_store_owner)
    , _backend(std::move(backend))
    , _hotkey(std::make_unique<HotkeyBinding>(
          QStringLiteral("hotkey"), kRecordingHotkey, parse_hotkey(_store.hotkey().toStdString()),
          std::move(hotkey), this, [this] { _toggle_recording(); },
          [this](const QString &text) { _store.hotkey(text); }))
    , _screen_hotkey(std::make_unique<HotkeyBinding>(
          QStringLiteral("screen hotkey"), kScreenHotkey,
          parse_hotkey(_store.screen_hotkey().toStdString()), std::move(screen_hotkey), this,
          [this] { _read_screen(); }, [this](const QString &text) { _store.screen_hotkey(text); }))
    , _device_loader(std::make_unique<DeviceListLoader>(devices)) {
    _init_ui();
    _init_worker(std::move(worker_options));
    _hotkey->start();
    _screen_hotkey->start();
    _init_capture_exclusion(std::move(capture));
    _init_pulse_timer();
    _restore_position();
    // A settings file that was reset, can't be read or can't be written is said once here,
    // not only in the log.
    _store.on_problem([this](const QString &text) { _answer_view->show_failure(text); });
}

// The worker shuts itself down as it goes; the hotkey's thread calls into this window, so it
// stops first.
ZelvoraApp::~ZelvoraApp() {
    _store.on_problem({});
    _device_loader.reset(); // waits for a reading of the device list still going on
    _hotkey->stop();
    _screen_hotkey->stop();
}

// Before the window is first shown: the guard applies the exclusion to each window as it
// shows, this one included.
void ZelvoraApp::_init_capture_exclusion(std::shared_ptr<CaptureExclusion> capture) {
    if (!capture)
        capture = make_capture_exclusion();
    _capture_guard = new CaptureGuard(std::move(capture), _store.hide_from_capture(), this);
    _capture_guard->log_state();
}

void ZelvoraApp::_init_ui() {
    setWindowTitle(QStringLiteral("zelvora"));
    setMinimumSize(320, 480);
    resize(340, 600);
    setStyleSheet(STYLESHEET);
    _frameless = new FramelessBehaviour(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);

    auto *central = new QWidget;
    central->setObjectName(QStringLiteral("central"));
    setCentralWidget(central);
    _frameless->track_hover_on(central); // it covers the whole window, the corner included
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);

    layout->addLayout(_build_title_row());
    layout->addWidget(_build_device_row());
    layout->addLayout(_build_settings_row());
    layout->addLayout(_build_button_row());
    _build_transcript_section(layout);
    _build_answer_section(layout);
    layout->addLayout(_build_action_row());
    layout->addLayout(_build_footer());

    _facts.transcription_mode = _store.transcription_mode();
    _render();
    if (_store.font_size() != 13)
        _apply_font_size();

    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(initial_position(screen->availableGeometry().size(), size()));
}

// The three round window buttons, the title and the status.
QHBoxLayout *ZelvoraApp::_build_title_row() {
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    QPushButton *close_btn = hand_button({}, QStringLiteral("winbtn_close"));
    QPushButton *min_btn = hand_button({}, QStringLiteral("winbtn_min"));
    QPushButton *max_btn = hand_button({}, QStringLiteral("winbtn_max"));
    for (QPushButton *b : {close_btn, min_btn, max_btn}) {
        b->setFixedSize(14, 14);
        row->addWidget(b);
    }
    close_btn->setToolTip(QString::fromUtf8("Schließen"));
    min_btn->setToolTip(QStringLiteral("Minimieren"));
    max_btn->setToolTip(QStringLiteral("Maximieren oder zurück zur vorigen Größe"));
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
    connect(min_btn, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(max_btn, &QPushButton::clicked, this, &ZelvoraApp::_toggle_maximize);
    row->addSpacing(6);
    auto *title = new QLabel(QStringLiteral("zelvora"));
    title->setObjectName(QStringLiteral("title"));
    row->addWidget(title);
    row->addStretch();
    _status_label = new QLabel(status_text(WorkerStatus::ready));
    _status_label->setObjectName(QStringLiteral("status"));
    row->addWidget(_status_label);
    return row;
}

// The choice is stored by the device's name: its position changes as devices come and go.
QComboBox *ZelvoraApp::_build_device_row() {
    _device_combo = new QComboBox;
    _populate_devices();
    connect(_device_combo, &QComboBox::currentIndexChanged, this, [this](int index) {
        _store.microphone(index > 0 ? _device_combo->itemText(index) : QString());
    });
    return _device_combo;
}

// Filled and selected before the handlers are connected, so that setting them up writes
// nothing.
QHBoxLayout *ZelvoraApp::_build_settings_row() {
    auto *row = new QHBoxLayout;
    row->setSpacing(4);
    _mode_combo = option_combo(ANSWER_MODES, _store.answer_mode());
    _length_combo = option_combo(ANSWER_LENGTHS, _store.answer_length());
    _lang_combo = option_combo(LANGUAGES, _store.language());
    connect(_mode_combo, &QComboBox::currentIndexChanged, this, &ZelvoraApp::_on_mode_changed);
    connect(_length_combo, &QComboBox::currentIndexChanged, this, &ZelvoraApp::_on_length_changed);
    connect(_lang_combo, &QComboBox::currentIndexChanged, this, &ZelvoraApp::_on_lang_changed);
    for (QComboBox *c : {_mode_combo, _length_combo, _lang_combo})
        row->addWidget(c);
    return row;
}

// The microphone and the transcription toggle, centred.
QHBoxLayout *ZelvoraApp::_build_button_row() {
    auto *row = new QHBoxLayout;
    row->addStretch();
    _mic_btn = hand_button(QString::fromUtf8("🎤"), QStringLiteral("mic"));
    _mic_btn->setToolTip(QStringLiteral("Aufnahme starten oder stoppen"));
    connect(_mic_btn, &QPushButton::clicked, this, &ZelvoraApp::_toggle_recording);
    row->addWidget(_mic_btn);
    _transcription_btn = hand_button(QStringLiteral("T"), QStringLiteral("transcription_toggle"));
    _transcription_btn->setCheckable(true);
    _transcription_btn->setToolTip(QStringLiteral("Transkriptions-Modus (nur Clipboard)"));
    _transcription_btn->setFixedSize(32, 32);
    _transcription_btn->setChecked(_store.transcription_mode());
    connect(_transcription_btn, &QPushButton::toggled, this,
            &ZelvoraApp::_on_transcription_toggled);
    _update_transcription_btn_style();
    row->addWidget(_transcription_btn);
    _audio_source_btn = new AudioSourceButton(_store, this);
    row->addWidget(_audio_source_btn);
    row->addWidget(_audio_source_btn->auto_mark());
    _screen_btn = hand_button(QString::fromUtf8("🖥️"), QStringLiteral("screen"));
    _screen_btn->setFixedSize(32, 32);
    _screen_btn->setStyleSheet(SCREEN_BUTTON_STYLE);
    _screen_btn->setToolTip(QString::fromUtf8("Bildschirm lesen: beantwortet, was er zeigt, oder "
                                              "gibt ihn der laufenden Frage mit"));
    connect(_screen_btn, &QPushButton::clicked, this, &ZelvoraApp::_read_screen);
    row->addWidget(_screen_btn);
    row->addStretch();
    return row;
}

void ZelvoraApp::_build_transcript_section(QVBoxLayout *layout) {
    layout->addWidget(section_label(QStringLiteral("TRANSCRIPT")));
    _transcript_view = new TranscriptView;
    _transcript_view->setObjectName(QStringLiteral("transcript"));
    _transcript_view->setMaximumHeight(60);
    layout->addWidget(_transcript_view);
}

void ZelvoraApp::_build_answer_section(QVBoxLayout *layout) {
    layout->addWidget(section_label(QStringLiteral("ANSWER")));
    _answer_browser = new QTextBrowser;
    _answer_browser->setObjectName(QStringLiteral("answer"));
    _answer_browser->setReadOnly(true);
    _answer_browser->setOpenExternalLinks(false);
    _answer_browser->setMinimumHeight(60);
    _answer_browser->setStyleSheet(SCROLL_BAR_STYLE);
    _answer_browser->document()->setDefaultStyleSheet(ANSWER_DOCUMENT_STYLE);
    layout->addWidget(_answer_browser, 1);
    layout->addWidget(_timings_line = new TimingsLine);
    _answer_view = new AnswerView(_answer_browser, this);
}

// Copy, regenerate and read aloud on the left, the font size on the right.
QHBoxLayout *ZelvoraApp::_build_action_row() {
    auto *row = new QHBoxLayout;
    row->setSpacing(4);
    const QString action = QStringLiteral("action");
    _copy_btn = hand_button(QString::fromUtf8("📋"), action);
    _copy_btn->setToolTip(QStringLiteral("Antwort kopieren"));
    _regen_btn = hand_button(QString::fromUtf8("🔄"), action);
    _regen_btn->setToolTip(QStringLiteral("Antwort neu generieren"));
    _tts_btn = hand_button(QString::fromUtf8("🔊"), action);
    for (QPushButton *b : {_copy_btn, _regen_btn, _tts_btn})
        row->addWidget(b);
    connect(_copy_btn, &QPushButton::clicked, this, &ZelvoraApp::_copy_answer);
    connect(_regen_btn, &QPushButton::clicked, this, &ZelvoraApp::_regenerate);
    connect(_tts_btn, &QPushButton::clicked, this, &ZelvoraApp::_toggle_tts);
    // With the answer's actions, as a glyph like them: the footer has no room left at the
    // window's first width.
    QPushButton *fresh = hand_button(QString::fromUtf8("🆕"), action);
    fresh->setAccessibleName(QString::fromUtf8("Neues Gespräch"));
    fresh->setToolTip(
        QString::fromUtf8("Neues Gespräch: die nächste Frage kommt ohne die bisherigen"));
    connect(fresh, &QPushButton::clicked, this, &ZelvoraApp::_new_conversation);
    row->addWidget(fresh);
    row->addStretch();
    QPushButton *smaller = hand_button(QString::fromUtf8("−"), action);
    smaller->setToolTip(QStringLiteral("Schrift kleiner"));
    connect(smaller, &QPushButton::clicked, this, &ZelvoraApp::_font_size_down);
    QPushButton *larger = hand_button(QStringLiteral("+"), action);
    larger->setToolTip(QString::fromUtf8("Schrift größer"));
    connect(larger, &QPushButton::clicked, this, &ZelvoraApp::_font_size_up);
    row->addWidget(smaller);
    row->addWidget(larger);
    return row;
}

// The version, the guide, the web link and the grip mark of the resize corner.
// At the first width (340 px) every text fits: a little less room between the pieces and
// inside the buttons than elsewhere, or "Einstellungen" is cut.
QHBoxLayout *ZelvoraApp::_build_footer() {
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto *version = new QLabel(QStringLiteral("v") + QLatin1String(VERSION));
    version->setStyleSheet(VERSION_LABEL_STYLE);
    row->addWidget(version);
    auto *dot = new QLabel(QString::fromUtf8("·"));
    dot->setStyleSheet(FOOTER_DOT_STYLE);
    row->addWidget(dot);
    QPushButton *guide = hand_button(QStringLiteral("Anleitung"), QStringLiteral("shop"));
    connect(guide, &QPushButton::clicked, this, &ZelvoraApp::_open_guide);
    row->addWidget(guide);
    auto *dot2 = new QLabel(QString::fromUtf8("·"));
    dot2->setStyleSheet(FOOTER_DOT_STYLE);
    row->addWidget(dot2);
    QPushButton *settings = hand_button(QStringLiteral("Einstellungen"), QStringLiteral("shop"));
    connect(settings, &QPushButton::clicked, this, &ZelvoraApp::_open_settings);
    row->addWidget(settings);
    row->addStretch();
    _footer = row;
    auto *link = new QLabel(footer_link_html(WEB_URL, QUrl(WEB_URL).host()));
    _footer_link = link;
    link->setObjectName(QStringLiteral("link"));
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);
    link->setCursor(Qt::PointingHandCursor);
    row->addWidget(link);
    auto *grip = new QLabel(QString::fromUtf8("◢"));
    grip->setStyleSheet(GRIP_STYLE);
    grip->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    row->addWidget(grip);
    return row;
}

// Only the first item: asking the audio library for its devices means PortAudio probing every
// host API (ALSA opens each configured device and loads its plugins), which would hold up the
// window's first paint by far more than the window itself takes. The other items follow from
// the device list loader once the window is on screen.
void ZelvoraApp::_populate_devices() {
    _device_combo->clear();
    _device_combo->addItem(QStringLiteral("Default Microphone"), QVariant());
}

// The first expose of the window paints it; what is posted from there runs after that. The
// filter goes on at every show until then, in case the native window was made anew.
void ZelvoraApp::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    if (!_devices_requested && windowHandle())
        windowHandle()->installEventFilter(this);
}

bool ZelvoraApp::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Expose && !_devices_requested && watched == windowHandle() &&
        windowHandle()->isExposed()) {
        _devices_requested = true;
        windowHandle()->removeEventFilter(this);
        QTimer::singleShot(0, this, &ZelvoraApp::_after_first_paint);
    }
    return QMainWindow::eventFilter(watched, event);
}

// The icon is the application's, so that the dialogs have it too; a QIcon decodes its file
// when made, which the first paint needn't wait for.
void ZelvoraApp::_after_first_paint() {
    const QString icon = resource_path(QStringLiteral("icon.png"));
    if (QApplication::windowIcon().isNull() && QFileInfo::exists(icon))
        QApplication::setWindowIcon(QIcon(icon));
    _device_loader->load([this](const DeviceListLoader::Inputs &inputs, const QString &failure) {
        _add_devices(inputs, failure);
    });
    _offer_first_setup();
    // Ready before the first press: opening PortAudio at the press lost the first words.
    _device_loader->prepare_capture();
    emit first_painted();
}

void ZelvoraApp::show_service_state(const QString &status, const QString &message) {
    if (!_facts.recording)
        _on_status_changed(status);
    if (!message.isEmpty())
        _answer_view->show_failure(message);
}

// Appended after "Default Microphone"; the microphone chosen in an earlier run is chosen
// again by its name, or, when it isn't connected now, "Default Microphone" stays (and the
// choice stays stored for when it is back).
void ZelvoraApp::_add_devices(const std::vector<std::pair<QString, int>> &inputs,
                              const QString &failure) {
    {
        const QSignalBlocker quiet(_device_combo); // adding and restoring choose nothing
        for (const auto &[name, index] : inputs)
            _device_combo->addItem(name, index);
        const QString chosen = _store.microphone();
        if (!chosen.isEmpty() && _device_combo->currentIndex() == 0) {
            const int at = _device_combo->findText(chosen, Qt::MatchExactly);
            if (at > 0)
                _device_combo->setCurrentIndex(at);
            else
                qCInfo(lcApp).noquote()
                    << QStringLiteral(
                           "Microphone \"%1\" is not connected; using Default Microphone")
                           .arg(chosen);
        }
    }
    if (!failure.isEmpty())
        qCWarning(lcApp).noquote()
            << QStringLiteral("Could not query audio devices: %1").arg(failure);
}

void ZelvoraApp::_restore_position() {
    _geometry = new WindowGeometry(*this, _store);
    _geometry->restore();
}

void ZelvoraApp::moveEvent(QMoveEvent *event) {
    QMainWindow::moveEvent(event);
    if (_geometry)
        _geometry->changed();
}

void ZelvoraApp::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    _fit_footer();
    if (_geometry)
        _geometry->changed();
}

void ZelvoraApp::_fit_footer() {
    if (!_footer || !_footer_link)
        return;
    int needed = 0;
    int shown = 0;
    for (int i = 0; i < _footer->count(); ++i) {
        QWidget *w = _footer->itemAt(i)->widget();
        if (w && w != _footer_link && !w->isHidden()) {
            needed += w->sizeHint().width();
            ++shown;
        }
    }
    needed += _footer->spacing() * shown + _footer_link->sizeHint().width();
    const QMargins m = centralWidget()->layout()->contentsMargins();
    _footer_link->setVisible(needed <= width() - m.left() - m.right());
}

// Another mode is another kind of conversation: the earlier turns stay behind.
void ZelvoraApp::_on_mode_changed(int) {
    _store.answer_mode(_mode_combo->currentData().toString());
    _worker->new_conversation();
    _worker->read_prompt_ahead();
}

void ZelvoraApp::_on_length_changed(int) {
    _store.answer_length(_length_combo->currentData().toString());
}

void ZelvoraApp::_on_lang_changed(int) {
    _store.language(_lang_combo->currentData().toString());
}

void ZelvoraApp::_on_transcription_toggled(bool checked) {
    _store.transcription_mode(checked);
    _update_transcription_btn_style();
    _facts.transcription_mode = checked;
    _render();
}

void ZelvoraApp::_update_transcription_btn_style() {
    _transcription_btn->setStyleSheet(_store.transcription_mode() ? TRANSCRIPTION_ON_STYLE
                                                                  : TRANSCRIPTION_OFF_STYLE);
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
    _transcript_view->setStyleSheet(transcript_style(_store.font_size()));
    _answer_browser->setStyleSheet(answer_style(_store.font_size()));
    _answer_browser->document()->setDefaultStyleSheet(ANSWER_DOCUMENT_STYLE);
    _answer_view->refresh();
}

// The guide names the hotkeys in use, as "Einstellungen" shows them.
void ZelvoraApp::_open_guide() {
    GuideDialog dialog(this, native_key_text(*_hotkey), native_key_text(*_screen_hotkey));
    dialog.exec();
}

// Not modal: the window can be tried while its guide is open. Beside it on the side with room,
// top edges level, so that it covers none of the window.
void ZelvoraApp::show_first_guide() {
    auto *guide =
        new GuideDialog(this, native_key_text(*_hotkey), native_key_text(*_screen_hotkey));
    guide->setAttribute(Qt::WA_DeleteOnClose);
    guide->resize(guide->width(), std::min(guide->maximumHeight(), std::max(height(), 400)));
    const QRect frame = frameGeometry();
    const QRect free = screen() ? screen()->availableGeometry() : QRect();
    constexpr int kGap = 12;
    int x = frame.left() - kGap - guide->width();
    if (free.isValid() && x < free.left())
        x = frame.right() + 1 + kGap;
    int y = frame.top();
    if (free.isValid())
        y = std::clamp(y, free.top(), std::max(free.top(), free.bottom() + 1 - guide->height()));
    guide->move(x, y);
    guide->show();
}

void ZelvoraApp::_open_settings() {
    // A field that records keys rests both hotkeys: either may be typed into it.
    const auto settings_of = [this](HotkeyBinding &binding) {
        HotkeySettings settings;
        settings.current = [&binding] { return binding.portable(); };
        settings.state = [&binding] { return binding.state(); };
        settings.change = [&binding](const QString &text) { return binding.change(text); };
        settings.pause = [this] {
            _hotkey->pause();
            _screen_hotkey->pause();
        };
        settings.resume = [this] {
            _hotkey->resume();
            _screen_hotkey->resume();
        };
        return settings;
    };
    SettingsDialog dialog(_store, *_capture_guard, this, settings_of(*_hotkey),
                          settings_of(*_screen_hotkey));
    connect(&dialog, &SettingsDialog::models_requested, this, [&] { _open_models(&dialog); });
    dialog.exec();
    _audio_source_btn->refresh(); // the automatic answer may have been switched
    _hotkey->resume();            // whatever way the dialog closed
    _screen_hotkey->resume();
}

// Beside the window, not over it: the overlay stays usable (English works with what the
// system has) while the models load.
void ZelvoraApp::_offer_first_setup() {
    if (!_own_local_service || anything_set_up(engine_sources(models_dir())))
        return;
    _first_setup = new ModelSetupDialog(_store, this);
    _first_setup->setAttribute(Qt::WA_DeleteOnClose);
    connect(_first_setup->setup(), &ModelSetup::models_changed, this,
            &ZelvoraApp::_on_models_changed);
    _first_setup->move(std::max(0, x() - _first_setup->width() - 12), y());
    _first_setup->show();
}

void ZelvoraApp::_open_models(QWidget *parent) {
    // One setup at a time: two would write the same .part. The first start's goes (its
    // download stops and resumes from here).
    delete _first_setup.data();
    ModelSetupDialog dialog(_store, parent);
    connect(dialog.setup(), &ModelSetup::models_changed, this, &ZelvoraApp::_on_models_changed);
    dialog.exec();
}

// A model fetched and checked: the local service (started by main) chooses its engines again.
void ZelvoraApp::_on_models_changed() {
    qCInfo(lcApp).noquote() << QStringLiteral("The local models changed");
    emit models_changed();
}

QString ZelvoraApp::_missing_engines() const {
    if (!_own_local_service)
        return {};
    return missing_for_press(engine_readiness(engine_sources(models_dir())), _store.language(),
                             _store.transcription_mode());
}

void ZelvoraApp::_toggle_maximize() {
    _frameless->toggle_maximize();
}

void ZelvoraApp::closeEvent(QCloseEvent *event) {
    qCInfo(lcApp).noquote() << QStringLiteral("Shutting down...");
    _geometry->save_now();
    if (_worker)
        _worker->shutdown();
    _hotkey->stop();
    _screen_hotkey->stop();
    event->accept();
}

void ZelvoraApp::_init_worker(WorkerOptions options) {
    _own_local_service = options.base_url == BASE_URL && on_this_machine(BASE_URL);
    _worker = std::make_unique<Worker>(_store_owner, _backend, std::move(options));
    _answer_view->on_first_paint = [this] {
        _worker->answer_painted();
        _timings_line->show_timings(_worker->last_timings());
    };
    connect(_worker.get(), &Worker::transcript_partial, this, &ZelvoraApp::_on_transcript_partial);
    connect(_worker.get(), &Worker::transcript_final, this, &ZelvoraApp::_on_transcript_final);
    connect(_worker.get(), &Worker::answer_chunk, this, &ZelvoraApp::_on_answer_chunk);
    connect(_worker.get(), &Worker::answer_done, this, &ZelvoraApp::_on_answer_done);
    connect(_worker.get(), &Worker::answer_ended, this, &ZelvoraApp::_on_answer_ended);
    connect(_worker.get(), &Worker::status_changed, this,
            [this](WorkerStatus status) { _on_status_changed(status_text(status)); });
    connect(_worker.get(), &Worker::error_occurred, this, &ZelvoraApp::_on_error);
    connect(_worker.get(), &Worker::warning_occurred, this, &ZelvoraApp::_on_warning);
    connect(_worker.get(), &Worker::transcription_copied, this,
            &ZelvoraApp::_on_transcription_copied);
    connect(_worker.get(), &Worker::playing_changed, this, &ZelvoraApp::_on_playing_changed);
    _screen_question = new ScreenQuestion(this, *_worker, [this] { return _facts.recording; });
    connect(_screen_question, &ScreenQuestion::reading_changed, this,
            &ZelvoraApp::_on_screen_reading);
    connect(_screen_question, &ScreenQuestion::asking, this, &ZelvoraApp::_on_screen_asking);
    connect(_screen_question, &ScreenQuestion::failed, this, &ZelvoraApp::_on_screen_failed);
}

void ZelvoraApp::_init_pulse_timer() {
    _pulse_timer = new QTimer(this);
    connect(_pulse_timer, &QTimer::timeout, this, &ZelvoraApp::_pulse_tick);
}

void ZelvoraApp::_render() {
    const WindowLook look = derive_look(_facts);
    if (look == _shown)
        return;
    _copy_btn->setEnabled(look.copy_enabled);
    _regen_btn->setEnabled(look.regen_enabled);
    _tts_btn->setEnabled(look.tts_enabled);
    _audio_source_btn->setEnabled(look.source_enabled);
    _mode_combo->setEnabled(look.answer_settings_enabled);
    _length_combo->setEnabled(look.answer_settings_enabled);
    _screen_btn->setEnabled(look.screen_enabled);
    // The style sheet keys the read-aloud's light on `playing`; it then offers to stop.
    if (!_shown || look.tts_playing != _shown->tts_playing) {
        _tts_btn->setProperty("playing", look.tts_playing);
        _tts_btn->setToolTip(look.tts_playing ? QStringLiteral("Vorlesen beenden")
                                              : QStringLiteral("Vorlesen"));
        repolish(_tts_btn);
    }
    // The recording look is keyed on `recording` too; the pulse's inline style goes with it.
    if (!_shown || look.mic_recording != _shown->mic_recording) {
        _mic_btn->setProperty("recording", look.mic_recording);
        if (!look.mic_recording)
            _mic_btn->setStyleSheet(QString());
        repolish(_mic_btn);
        if (_pulse_timer) { // made after the first render, which records nothing
            if (look.mic_recording)
                _pulse_timer->start(600);
            else
                _pulse_timer->stop();
        }
    }
    _shown = look;
}

void ZelvoraApp::_toggle_recording() {
    if (_facts.recording)
        _stop();
    else
        _start();
}

void ZelvoraApp::_start() {
    // Said at the press, instead of a failure from the service after it.
    if (const QString missing = _missing_engines(); !missing.isEmpty()) {
        _answer_view->show_failure(missing);
        return;
    }
    // The program's own voice must not become part of the question.
    _worker->stop_tts();
    _facts.recording = true;
    _facts.answer = AnswerPhase::none; // the earlier answer is neither shown nor copied any more
    _render();
    _transcript_view->show_text({});
    _transcript_text.clear();
    _screen_question->clear_note();
    _answer_view->clear();
    _last_answer.clear();
    const QVariant device = _device_combo->currentData();
    _worker->start_recording(device.isValid() ? std::optional<int>(device.toInt()) : std::nullopt,
                             _store.transcription_mode());
}

// An answer given while the call was recorded can be asked again or read aloud now.
void ZelvoraApp::_stop() {
    _facts.recording = false;
    _render();
    _worker->stop_recording();
}

void ZelvoraApp::_pulse_tick() {
    if (!_facts.recording) {
        _pulse_timer->stop();
        return;
    }
    _pulse_on = !_pulse_on;
    _mic_btn->setStyleSheet(_pulse_on ? MIC_PULSE_BRIGHT_STYLE : MIC_PULSE_DIM_STYLE);
}

void ZelvoraApp::_on_transcript_partial(const QString &text) {
    _show_transcript(text);
}

void ZelvoraApp::_on_transcript_final(const QString &text) {
    _show_transcript(text);
}

// What goes with the question comes before it: "Bildschirm: 1.234 Zeichen".
void ZelvoraApp::_show_transcript(const QString &text) {
    _transcript_text = text;
    const QString &note = _screen_question->note();
    if (note.isEmpty())
        _transcript_view->show_text(text);
    else
        _transcript_view->show_text(text.isEmpty() ? note : note + QStringLiteral("\n") + text);
}

void ZelvoraApp::_new_conversation() {
    _worker->new_conversation();
    _on_status_changed(QString::fromUtf8("Neues Gespräch"));
}

void ZelvoraApp::_read_screen() {
    _screen_question->ask();
}

void ZelvoraApp::_on_screen_reading(bool reading) {
    _facts.reading_screen = reading;
    _render();
    if (reading)
        _on_status_changed(QStringLiteral("Bildschirm wird gelesen..."));
}

void ZelvoraApp::_on_screen_asking(bool attached) {
    if (attached) { // goes with the question being spoken
        _on_status_changed(status_text(WorkerStatus::recording));
        _show_transcript(_transcript_text);
        return;
    }
    // Asked at once, like a spoken question: the earlier answer leaves the window.
    _worker->stop_tts();
    _facts.answer = AnswerPhase::none;
    _render();
    _answer_view->clear();
    _last_answer.clear();
    _show_transcript({});
}

// A recording goes on without the screen; otherwise nothing was asked.
void ZelvoraApp::_on_screen_failed(const QString &message, bool recording) {
    if (recording) {
        _on_status_changed(status_text(WorkerStatus::recording));
        _on_warning(message);
    } else {
        _on_error(message);
    }
}

void ZelvoraApp::_on_answer_chunk(const QString &text) {
    _last_answer = text;
    _facts.answer = AnswerPhase::streaming;
    _render();
    if (text.isEmpty() && std::exchange(_warning_shown, false))
        _answer_view->clear(); // a new answer of the call: the earlier failure is not its own
    _answer_view->show_markdown(key_points_shown(text));
}

void ZelvoraApp::_on_answer_done() {
    _answer_view->flush();
    _facts.answer = AnswerPhase::done;
    _render();
}

// Each generation records its own question and answer, so overlapping answers don't mix. A
// failed answer is kept only with what arrived, marked plainly as cut off.
void ZelvoraApp::_on_answer_ended(const QString &question, const QString &answer,
                                  const QString &failure) {
    if (question.isEmpty() || answer.isEmpty())
        return;
    if (failure.isEmpty())
        _session_logger.log(question, answer);
    else
        _session_logger.log(question,
                            answer + QStringLiteral("\n\n[Antwort abgebrochen: %1]").arg(failure));
}

void ZelvoraApp::_on_status_changed(const QString &status) {
    ++_status_serial;
    _status_label->setText(status);
    _status_label->setToolTip(QString());
}

void ZelvoraApp::_on_error(const QString &message) {
    qCCritical(lcApp).noquote() << QStringLiteral("Error: %1").arg(message);
    _facts.recording = false;
    _render();
    // At most 60 characters, counted as the user sees them.
    const QList<uint> chars = message.toUcs4();
    const QString shown =
        chars.size() <= 60
            ? message
            : QString::fromUcs4(reinterpret_cast<const char32_t *>(chars.constData()), 57) +
                  QStringLiteral("...");
    _status_label->setText(QStringLiteral("Error: %1").arg(shown));
    _warning_shown = false;
    // The whole message stays in the answer pane until the next press.
    _answer_view->show_failure(QStringLiteral("Error: %1").arg(message));
    // The line is cut short; the whole message is a hover away.
    _status_label->setToolTip(QStringLiteral("Error: %1").arg(message));
    // "Ready" comes back only if nothing has been said on the status line since.
    const quint64 serial = ++_status_serial;
    QTimer::singleShot(5000, this, [this, serial] {
        if (serial != _status_serial)
            return;
        _status_label->setText(status_text(WorkerStatus::ready));
        _status_label->setToolTip(QString());
    });
}

// The recording goes on: the status keeps saying so, the answer pane says what was lost.
void ZelvoraApp::_on_warning(const QString &message) {
    qCWarning(lcApp).noquote() << QStringLiteral("Warning: %1").arg(message);
    _answer_view->show_failure(message);
    _warning_shown = true;
}

void ZelvoraApp::_on_transcription_copied(const QString &question) {
    QApplication::clipboard()->setText(question);
    _answer_view->show_html(COPIED_HTML);
    _last_answer.clear();
    _facts.answer = AnswerPhase::copied;
    _render();
}

void ZelvoraApp::_copy_answer() {
    if (_last_answer.isEmpty())
        return;
    QApplication::clipboard()->setText(key_points_shown(_last_answer));
    _copy_btn->setText(QString::fromUtf8("✅"));
    QTimer::singleShot(1500, this, [this] { _copy_btn->setText(QString::fromUtf8("📋")); });
}

void ZelvoraApp::_regenerate() {
    _facts.answer = AnswerPhase::streaming; // until its answer_done
    _render();
    _answer_view->clear();
    _worker->regenerate();
}

// While it reads aloud the button is lit and offers to stop (_render), and the status line
// says so; the status goes back to "Ready" only if nothing else has been said there since.
void ZelvoraApp::_on_playing_changed(bool playing) {
    _facts.reading_aloud = playing;
    _render();
    if (playing)
        _on_status_changed(QStringLiteral("Liest vor..."));
    else if (_status_label->text() == QLatin1String("Liest vor..."))
        _on_status_changed(status_text(WorkerStatus::ready));
}

// A click while it speaks stops it, whatever the answer pane holds by then.
void ZelvoraApp::_toggle_tts() {
    if (_facts.recording || (_last_answer.isEmpty() && !_facts.reading_aloud))
        return;
    _worker->play_tts(_last_answer);
}

} // namespace zelvora
