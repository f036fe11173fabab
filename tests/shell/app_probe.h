#pragma once
// Lets the widget tests reach the window's private widgets and handlers.

#include "shell/app.h"
#include "shell/audio_source_button.h"
#include "shell/hotkey_binding.h"
#include "shell/transcript_view.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBrowser>

namespace zelvora {

class ZelvoraAppProbe {
public:
    explicit ZelvoraAppProbe(ZelvoraApp &app)
        : a(app) {}
    ZelvoraApp &a;
    QLabel *status() { return a._status_label; }
    QComboBox *device() { return a._device_combo; }
    QComboBox *mode() { return a._mode_combo; }
    QComboBox *length() { return a._length_combo; }
    QComboBox *lang() { return a._lang_combo; }
    QPushButton *mic() { return a._mic_btn; }
    QPushButton *transcription() { return a._transcription_btn; }
    QPushButton *audio_source() { return a._audio_source_btn; }
    QPushButton *screen() { return a._screen_btn; }
    TranscriptView *transcript() { return a._transcript_view; }
    QTextBrowser *answer() { return a._answer_browser; }
    QPushButton *copy() { return a._copy_btn; }
    QPushButton *regen() { return a._regen_btn; }
    QPushButton *tts() { return a._tts_btn; }
    Worker *worker() { return a._worker.get(); }
    QString hotkey_state() { return a._hotkey->state(); }
    void open_models() { a._open_models(&a); } // what "Modelle…" in the settings does
    QPushButton *button(const QString &text) {
        for (QPushButton *b : a.findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
};

} // namespace zelvora
