#pragma once
// AudioSourceButton: what a recording hears (the microphone, the system's sound, both) as a
// glyph beside "T", lit when more than the microphone is heard. A click moves to the next
// source and stores it at once; a running recording keeps the source it started with. Beside
// it, the "Auto" mark shows while the other side's questions are answered by themselves.

#include <QPushButton>

#include <cstddef>
#include <utility>

class QLabel;

namespace zelvora {

class DeviceStore;

class AudioSourceButton : public QPushButton {
public:
    // The mark is a child of `window`, never a window of its own; `store` must outlive this.
    AudioSourceButton(DeviceStore &store, QWidget *window);

    // Goes into the row beside the button.
    QLabel *auto_mark() const { return _auto_mark; }
    // Shows the stored source again: it, or the automatic answer, may have changed elsewhere.
    void refresh();

private:
    // The stored source's position among AUDIO_SOURCES, and the one a click moves to.
    std::pair<std::size_t, std::size_t> _source_and_next() const;
    void _cycle();

    DeviceStore &_store;
    QLabel *_auto_mark;
};

} // namespace zelvora
