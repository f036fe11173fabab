// Start-up benchmark: starts a program and a reference program N times each, in turn, on
// the current X display, and measures the time from exec to the map of its window, and the
// resident memory and the shared libraries mapped one second later. Taking them in turn keeps a
// busy moment of the machine from landing on one side only. Usage: startup_probe RUNS PROGRAM
// REFERENCE [OTHER...]   (HOME should be a scratch directory) Every further program is measured in
// the same rounds and set beside the same reference.

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The shared libraries a process has mapped, each file once.
int libraries_mapped(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> files;
    std::string line;
    while (std::getline(maps, line)) {
        const size_t path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos)
            files.insert(line.substr(path));
    }
    return static_cast<int>(files.size());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
    const char *program;
    std::vector<double> shown_ms, rss_mib, libraries;
};

// One start: exec, wait for a window of the child to map, wait a second, read its memory.
void measure(Display *display, Figures &f) {
    XSync(display, True); // drop events of the previous run
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The program's own log lines would bury the figures.
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(f.program, f.program, static_cast<char *>(nullptr));
        _exit(127);
    }
    bool mapped = false;
    while (!mapped) {
        XEvent event;
        XNextEvent(display, &event);
        mapped = event.type == MapNotify;
    }
    f.shown_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    f.rss_mib.push_back(rss_kib(pid) / 1024.0);
    f.libraries.push_back(libraries_mapped(pid));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

void print(const Figures &f) {
    const char *slash = std::strrchr(f.program, '/');
    std::printf("%-12s shown after: median %6.1f ms (min %6.1f, max %6.1f)   "
                "idle RSS after 1 s: median %5.1f MiB (%5.1f MB), %3.0f shared libraries\n",
                slash ? slash + 1 : f.program, median(f.shown_ms),
                *std::min_element(f.shown_ms.begin(), f.shown_ms.end()),
                *std::max_element(f.shown_ms.begin(), f.shown_ms.end()), median(f.rss_mib),
                median(f.rss_mib) * 1.048576, median(f.libraries));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s RUNS PROGRAM REFERENCE [OTHER...]\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    std::vector<Figures> figures; // the program, the reference, the others
    for (int i = 2; i < argc; ++i)
        figures.push_back({argv[i], {}, {}, {}});
    for (Figures &f : figures) // a first start of each warms the page cache, not counted
        measure(display, f);
    for (Figures &f : figures) {
        f.shown_ms.clear();
        f.rss_mib.clear();
        f.libraries.clear();
    }
    for (int run = 0; run < runs; ++run)
        for (Figures &f : figures)
            measure(display, f);
    std::printf("runs: %d each, in turn; the second is the reference\n", runs);
    for (const Figures &f : figures)
        print(f);
    const Figures &reference = figures[1];
    for (const Figures &f : figures)
        if (&f != &reference)
            std::printf("%s / reference: start-up %.2fx, idle RSS %.2fx\n",
                        std::strrchr(f.program, '/') ? std::strrchr(f.program, '/') + 1 : f.program,
                        median(f.shown_ms) / median(reference.shown_ms),
                        median(f.rss_mib) / median(reference.rss_mib));
    XCloseDisplay(display);
    return 0;
}
