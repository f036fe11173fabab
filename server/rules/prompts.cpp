// All the wording that shapes answers lives here, in one table per concern.

#include "rules/prompts.h"
#include "wire.h"

namespace zelvora::server {

namespace {

// A length's wording and token limit sit in one row so that they change together. The limit needs
// room beyond the target, since max_tokens looks at the length alone and any key points come on
// top: long asks for about 350 words and allows 1400 tokens, four for each word.
struct Length {
    const char *key;
    const char *target; // what the prompt asks for
    int tokens;
};

// The order matters: length_of falls back to index 1, so medium has to stay second.
const Length kLengths[] = {
    {"short", "Keep it short: two to four sentences, or at most four bullet points.", 300},
    {"medium", "Aim for a medium length: about one to two short paragraphs (80 to 150 words).",
     700},
    {"long",
     "Give a thorough answer: up to about 350 words, structured with short paragraphs "
     "or bullet points.",
     1400},
};

// Interview is not tested for but is what remains, so an empty, misspelt or differently cased mode
// such as "Quiz" gets its wording too.
const char *mode_text(const std::string &mode) {
    if (mode == "everyday")
        return "Explain the answer the way you would to a friend: plain words, warm, no jargon "
               "unless you explain it.";
    if (mode == "quiz")
        return "Answer with short, crisp facts in a \"did you know\" style; lead with the fact "
               "that answers the question.";
    return "The user is in a job interview. Answer in the first person as the candidate: "
           "confident, well structured, concrete (a short example helps), and honest.";
}

// Case counts in the comparison. The reference points into the static table, so it stays valid
// after the call.
const Length &length_of(const std::string &length) {
    for (const Length &l : kLengths)
        if (length == l.key)
            return l;
    return kLengths[1];
}

} // namespace

std::string system_prompt(const std::string &mode, const std::string &length,
                          const std::string &language, const std::string &key_points_language) {
    // Null for an unknown code, and to be tested before it joins a std::string, where a null
    // pointer is undefined behaviour. For the answer it becomes German; for the key points below
    // it drops the whole paragraph.
    const char *answer_language = wire::language_name(language.c_str());
    std::string text =
        std::string("You answer a spoken question that was transcribed live, so it may "
                    "contain recognition errors; answer what was most likely meant.\n") +
        mode_text(mode) + "\n" + length_of(length).target + "\n" + "Always answer in " +
        (answer_language ? answer_language : "German") +
        ", whatever the language of the question.\n"
        "Format: plain text with Markdown only as follows: **bold**, *italic*, bullet lists "
        "with \"- \", `inline code` and fenced code blocks. No headings, links, tables or "
        "numbered lists.";
    // The program cuts the answer at the marker: it must stand alone on its line, once.
    if (const char *points = wire::language_name(key_points_language.c_str()))
        text += std::string("\nAfter the answer, write a line holding only ") +
                wire::KEY_POINTS_MARKER + ", then the answer's key points in " + points +
                " as a short bullet list (two to five points, each starting with \"- \"). "
                "Write nothing after them, and the marker line nowhere else.";
    return text;
}

int max_tokens(const std::string &length) {
    return length_of(length).tokens;
}

namespace {

// The background follows the system prompt between triple quotes, which show the model where the
// user's words start and end. An empty background adds nothing, so `shortened` counts only when
// there is text to qualify.
std::string with_background(std::string system, const std::string &background, bool shortened) {
    if (background.empty())
        return system;
    return system +
           "\n\nAbout the user, in their own words (their background, the situation they are "
           "in). Draw on it where it fits the question, speak from it in the first person when "
           "answering as them, and never invent facts beyond it:\n\"\"\"\n" +
           background + "\n\"\"\"" +
           (shortened ? "\n(Only the start of it is given here: the rest did not fit. Don't guess "
                        "what the rest says.)"
                      : "");
}

// Without screen text the question goes out unchanged, even when empty. With both, the screen
// comes first and the question is tied to it. With a screen alone, a fixed instruction stands in
// for the question, so the model still has a task.
std::string question_with_screen(const AnswerRequest &r) {
    if (r.screen.empty())
        return r.question;
    std::string text = "Text read from the user's screen (by OCR, so it may contain recognition "
                       "errors):\n\"\"\"\n" +
                       r.screen + "\n\"\"\"\n\n";
    if (r.question.empty())
        return text + "Answer what the screen asks: solve the task, answer the question or "
                      "explain what is shown.";
    return text + "The spoken question, about what the screen shows: " + r.question;
}

} // namespace

AnswerPrompt answer_prompt(const AnswerRequest &r) {
    AnswerPrompt p;
    // The answer's own language when one is asked for, else the one spoken.
    const std::string &language = r.answer_language.empty() ? r.language : r.answer_language;
    p.system = with_background(system_prompt(r.mode, r.length, language, r.key_points_language),
                               r.background, r.background_shortened);
    for (const Turn &t : r.history) {
        // A turn becomes a user and an assistant message, so the roles alternate up to the final
        // question: two earlier turns give five messages.
        p.messages.push_back({"user", t.question});
        // The model should know that an answer it seems to have given stopped short.
        p.messages.push_back(
            {"assistant",
             t.cut ? t.answer + "\n[This answer broke off here, unfinished.]" : t.answer});
    }
    p.messages.push_back({"user", question_with_screen(r)});
    return p;
}

std::string context_sizes(const AnswerRequest &r) {
    // Bytes, not characters, and only the turns' own text: a question of 10 bytes with an answer
    // of 30 adds 40, without the note that answer_prompt puts after a cut answer.
    std::size_t history = 0;
    for (const Turn &t : r.history)
        history += t.question.size() + t.answer.size();
    return "answer context: " + std::to_string(r.history.size()) + " earlier turns (" +
           std::to_string(history) + " bytes), background " + std::to_string(r.background.size()) +
           " bytes, screen " + std::to_string(r.screen.size()) + " bytes";
}

} // namespace zelvora::server
