#pragma once
// A request from outside to end the program: SIGTERM (a service manager, `kill`, the end of a
// desktop session), SIGHUP (the terminal or session went away) or SIGINT (Ctrl+C). The request
// reaches `end` on the GUI thread, from its event loop, so that the program can end as its
// close button ends it. Windows ends a windowed program by closing its windows, which Qt
// already runs through the close sequence: there it installs nothing.

#include <functional>

class QObject;

namespace zelvora {

// Installs the handlers once; `end` runs on the thread of `context`, which owns the listener.
void on_end_request(QObject *context, std::function<void()> end);

} // namespace zelvora
