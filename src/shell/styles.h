#pragma once
// The two style sheets: the overlay window's and the guide dialog's.

#include <QString>

namespace zelvora {

extern const QString STYLESHEET;
extern const QString DIALOG_STYLE;

// Inline styles shared by more than one widget.
extern const QString SCROLL_AREA_STYLE; // borderless scroll area with a thin scroll bar
extern const QString SCROLL_BAR_STYLE;  // the thin scroll bar alone

} // namespace zelvora
