#pragma once
// The two style sheets: the overlay window's and the guide dialog's.

#include <QString>

namespace zelvora {

extern const QString STYLESHEET;
// The guide's sheet. The guide is the window's child and so inherits the window's sheet:
// every property the window's sheet gives a selector the guide uses is set here again.
extern const QString DIALOG_STYLE;
// The settings dialog's sheet: the guide's, with its check box, key field and state lines.
extern const QString SETTINGS_DIALOG_STYLE;
// The language section's combo boxes and row labels in "Einstellungen".
extern const QString LANGUAGE_SETTINGS_STYLE;

// Inline styles shared by more than one widget.
extern const QString SCROLL_AREA_STYLE; // borderless scroll area with a thin scroll bar
extern const QString SCROLL_BAR_STYLE;  // the thin scroll bar alone

// Inline styles of single widgets; set on a widget, they override the sheets above.
extern const QString ANSWER_DOCUMENT_STYLE;     // the answer view's HTML: tight margins
extern const QString TRANSCRIPTION_ON_STYLE;    // the "T" toggle, on
extern const QString TRANSCRIPTION_OFF_STYLE;   // the "T" toggle, off
extern const QString AUDIO_SOURCE_MIC_STYLE;    // the audio source: the microphone alone
extern const QString AUDIO_SOURCE_SYSTEM_STYLE; // the audio source: system sound, or both
extern const QString AUTO_ANSWER_STYLE;         // answers by itself when the other side asks
extern const QString SCREEN_BUTTON_STYLE;       // the screen's button beside the audio source
extern const QString MIC_PULSE_BRIGHT_STYLE;    // the recording microphone's two pulse looks
extern const QString MIC_PULSE_DIM_STYLE;
extern const QString VERSION_LABEL_STYLE; // the footer's version, dot and grip mark
extern const QString FOOTER_DOT_STYLE;
extern const QString GRIP_STYLE;
extern const QString GUIDE_QUESTION_STYLE; // a question in the guide's FAQ
extern const QString MODEL_TITLE_STYLE;    // a model's name in the models' setup

// The transcript and the answer view at a font size in pixels.
QString transcript_style(int font_size);
QString answer_style(int font_size);
// The footer's link to `url`, showing `text` (both HTML-escaped here).
QString footer_link_html(const QString &url, const QString &text);
// The answer view's note that the transcript went to the clipboard.
extern const QString COPIED_HTML;
extern const QString FAILURE_HTML; // %1: the failure's text, HTML-escaped

} // namespace zelvora
