#pragma once
// The window's first text can't be measured before the system's font configuration is read,
// which takes a few milliseconds. Where fonts come from fontconfig (Linux), it is read on a
// thread of its own while the application connects to the display; elsewhere the thread
// returned is empty.

#include <thread>

namespace zelvora {

std::jthread start_font_warm_up();

} // namespace zelvora
