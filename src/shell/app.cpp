#include "shell/app.h"

#include "core/audio.h"
#include "core/constants.h"
#include "core/logging.h"
#include "core/store.h"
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
#include <QTextBrowser>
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

ZelvoraApp::ZelvoraApp(DeviceStore &store, BackendClient *backend, AudioDeviceList *devices)
    : _store(store)
    , _backend(backend) {
    PortAudioDeviceList portaudio_devices;
    _init_ui(devices ? *devices : portaudio_devices);
    _restore_position();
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
    event->accept();
}

} // namespace zelvora
