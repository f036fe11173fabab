#include "shell/styles.h"

namespace zelvora {

const QString STYLESHEET = QStringLiteral(
    "QMainWindow { background-color: #18181c; border: 1px solid #333338; border-radius: 12px; }\n"
    "QWidget#central { background: transparent; }\n"
    "QLabel { color: #e0e0e0; background: transparent; }\n"
    "QLabel#title { font-size: 15px; font-weight: bold; color: #ffffff; }\n"
    "QLabel#status { font-size: 12px; color: #8a8a8e; }\n"
    "QLabel#section { font-size: 11px; font-weight: bold; color: #8a8a8e; padding-top: 4px; }\n"
    "QPlainTextEdit#transcript { font-size: 13px; color: #c8c8cc; padding: 6px; "
    "background-color: rgba(255, 255, 255, 8); border-radius: 6px; border: none; }\n"
    "QPlainTextEdit#transcript QScrollBar:vertical { width: 4px; background: transparent; }\n"
    "QPlainTextEdit#transcript QScrollBar::handle:vertical { background: rgba(255,255,255,30); "
    "border-radius: 2px; }\n"
    "QPlainTextEdit#transcript QScrollBar::add-line:vertical, "
    "QPlainTextEdit#transcript QScrollBar::sub-line:vertical { height: 0px; }\n"
    "QTextBrowser#answer { font-size: 13px; color: #34c759; padding: 6px; "
    "background-color: rgba(52, 199, 89, 10); border-radius: 6px; border: none; }\n"
    "QComboBox { background-color: rgba(255, 255, 255, 12); color: #e0e0e0; "
    "border: 1px solid rgba(255, 255, 255, 20); border-radius: 6px; padding: 4px 8px; "
    "font-size: 12px; }\n"
    "QComboBox::drop-down { border: none; }\n"
    "QComboBox QAbstractItemView { background-color: #2c2c2e; color: #e0e0e0; "
    "selection-background-color: #3a3a3c; }\n"
    "QPushButton#mic { background-color: rgba(255, 255, 255, 12); color: #ffffff; "
    "border: 2px solid rgba(255, 255, 255, 25); border-radius: 32px; font-size: 28px; "
    "min-width: 64px; max-width: 64px; min-height: 64px; max-height: 64px; }\n"
    "QPushButton#mic:hover { background-color: rgba(255, 255, 255, 20); }\n"
    "QPushButton#mic[recording=\"true\"] { background-color: rgba(255, 59, 48, 180); "
    "border-color: rgba(255, 59, 48, 220); }\n"
    "QPushButton#action { background-color: rgba(255, 255, 255, 10); color: #8a8a8e; "
    "border: 1px solid rgba(255, 255, 255, 15); border-radius: 6px; padding: 5px 12px; "
    "font-size: 12px; }\n"
    "QPushButton#action:hover { background-color: rgba(255, 255, 255, 18); color: #e0e0e0; }\n"
    "QPushButton#action:disabled { color: #48484a; background-color: rgba(255, 255, 255, 5); }\n"
    // Read-aloud while it plays: lit in the answer's green.
    "QPushButton#action[playing=\"true\"] { background-color: rgba(52, 199, 89, 60); "
    "color: #ffffff; border: 1px solid rgba(52, 199, 89, 200); }\n"
    "QPushButton#winbtn_close { background-color: #ff5f57; border: none; border-radius: 7px; }\n"
    "QPushButton#winbtn_close:hover { background-color: #ff3b30; }\n"
    "QPushButton#winbtn_min { background-color: #febc2e; border: none; border-radius: 7px; }\n"
    "QPushButton#winbtn_min:hover { background-color: #f0a000; }\n"
    "QPushButton#winbtn_max { background-color: #28c840; border: none; border-radius: 7px; }\n"
    "QPushButton#winbtn_max:hover { background-color: #20a835; }\n"
    "QComboBox#settings { font-size: 11px; padding: 2px 6px; min-height: 22px; "
    "max-height: 22px; }\n"
    "QPushButton#shop { background-color: rgba(52, 199, 89, 15); color: #34c759; "
    "border: 1px solid rgba(52, 199, 89, 40); border-radius: 6px; padding: 3px 8px; "
    "font-size: 11px; }\n"
    "QPushButton#shop:hover { background-color: rgba(52, 199, 89, 25); }\n");

const QString DIALOG_STYLE = QStringLiteral(
    "QDialog { background-color: #1e1e22; }\n"
    "QLabel { color: #e0e0e0; background: transparent; }\n"
    "QLabel#heading { font-size: 15px; font-weight: bold; color: #ffffff; }\n"
    "QLabel#info { font-size: 12px; color: #8a8a8e; }\n"
    "QLabel#section { font-size: 13px; font-weight: bold; color: #c8c8cc; padding-top: 0px; "
    "margin: 0px; }\n"
    // The dialogs' buttons ("Schließen", "Datei wählen…") in the dark theme.
    "QPushButton { color: #e0e0e0; background-color: rgba(255, 255, 255, 15); "
    "border: 1px solid rgba(255, 255, 255, 40); border-radius: 6px; padding: 4px 14px; "
    "font-size: 12px; }\n"
    "QPushButton:hover { background-color: rgba(255, 255, 255, 25); }\n");

const QString SETTINGS_DIALOG_STYLE =
    DIALOG_STYLE +
    QStringLiteral("QCheckBox { color: #e0e0e0; font-size: 13px; spacing: 8px; }\n"
                   "QCheckBox::indicator { width: 14px; height: 14px; border-radius: 3px; "
                   "border: 1px solid rgba(255,255,255,60); background: rgba(255,255,255,15); }\n"
                   "QCheckBox::indicator:checked { background: rgba(10,132,255,200); "
                   "border-color: rgba(10,132,255,255); }\n"
                   "QLineEdit { color: #e0e0e0; background: rgba(255,255,255,15); "
                   "border: 1px solid rgba(255,255,255,40); border-radius: 4px; padding: 3px 6px; "
                   "font-size: 13px; }\n"
                   "QPlainTextEdit { color: #e0e0e0; background-color: rgba(255,255,255,12); "
                   "border: 1px solid rgba(255,255,255,40); border-radius: 4px; padding: 2px; "
                   "font-size: 12px; selection-background-color: rgba(10,132,255,160); }\n"
                   "QLabel#state, QLabel#hotkey_state { font-size: 12px; color: #c8c8cc; }\n"
                   "QLabel#problem { font-size: 12px; color: #ff9f0a; }\n"
                   // Every choice in the dialog (where answers come from, the languages).
                   "QComboBox { background-color: rgba(255, 255, 255, 15); color: #e0e0e0; "
                   "border: 1px solid rgba(255, 255, 255, 40); border-radius: 4px; "
                   "padding: 2px 6px; font-size: 13px; min-height: 22px; }\n"
                   "QComboBox::drop-down { border: none; }\n"
                   "QComboBox QAbstractItemView { background-color: #2c2c2e; color: #e0e0e0; "
                   "selection-background-color: rgba(10, 132, 255, 160); }\n");

const QString LANGUAGE_SETTINGS_STYLE =
    QStringLiteral("QLabel { color: #e0e0e0; font-size: 13px; }\n"
                   "QLabel#info { font-size: 12px; color: #8a8a8e; }\n"
                   "QLabel#section { font-size: 13px; font-weight: bold; color: #c8c8cc; }\n");

const QString SCROLL_BAR_STYLE = QStringLiteral(
    "QScrollBar:vertical { width: 4px; background: transparent; }"
    "QScrollBar::handle:vertical { background: rgba(255,255,255,30); border-radius: 2px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }");

const QString SCROLL_AREA_STYLE =
    QStringLiteral("QScrollArea { border: none; background: transparent; }") + SCROLL_BAR_STYLE;

const QString ANSWER_DOCUMENT_STYLE =
    QStringLiteral("body { margin: 0; padding: 0; }"
                   "p { margin: 0 0 2px 0; padding: 0; }"
                   "ul, ol { margin: 0 0 2px 0; padding-left: 16px; }"
                   "li { margin: 0 0 1px 0; padding: 0; }"
                   "pre { margin: 2px 0; }");

const QString TRANSCRIPTION_ON_STYLE = QStringLiteral(
    "QPushButton#transcription_toggle { background-color: rgba(10, 132, 255, 200); color: white; "
    "border: 1px solid rgba(10, 132, 255, 255); border-radius: 16px; font-weight: bold; "
    "font-size: 13px; font-family: monospace; }");
const QString TRANSCRIPTION_OFF_STYLE = QStringLiteral(
    "QPushButton#transcription_toggle { background-color: rgba(255, 255, 255, 15); "
    "color: rgba(255, 255, 255, 120); border: 1px solid rgba(255, 255, 255, 30); "
    "border-radius: 16px; font-weight: bold; font-size: 13px; font-family: monospace; }");

// The pill beside "T": like the toggle, muted for the microphone and lit blue when the system's
// sound is heard too. It keeps its look while a recording disables it. Its glyphs are larger
// than the toggle's letter: an emoji at 13 px is a smudge of 12.
const QString AUDIO_SOURCE_MIC_STYLE =
    QStringLiteral("QPushButton#audio_source { background-color: rgba(255, 255, 255, 15); "
                   "color: rgba(255, 255, 255, 120); border: 1px solid rgba(255, 255, 255, 30); "
                   "border-radius: 16px; font-size: 17px; padding: 0px; }");
const QString AUDIO_SOURCE_SYSTEM_STYLE = QStringLiteral(
    "QPushButton#audio_source { background-color: rgba(10, 132, 255, 200); color: white; "
    "border: 1px solid rgba(10, 132, 255, 255); border-radius: 16px; font-size: 17px; "
    "padding: 0px; }");

// The automatic answer's mark beside the audio source: a pill as high as the buttons beside
// it (the window gives it their height), in the source's blue but fainter: a state, not a
// button.
const QString AUTO_ANSWER_STYLE = QStringLiteral(
    "QLabel#auto_answer { background-color: rgba(10, 132, 255, 40); color: #c8c8cc; "
    "border: 1px solid rgba(10, 132, 255, 160); border-radius: 16px; font-size: 11px; "
    "padding: 0px 8px; }");

// The screen's button: the muted pill of the audio source's, round.
const QString SCREEN_BUTTON_STYLE =
    QStringLiteral("QPushButton#screen { background-color: rgba(255, 255, 255, 15); "
                   "color: rgba(255, 255, 255, 120); border: 1px solid rgba(255, 255, 255, 30); "
                   "border-radius: 16px; font-size: 13px; }");

const QString MIC_PULSE_BRIGHT_STYLE =
    QStringLiteral("QPushButton#mic { background-color: rgba(255, 59, 48, 220); "
                   "border-color: rgba(255, 59, 48, 255); }");
const QString MIC_PULSE_DIM_STYLE =
    QStringLiteral("QPushButton#mic { background-color: rgba(255, 59, 48, 120); "
                   "border-color: rgba(255, 59, 48, 180); }");

const QString VERSION_LABEL_STYLE = QStringLiteral("color: rgba(255,255,255,90); font-size: 10px;");
const QString FOOTER_DOT_STYLE = QStringLiteral("color: rgba(255,255,255,60); font-size: 10px;");
const QString GRIP_STYLE = QStringLiteral("color: rgba(255,255,255,20); font-size: 14px;");
const QString GUIDE_QUESTION_STYLE =
    QStringLiteral("color: #e0e0e0; font-size: 12px; font-weight: bold; padding-top: 4px;");
const QString MODEL_TITLE_STYLE = QStringLiteral("font-weight: bold; color: #e0e0e0;");

QString transcript_style(int font_size) {
    return QStringLiteral("QPlainTextEdit#transcript { font-size: ") + QString::number(font_size) +
           QStringLiteral("px; color: #c8c8cc; padding: 6px; background-color: rgba(255, 255, "
                          "255, 8); border-radius: 6px; border: none; }");
}

QString answer_style(int font_size) {
    return QStringLiteral("QTextBrowser#answer { font-size: ") + QString::number(font_size) +
           QStringLiteral("px; color: #34c759; padding: 6px; background-color: rgba(52, 199, 89, "
                          "10); border-radius: 6px; border: none; }") +
           SCROLL_BAR_STYLE;
}

QString footer_link_html(const QString &url, const QString &text) {
    return QStringLiteral("<a href=\"%1\" style=\"color: rgba(52,199,89,180); "
                          "text-decoration: none; font-size: 10px;\">%2</a>")
        .arg(url.toHtmlEscaped(), text.toHtmlEscaped());
}

// A failure's whole text below the answer (or in its place), in the mic's recording red.
const QString FAILURE_HTML =
    QStringLiteral("<p style=\"color: #ff6b60; white-space: pre-wrap;\">%1</p>");

const QString COPIED_HTML =
    QStringLiteral("<p style=\"color: #34c759; font-family: monospace;\">Kopiert!</p>");

} // namespace zelvora
