#pragma once
// What every program of the tree sets up first in main, before Qt or a thread starts.

namespace zelvora {

// On Windows, Qt's regular expressions run without PCRE2's JIT. A match that outgrows the
// JIT's stack gives its thread a thread_local stack of its own, and mingw-w64's runtime frees a
// thread's TLS before it runs the destructors of a DLL's thread_local objects: the thread's
// end then frees that stack through freed memory and the process crashes (seen in a call's
// worker threads). Elsewhere nothing changes.
void prepare_process();

} // namespace zelvora
