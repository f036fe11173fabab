// All the wording that shapes answers lives here, in one table per concern.

#include "prompts.h"

namespace zelvora::server {

namespace {

// system_prompt() takes target and max_tokens() takes tokens from the same row, so a change to the
// wording usually needs its limit changed with it.
struct Length {
    const char *key;
    const char *target; // what the prompt asks for
    int tokens;
};

// length_of() falls back to the row at index 1, so medium must stay second when rows are added or
// moved.
const Length kLengths[] = {
    {"short", "Keep it short: two to four sentences, or at most four bullet points.", 300},
    {"medium", "Aim for a medium length: about one to two short paragraphs (80 to 150 words).",
     700},
    {"long",
     "Give a thorough answer: up to about 350 words, structured with short paragraphs "
     "or bullet points.",
     1400},
};

// Interview is the fall-through and isn't compared by name, so a new mode needs its own branch
// before the last return or it gets the interview wording.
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

// The reference points into the constant table, so it stays valid after the call.
const Length &length_of(const std::string &length) {
    for (const Length &l : kLengths)
        if (length == l.key)
            return l;
    return kLengths[1];
}

} // namespace

std::string system_prompt(const std::string &mode, const std::string &length,
                          const std::string &language) {
    // Just the exact text "en" gives English; "EN", an empty text and "de" give German.
    const std::string answer_language = language == "en" ? "English" : "German";
    // The first literal is wrapped in std::string because two plain literals can't be joined with
    // +.
    return std::string("You answer a spoken question that was transcribed live, so it may "
                       "contain recognition errors; answer what was most likely meant.\n") +
           mode_text(mode) + "\n" + length_of(length).target + "\n" + "Always answer in " +
           answer_language +
           ", whatever the language of the question.\n"
           "Format: plain text with Markdown only as follows: **bold**, *italic*, bullet lists "
           "with \"- \", `inline code` and fenced code blocks. No headings, links, tables or "
           "numbered lists.";
}

int max_tokens(const std::string &length) {
    return length_of(length).tokens;
}

} // namespace zelvora::server
