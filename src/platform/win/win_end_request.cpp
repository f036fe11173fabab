#include "platform/end_request.h"

namespace zelvora {

// Windows asks a windowed program to end by closing its windows (WM_CLOSE, WM_ENDSESSION),
// which Qt turns into the window's close sequence already.
void on_end_request(QObject *, std::function<void()>) {}

} // namespace zelvora
