// Linked into every test program of the ThreadSanitizer build only.
//
// Qt 6.4's QProcess starts a child with clone(CLONE_VM | CLONE_VFORK): until it execs, the
// child runs on the parent's memory, and the libc calls it makes there go through
// ThreadSanitizer's interceptors, which then update the state of the parent thread that
// started it. That state is left inconsistent: afterwards TSan loses synchronisation that
// thread performed (a lock taken before the child ran shows up as "created" at another
// thread's later lock, a thread's creation stops ordering what came before it) and reports
// races on fields that every thread only touches under one mutex. Every test that starts
// PulseAudio, the service or a helper with QProcess was hit. TSan turns a plain vfork() into
// a fork() for this reason, but it doesn't intercept clone().
//
// Here such a clone becomes a fork(), which TSan does intercept and handle: the child runs
// the same function on a copy of the memory and exits with its result. A pidfd asked for
// with CLONE_PIDFD is opened for the new process, so that Qt waits on it as before. Every
// other clone goes to libc unchanged.

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>

namespace {
// From the kernel's clone flags; <sched.h> isn't included, so that the definition below
// doesn't have to repeat its declaration's noexcept.
constexpr int kCloneVm = 0x00000100, kCloneVfork = 0x00004000, kClonePidfd = 0x00001000;
using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);
} // namespace

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) {
    va_list more;
    va_start(more, arg);
    auto *parent_tid = va_arg(more, pid_t *);
    void *tls = va_arg(more, void *);
    auto *child_tid = va_arg(more, pid_t *);
    va_end(more);

    if ((flags & kCloneVm) && (flags & kCloneVfork)) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(fn(arg));
        if (pid > 0 && (flags & kClonePidfd) && parent_tid)
            *reinterpret_cast<int *>(parent_tid) =
                static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        return pid;
    }
    static const auto real = reinterpret_cast<CloneFn>(dlsym(RTLD_NEXT, "clone"));
    return real(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
