#pragma once
// Screenshots that only the desktop may take. On Wayland a program can't read the screen
// itself: the desktop's screenshot portal takes it, and may ask the user first. X11, Windows
// and macOS let the program grab the screen (through Qt), so nothing here is used there.

#include <QObject>
#include <QString>

#include <functional>

namespace zelvora {

// Whether this session takes screenshots through the desktop.
bool screenshots_through_desktop();

// Asks the desktop for a screenshot of the whole screen. `done` runs once, on the thread of
// `context`, with the image file's path or why there is none (the user declined, no portal,
// no answer within `timeout_ms`). Nothing runs once `context` is gone.
void desktop_screenshot(QObject *context, std::function<void(QString path, QString failure)> done,
                        int timeout_ms = 60000);

} // namespace zelvora
