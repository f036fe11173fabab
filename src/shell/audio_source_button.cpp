#include "shell/audio_source_button.h"

#include "core/constants.h"
#include "core/store.h"
#include "shell/styles.h"

#include <QLabel>

#include <algorithm>

namespace zelvora {

AudioSourceButton::AudioSourceButton(DeviceStore &store, QWidget *window)
    : _store(store)
    , _auto_mark(new QLabel(QStringLiteral("Auto"), window)) {
    setObjectName(QStringLiteral("audio_source"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(48, 32);
    connect(this, &QPushButton::clicked, this, &AudioSourceButton::_cycle);
    _auto_mark->setObjectName(QStringLiteral("auto_answer"));
    _auto_mark->setStyleSheet(AUTO_ANSWER_STYLE);
    // As high as the pill beside it, as wide as its word: in a row with the microphone's
    // 64 px a label would otherwise stretch to that height.
    _auto_mark->setFixedHeight(32);
    _auto_mark->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _auto_mark->setAlignment(Qt::AlignCenter);
    _auto_mark->setToolTip(
        QString::fromUtf8("Antwortet von selbst, wenn das Gegenüber eine Frage beendet"));
    refresh();
}

std::pair<std::size_t, std::size_t> AudioSourceButton::_source_and_next() const {
    const auto index =
        static_cast<std::size_t>(std::max(0, option_index(AUDIO_SOURCES, _store.audio_source())));
    return {index, (index + 1) % AUDIO_SOURCES.size()};
}

// Microphone, system sound, both, and round again.
void AudioSourceButton::_cycle() {
    _store.audio_source(QString::fromUtf8(AUDIO_SOURCES[_source_and_next().second].key));
    refresh();
}

// The tooltip names the source and the next one.
void AudioSourceButton::refresh() {
    const auto [index, next] = _source_and_next();
    static const char *const glyphs[] = {"🎙️", "💻", "🎙️💻"}; // as emoji, not text
    setText(QString::fromUtf8(glyphs[index]));
    setToolTip(QStringLiteral("Audioquelle: %1 (Klick: %2)")
                   .arg(QString::fromUtf8(AUDIO_SOURCES[index].label),
                        QString::fromUtf8(AUDIO_SOURCES[next].label)));
    setStyleSheet(index == 0 ? AUDIO_SOURCE_MIC_STYLE : AUDIO_SOURCE_SYSTEM_STYLE);
    // The other side is heard only with the system's sound.
    _auto_mark->setVisible(index != 0 && _store.auto_answer());
}

} // namespace zelvora
