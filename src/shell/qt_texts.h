#pragma once
// Qt's own texts in German, as the rest of the window speaks: key names in the hotkey field
// ("Strg+Umschalt+R"), its placeholder, the standard dialogs' buttons.

namespace zelvora {

// Loads Qt's German translation once (from Qt's translations folder) and installs it in the
// running application. False, and Qt's English texts stay, when it isn't installed.
bool install_qt_german_texts();

} // namespace zelvora
