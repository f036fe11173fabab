#pragma once
// Program-wide constants: version, backend addresses, option tables and the capture format.

#include <QString>

#include <array>

namespace zelvora {

extern const char *const VERSION;
extern const QString BASE_URL;
extern const QString WS_URL;
// PEM file of the CAs the backend's certificate must chain to; empty means the system store.
extern const QString CA_BUNDLE;
// The product's web page, linked from the footer.
extern const QString WEB_URL;

// One row of an option table: the key is stored and sent, the label is shown.
struct Option {
    const char *key;
    const char *label;
};

inline constexpr std::array<Option, 3> ANSWER_MODES{{
    {"interview", "Interview"},
    {"everyday", "Alltag"},
    {"quiz", "Quiz"},
}};
inline constexpr std::array<Option, 3> ANSWER_LENGTHS{{
    {"short", "Kurz"},
    {"medium", "Mittel"},
    {"long", "Lang"},
}};
// German and English first, as the window has always offered them; then the others every
// engine of the service may take (wire::LANGUAGES, in the same order), each in its own words.
inline constexpr std::array<Option, 9> LANGUAGES{{
    {"de", "Deutsch"},
    {"en", "English"},
    {"fr", "Français"},
    {"es", "Español"},
    {"it", "Italiano"},
    {"nl", "Nederlands"},
    {"pl", "Polski"},
    {"pt", "Português"},
    {"tr", "Türkçe"},
}};
// What a recording hears: the microphone, what the computer plays (the other side of a call),
// or both mixed.
inline constexpr std::array<Option, 3> AUDIO_SOURCES{{
    {"microphone", "Mikrofon"},
    {"system", "Systemton"},
    {"both", "Mikrofon + Systemton"},
}};

// Position of key in table, or -1 when the key is not in it.
template <std::size_t N> int option_index(const std::array<Option, N> &table, const QString &key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == QLatin1String(table[i].key))
            return static_cast<int>(i);
    }
    return -1;
}

// Capture format of the whole pipeline.
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr const char *DTYPE = "int16";
inline constexpr int CHUNK_MS = 100;
inline constexpr int CHUNK_SIZE = SAMPLE_RATE * CHUNK_MS / 1000;

// Speech output format.
inline constexpr int TTS_SAMPLE_RATE = 24000;

} // namespace zelvora
