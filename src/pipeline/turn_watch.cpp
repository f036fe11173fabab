/*
 * Decides when a pause in the other side's speech should trigger an answer. Sound blocks and word
 * changes each leave a time behind, and due() weighs those two times against the caller's clock
 * before it looks at the text. The text is cut into sentences, and one that asks is enough: by its
 * question mark, its opening words or a phrase inside it. After an answer the caller resets the
 * times with answered(), so that the same pause doesn't count twice.
 */
#include "pipeline/turn_watch.h"

#include "pipeline/sound_level.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cstdint>

namespace zelvora {

namespace {

// Entries are compared with lower-cased words, so they must be lower case themselves. They are
// decoded as UTF-8 for the umlauts, and a word listed twice is kept once.
QSet<QString> word_set(std::initializer_list<const char *> list) {
    QSet<QString> set;
    for (const char *w : list)
        set.insert(QString::fromUtf8(w));
    return set;
}

// Words a sentence may open with before what it asks ("So, what …", "Und wie …").
const QSet<QString> &fillers() {
    static const QSet<QString> set =
        word_set({"so",    "and", "okay", "ok",    "well",  "now",  "then",  "alright",
                  "right", "but", "also", "und",   "na",    "gut",  "jetzt", "dann",
                  "noch",  "nun", "okay", "schön", "prima", "aber", "ja",    "oder"});
    return set;
}

// A sentence that opens with one of these asks.
const QSet<QString> &question_openers() {
    static const QSet<QString> set = word_set(
        {// English question words and auxiliaries
         "what", "what's", "whats", "why", "how", "how's", "when", "where", "where's", "who",
         "who's", "whom", "whose", "which", "do", "does", "did", "are", "is", "was", "were", "have",
         "has", "had", "can", "could", "would", "will", "should", "shall", "may", "might", "isn't",
         "aren't", "don't", "doesn't", "didn't", "won't", "wouldn't",
         // English requests
         "tell", "explain", "describe", "walk", "give", "name", "list", "show", "talk", "imagine",
         "suppose", "define", "compare", "write", "please", "elaborate", "summarize", "summarise",
         "let's", "lets",
         // German question words
         "was", "warum", "wieso", "weshalb", "weswegen", "wie", "wann", "wo", "woher", "wohin",
         "wer", "wen", "wem", "wessen", "welche", "welcher", "welches", "welchen", "welchem",
         "womit", "wofür", "worüber", "wodurch", "wozu", "woran", "worauf", "inwiefern",
         // German requests
         "erzählen", "erzähl", "erklären", "erklär", "beschreiben", "beschreib", "nennen", "nenn",
         "geben", "gib", "zeigen", "zeig", "sagen", "sag", "schildern", "vergleichen", "definieren",
         "bitte", "stellen", "stell"});
    return set;
}

// German verbs that open a yes/no question when "Sie", "du" or "ihr" follows ("Haben Sie …").
const QSet<QString> &german_verbs() {
    static const QSet<QString> set = word_set(
        {"haben",     "hast",      "habt",     "sind",      "bist",    "seid",     "können",
         "kannst",    "könnt",     "könnten",  "würden",    "würdest", "kennen",   "kennst",
         "wissen",    "weißt",     "arbeiten", "arbeitest", "möchten", "möchtest", "wollen",
         "willst",    "gibt",      "hatten",   "hattest",   "waren",   "warst",    "machen",
         "machst",    "finden",    "findest",  "glauben",   "glaubst", "denken",   "denkst",
         "sehen",     "siehst",    "mögen",    "magst",     "dürfen",  "darfst",   "sollten",
         "solltest",  "hätten",    "hättest",  "wären",     "wärst",   "nutzen",   "nutzt",
         "verwenden", "verwendest"});
    return set;
}

// Phrases that ask wherever they stand in a sentence.
const QStringList &asking_phrases() {
    // Each phrase is matched against lower-cased words joined by single spaces, so an entry with a
    // capital, a comma or a double space would never match.
    static const QStringList list = {
        QStringLiteral("tell me"),
        QStringLiteral("can you"),
        QStringLiteral("could you"),
        QStringLiteral("would you"),
        QStringLiteral("i'd like to know"),
        QStringLiteral("i would like to know"),
        QStringLiteral("i want to know"),
        QStringLiteral("i'm curious"),
        QStringLiteral("walk me through"),
        QStringLiteral("können sie"),
        QStringLiteral("könnten sie"),
        QStringLiteral("kannst du"),
        QStringLiteral("würden sie"),
        QStringLiteral("ich möchte wissen"),
        QStringLiteral("ich würde gern wissen"),
        QStringLiteral("ich würde gerne wissen"),
        QStringLiteral("mich interessiert"),
        QStringLiteral("mich würde interessieren"),
        QString::fromUtf8("erzählen sie"),
        QString::fromUtf8("erklären sie"),
    };
    return list;
}

// The checks run from the cheapest to the widest: the mark, the opening word, a verb with its
// pronoun, then a phrase anywhere.
bool sentence_asks(const QString &sentence, bool ends_with_question_mark) {
    if (ends_with_question_mark)
        return true;
    // The Unicode option makes \w cover umlauts; without it "für" would split into "f" and "r".
    // The apostrophe stays inside a word so that "what's" matches its entry.
    static const QRegularExpression word_split(QStringLiteral("[^\\w']+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    const QString lower = sentence.toLower();
    QStringList words = lower.split(word_split, Qt::SkipEmptyParts);
    // Only leading fillers go: "So, and why" is judged by "why", while "Okay, ja" ends up empty
    // and asks nothing.
    while (!words.isEmpty() && fillers().contains(words.first()))
        words.removeFirst();
    if (words.isEmpty())
        return false;
    if (question_openers().contains(words.first()))
        return true;
    // "es" is here for "Gibt es …".
    static const QSet<QString> pronouns = {QStringLiteral("sie"), QStringLiteral("du"),
                                           QStringLiteral("ihr"), QStringLiteral("es")};
    if (words.size() > 1 && german_verbs().contains(words[0]) && pronouns.contains(words[1]))
        return true;
    // The spaces at both ends let a phrase match at the edges of the sentence, and only as whole
    // words: "can you" isn't found in "can your".
    const QString joined = u' ' + words.join(u' ') + u' ';
    return std::any_of(asking_phrases().begin(), asking_phrases().end(),
                       [&](const QString &p) { return joined.contains(u' ' + p + u' '); });
}

} // namespace

// A quiet block changes nothing, so the time kept is the end of the latest speech.
void TurnWatch::heard(const QByteArray &block, double at) {
    if (voiced(block))
        _last_voiced = at;
}

void TurnWatch::words_changed(double at) {
    _last_words = at;
}

// Zero stands for "not heard yet". Once speech was heard its time wins, even if the words changed
// later.
double TurnWatch::turn_end() const {
    return _last_voiced > 0.0 ? _last_voiced : _last_words;
}

bool TurnWatch::due(double now, const QString &their_words, bool words_pending) const {
    const double end = turn_end();
    // With words last changed at 10.0 and still pending, nothing is due before 14.0; after that
    // they no longer hold the answer.
    if (words_pending && now - _last_words < kPendingHold)
        return false;
    // Without the check on end, a turn with no times would count as quiet since 0. Speech that
    // ended at 10.0 passes at 11.5 (1.5 against 1.2), but not at 11.0.
    return end > 0.0 && now - end >= kPause && !their_words.trimmed().isEmpty() &&
           asks(their_words);
}

void TurnWatch::answered() {
    _last_voiced = 0.0;
    _last_words = 0.0;
}

bool TurnWatch::voiced(const QByteArray &block) {
    // The size is in bytes and rms() takes samples, two bytes each.
    return rms(reinterpret_cast<const std::int16_t *>(block.constData()),
               static_cast<std::size_t>(block.size()) / sizeof(std::int16_t)) > kSpeechRms;
}

bool TurnWatch::asks(const QString &text) {
    // "Okay. And why?" gives "Okay" with "." and " And why" with "?". Text without punctuation is
    // one sentence.
    static const QRegularExpression sentence(QStringLiteral("([^.!?;]+)([.!?;]*)"));
    for (auto it = sentence.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(1).trimmed().isEmpty())
            continue;
        // The marks are captured as a run, so "?!" counts as a question too.
        if (sentence_asks(m.captured(1), m.captured(2).contains(u'?')))
            return true;
    }
    return false;
}

} // namespace zelvora
