#pragma once
// Linux's two ways to a global hotkey: the X11 grab, and the desktop's global shortcuts
// portal, which is the only one that works on Wayland (an XWayland grab fires only while an
// X11 window has the focus).

#include "platform/global_hotkey.h"

namespace zelvora {

std::unique_ptr<GlobalHotkey> make_x11_hotkey(const KeyCombination &combination);

} // namespace zelvora
