#include "pipeline/turn_words.h"

#include "pipeline/sound_level.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cstdint>

namespace zelvora {

namespace {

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

// A sentence that stops on one of these is not finished: more must follow ("tell me about
// the", "und", "weil"), or the speaker is still looking for words ("ähm"). Words that often
// end a finished question are left out: stranded prepositions ("where are you from"),
// demonstratives ("wie sehen Sie das"), German verb particles ("wie sieht das aus").
const QSet<QString> &unfinished_endings() {
    static const QSet<QString> set =
        word_set({// English articles, possessives, conjunctions, fillers
                  "the", "a", "an", "my", "your", "our", "their", "its", "of", "and", "or", "but",
                  "because", "if", "whether", "although", "than", "uh", "um", "uhm", "umm", "erm",
                  "er", "ah", "hm", "hmm", "mhm",
                  // German articles, possessives, prepositions, conjunctions, fillers
                  "den", "dem", "des", "ein", "eine", "einen", "einem", "einer", "eines", "ihre",
                  "ihren", "ihrem", "seine", "mein", "meine", "dein", "deine", "von", "für", "über",
                  "bei", "im", "am", "vom", "zum", "zur", "und", "oder", "aber", "weil", "dass",
                  "wenn", "ob", "sondern", "ähm", "äh", "öhm", "ehm", "also"});
    return set;
}

// A short sentence that stops on one of these waits for its subject ("how tall is", "wie alt
// ist"); a long one ends an embedded question with it ("what your biggest weakness is").
const QSet<QString> &auxiliaries() {
    static const QSet<QString> set =
        word_set({"is", "are", "was", "were", "ist", "sind", "war", "waren"});
    return set;
}
constexpr qsizetype kShortSentence = 4;

const QRegularExpression &word_split() {
    static const QRegularExpression split(QStringLiteral("[^\\w']+"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    return split;
}

bool sentence_asks(const QString &sentence, bool ends_with_question_mark) {
    if (ends_with_question_mark)
        return true;
    const QString lower = sentence.toLower();
    QStringList words = lower.split(word_split(), Qt::SkipEmptyParts);
    while (!words.isEmpty() && fillers().contains(words.first()))
        words.removeFirst();
    if (words.isEmpty())
        return false;
    if (question_openers().contains(words.first()))
        return true;
    static const QSet<QString> pronouns = {QStringLiteral("sie"), QStringLiteral("du"),
                                           QStringLiteral("ihr"), QStringLiteral("es")};
    if (words.size() > 1 && german_verbs().contains(words[0]) && pronouns.contains(words[1]))
        return true;
    const QString joined = u' ' + words.join(u' ') + u' ';
    return std::any_of(asking_phrases().begin(), asking_phrases().end(),
                       [&](const QString &p) { return joined.contains(u' ' + p + u' '); });
}

// The sentences of `text`, each with the punctuation that ends it.
const QRegularExpression &sentence_pattern() {
    static const QRegularExpression sentence(QStringLiteral("([^.!?;]+)([.!?;]*)"));
    return sentence;
}

// Where the last sentence of `text` begins.
qsizetype sentence_start(const QString &text) {
    for (qsizetype i = text.size() - 1; i >= 0; --i)
        if (text[i] == u'.' || text[i] == u'!' || text[i] == u'?' || text[i] == u';')
            return i + 1;
    return 0;
}

} // namespace

TurnWords::Reading TurnWords::read(const QString &text) {
    if (!asks(text))
        return Reading::none;
    return unfinished(text) ? Reading::unfinished : Reading::complete;
}

bool TurnWords::unfinished(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    const QChar last = trimmed.back();
    if (last == u'?' || last == u'!' || last == u'.')
        return trimmed.endsWith(QStringLiteral("...")) || trimmed.endsWith(QChar(0x2026));
    if (last == u',' || last == u'-' || last == QChar(0x2026) || last == QChar(0x2013))
        return true;
    const QStringList words =
        trimmed.mid(sentence_start(trimmed)).toLower().split(word_split(), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return false;
    return unfinished_endings().contains(words.last()) ||
           (words.size() <= kShortSentence && auxiliaries().contains(words.last()));
}

QString TurnWords::plain(const QString &text) {
    return text.toLower().split(word_split(), Qt::SkipEmptyParts).join(u' ');
}

bool TurnWords::voiced(const QByteArray &block) {
    return rms(reinterpret_cast<const std::int16_t *>(block.constData()),
               static_cast<std::size_t>(block.size()) / sizeof(std::int16_t)) > kSpeechRms;
}

bool TurnWords::asks(const QString &text) {
    for (auto it = sentence_pattern().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(1).trimmed().isEmpty())
            continue;
        if (sentence_asks(m.captured(1), m.captured(2).contains(u'?')))
            return true;
    }
    return false;
}

} // namespace zelvora
