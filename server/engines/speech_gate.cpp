/*
 * Decides by level and wording whether an utterance was really speech. SoundFloor averages the
 * level of quiet frames and counts the milliseconds of an utterance that stand above it.
 * unheard_because weighs such a count together with the decoded text and whisper's no-speech
 * probability, and names the first reason to drop the text. Apart from the bracket test, the text
 * checks run on a normalized copy, so the phrases they look for must be written in that form.
 */
#include "engines/speech_gate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

namespace zelvora::server {

namespace {

// The result is in sample units, 0 to 32768, the scale kQuietest is written in. n divides the sum,
// so it must be above 0.
double rms(const int16_t *frame, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += static_cast<double>(frame[i]) * frame[i];
    return std::sqrt(sum / n);
}

// Lower case (ASCII and the German capitals), letters and digits only, one blank between
// words: "Vielen Dank!" and "vielen dank." are one line.
std::string normalized(const std::string &text) {
    std::string out;
    // A blank is only remembered here and written before the next letter or digit, so blanks at
    // either end vanish and a run of them becomes one.
    bool blank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC3 && i + 1 < text.size()) { // Ä Ö Ü ä ö ü ß, and the rest of Latin-1
            auto next = static_cast<unsigned char>(text[i + 1]);
            // In UTF-8 these capitals lie 0x20 below their small letters: Ä is C3 84 and becomes
            // C3 A4, which is ä. ß (C3 9F) lies just outside the range and stays as it is.
            if (next >= 0x80 && next <= 0x9E && next != 0x97) // the capitals, × left out
                next = static_cast<unsigned char>(next + 0x20);
            if (blank && !out.empty())
                out += ' ';
            blank = false;
            out += static_cast<char>(c);
            out += static_cast<char>(next);
            ++i;
        } else if (std::isalnum(c)) {
            if (blank && !out.empty())
                out += ' ';
            blank = false;
            out += static_cast<char>(std::tolower(c));
        } else if (c == ' ' || c == '-' || c == '\n' || c == '\t') {
            blank = true;
        } // other punctuation goes without a trace: "amara.org" is "amaraorg"
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// Expects normalized text, where only blanks part the words. A hit inside a longer word doesn't
// end the search: in "abruf br" the one at 1 fails and the one at 6 counts.
bool has_word(std::string_view text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + 1)) {
        const bool begins = at == 0 || text[at - 1] == ' ';
        const bool ends = at + word.size() == text.size() || text[at + word.size()] == ' ';
        if (begins && ends)
            return true;
    }
    return false;
}

// A year is four digits from 1900 to 2099 standing as a word of their own: "zdf 2017" has one,
// "12017" has none, because a digit comes before the "20".
bool has_year(std::string_view text) {
    for (std::size_t i = 0; i + 4 <= text.size(); ++i)
        if ((text.substr(i, 2) == "19" || text.substr(i, 2) == "20") && std::isdigit(text[i + 2]) &&
            std::isdigit(text[i + 3]) && (i == 0 || text[i - 1] == ' ') &&
            (i + 4 == text.size() || text[i + 4] == ' '))
            return true;
    return false;
}

// A text that is one bracket or one pair of stars describes a sound: "[Musik]", "(Applaus)",
// "*lacht*" (not "[a] and [b]").
bool is_sound_description(const std::string &text) {
    const auto begin = text.find_first_not_of(' ');
    const auto end = text.find_last_not_of(' ');
    if (begin == std::string::npos || end == begin)
        return false;
    const char open = text[begin];
    const char close = open == '[' ? ']' : open == '(' ? ')' : open == '*' ? '*' : '\0';
    // The first closing sign after the opening one must also be the last character that isn't a
    // blank. The search starts one further on, or an opening star would be found as its own end.
    return close && text.find(close, begin + 1) == end;
}

} // namespace

// A noise of 0 means nothing measured yet, so the first frame sets it outright instead of creeping
// up from zero. Later frames move it by a hundredth of the difference: at 100, a frame of 200
// gives 101.
void SoundFloor::quiet_frame(const int16_t *frame) {
    const double level = rms(frame, kFrameSamples);
    // About a second to follow a change of the room (a window opened, a fan started).
    _noise = _noise == 0.0 ? level : 0.99 * _noise + 0.01 * level;
}

int SoundFloor::sound_ms(const std::vector<int16_t> &audio) const {
    // A noise of 50 puts the floor at 150; a noise of 20 would give only 60, so kQuietest holds.
    const double floor = std::max(kQuietest, kAboveNoise * _noise);
    int frames = 0;
    // Only whole frames are measured; samples left over at the end don't count.
    for (std::size_t at = 0; at + kFrameSamples <= audio.size(); at += kFrameSamples)
        if (rms(audio.data() + at, kFrameSamples) >= floor)
            ++frames;
    return frames * 10;
}

bool is_subtitle_credit(const std::string &text) {
    const std::string t = normalized(text);
    if (t.find("amaraorg") != std::string::npos)
        return true;
    for (const char *start : {"subtitles by", "subtitled by", "captions by", "transcription by",
                              "copyright", "untertitelung"})
        if (starts_with(t, start))
            return true;
    // "Untertitel" may also open an ordinary sentence, so alone it proves nothing: "Untertitel
    // bitte einschalten" is no credit. "Untertitelung" was already accepted above without further
    // evidence.
    if (!starts_with(t, "untertitel"))
        return false;
    // "Untertitel im Auftrag des ZDF, 2017": a broadcaster, a commission or a year.
    if (has_year(t))
        return true;
    for (const char *word :
         {"auftrag", "zdf", "ard", "swr", "wdr", "ndr", "mdr", "br", "hr", "rbb", "funk"})
        if (has_word(t, word))
            return true;
    return false;
}

// The whole text must be the line, not just contain it: "Das war's!" becomes "das wars" and
// matches, "Danke, bis morgen" doesn't. A new entry needs small letters and no punctuation or it
// can never match, and the array's size must grow with it.
bool is_stock_line(const std::string &text) {
    static const std::array<std::string_view, 34> lines = {"vielen dank",
                                                           "vielen dank fürs zuschauen",
                                                           "danke fürs zuschauen",
                                                           "vielen dank für ihre aufmerksamkeit",
                                                           "danke",
                                                           "danke schön",
                                                           "dankeschön",
                                                           "tschüss",
                                                           "und tschüss",
                                                           "bis zum nächsten mal",
                                                           "bis bald",
                                                           "bis dann",
                                                           "ciao",
                                                           "das wars",
                                                           "musik",
                                                           "applaus",
                                                           "lachen",
                                                           "stille",
                                                           "thank you",
                                                           "thank you very much",
                                                           "thank you for watching",
                                                           "thanks for watching",
                                                           "thanks",
                                                           "bye",
                                                           "bye bye",
                                                           "goodbye",
                                                           "see you next time",
                                                           "please subscribe",
                                                           "you",
                                                           "so",
                                                           "music",
                                                           "applause",
                                                           "laughter",
                                                           "silence"};
    const std::string t = normalized(text);
    return std::find(lines.begin(), lines.end(), t) != lines.end();
}

// The first three tests look at the text alone and drop it however loud the utterance was. The
// bracket test needs the raw text, since normalizing removes the brackets.
std::string unheard_because(const std::string &text, float no_speech_prob, int sound_ms) {
    if (normalized(text).empty())
        return "no words";
    if (is_sound_description(text))
        return "a description of a sound";
    if (is_subtitle_credit(text))
        return "a subtitle credit";
    const bool little_sound = sound_ms < kLittleSoundMs;
    if (no_speech_prob >= kNoSpeech && little_sound)
        return "no speech";
    // Either sign is enough for a stock line: "Danke" over 400 ms is dropped at any probability,
    // over 900 ms it is dropped at 0.35 and kept at 0.1. Other words over 900 ms are kept even at
    // 0.7.
    if (is_stock_line(text) && (little_sound || no_speech_prob >= kStockLineNoSpeech))
        return "a stock line over little sound";
    return {};
}

} // namespace zelvora::server
