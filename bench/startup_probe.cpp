// Start-up benchmark: starts the program N times on the current X display and measures the
// time from exec to the map of its window, and the resident memory one second later.
// Usage: startup_probe PROGRAM [RUNS]   (HOME should be a scratch directory)

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    std::vector<double> shown_ms, rss_mib;
    for (int run = 0; run < runs; ++run) {
        XSync(display, True); // drop events of the previous run
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            execl(argv[1], argv[1], static_cast<char *>(nullptr));
            _exit(127);
        }
        bool mapped = false;
        while (!mapped) {
            XEvent event;
            XNextEvent(display, &event);
            mapped = event.type == MapNotify;
        }
        shown_ms.push_back(std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - start)
                               .count());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss_mib.push_back(rss_kib(pid) / 1024.0);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::printf("runs: %d\nshown after: median %.1f ms (min %.1f, max %.1f)\n"
                "idle RSS after 1 s: median %.1f MiB\n",
                runs, median(shown_ms), *std::min_element(shown_ms.begin(), shown_ms.end()),
                *std::max_element(shown_ms.begin(), shown_ms.end()), median(rss_mib));
    XCloseDisplay(display);
    return 0;
}
