#pragma once
// Bytes from outside need not be text: a model's tokens are pieces of bytes (a character may
// be split across two of them, and a model with poor weights may produce bytes that are no
// text at all), and a provider or a proxy in front of it may send anything. The program and
// every JSON body get text.

#include <string>

namespace zelvora::server {

// Takes from the front of `pending` every whole UTF-8 character, each invalid byte (and NUL)
// turned into U+FFFD; a character still incomplete at the end stays in `pending` unless `at_end`
// (then it, too, becomes U+FFFD).
std::string take_whole_characters(std::string &pending, bool at_end);

} // namespace zelvora::server
