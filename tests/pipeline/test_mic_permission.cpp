// The microphone permission probe over a fake AVFoundation layer, and its Linux answer.

#include "pipeline/mic_permission.h"
#include "platform/avfoundation.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zelvora;
using namespace zelvora::test;

namespace {

// A scripted AVFoundation: what it has, what it answers, and when the user replies.
class FakeAVFoundation : public AVFoundationLayer {
public:
    bool bundle = true;
    bool load_throws = false;
    bool has_class = true;
    int status = 3;
    bool status_throws = false;
    std::optional<bool> user_answer; // none: the user never answers
    int answer_after_ms = 10;
    bool request_throws = false;
    int requests = 0;
    std::vector<std::thread> handlers;

    ~FakeAVFoundation() override {
        for (auto &t : handlers)
            t.join();
    }
    bool load_framework() override {
        if (load_throws)
            throw std::runtime_error("dlopen failed");
        return bundle;
    }
    bool has_capture_device_class() override { return has_class; }
    int class_status() override { return answer_status("class"); }
    int function_status() override { return answer_status("function not found"); }
    void class_request(std::function<void(bool)> handler) override { request(handler); }
    void function_request(std::function<void(bool)> handler) override { request(handler); }

private:
    int answer_status(const char *why) {
        if (status_throws)
            throw std::runtime_error(why);
        return status;
    }
    void request(std::function<void(bool)> handler) {
        ++requests;
        if (request_throws)
            throw std::runtime_error("request failed");
        const bool answer = user_answer.value_or(true);
        const int delay = user_answer ? answer_after_ms : 400; // a late handler after no answer
        handlers.emplace_back([handler, answer, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            handler(answer);
        });
    }
};

} // namespace

TEST(MicPermission, ProbeOutcomes) {
    const struct {
        const char *name;
        std::function<void(FakeAVFoundation &)> setup;
        const char *result;
        const char *line; // the line the probe must log
        int requests;
    } cases[] = {
        {"authorized", [](auto &) {}, "authorized",
         "INFO zelvora.mic_permission: Microphone permission: authorized", 0},
        {"restricted", [](auto &f) { f.status = 1; }, "denied",
         "WARNING zelvora.mic_permission: Microphone permission: denied/restricted (status=1)", 0},
        {"denied", [](auto &f) { f.status = 2; }, "denied",
         "WARNING zelvora.mic_permission: Microphone permission: denied/restricted (status=2)", 0},
        {"user grants",
         [](auto &f) {
             f.status = 0;
             f.user_answer = true;
         },
         "authorized", "INFO zelvora.mic_permission: Microphone permission granted by user", 1},
        {"user refuses",
         [](auto &f) {
             f.status = 7;
             f.user_answer = false;
         },
         "denied", "WARNING zelvora.mic_permission: Microphone permission denied by user", 1},
        {"user never answers", [](auto &f) { f.status = 0; }, "denied",
         "WARNING zelvora.mic_permission: Microphone permission denied by user", 1},
        {"no bundle", [](auto &f) { f.bundle = false; }, "unavailable",
         "DEBUG zelvora.mic_permission: AVFoundation framework not found", 0},
        {"framework fails to load", [](auto &f) { f.load_throws = true; }, "unavailable",
         "DEBUG zelvora.mic_permission: AVFoundation not available: dlopen failed, skipping "
         "permission check",
         0},
        {"class fails", [](auto &f) { f.status_throws = true; }, "unavailable",
         "DEBUG zelvora.mic_permission: Failed to check authorization status: class", 0},
        {"no class, no functions",
         [](auto &f) {
             f.has_class = false;
             f.status_throws = true;
         },
         "unavailable",
         "DEBUG zelvora.mic_permission: Failed to check authorization status (C API): function not "
         "found",
         0},
        {"no class, functions work",
         [](auto &f) {
             f.has_class = false;
             f.status = 0;
             f.user_answer = true;
         },
         "authorized",
         "DEBUG zelvora.mic_permission: AVCaptureDevice class not found, using C functions", 1},
        {"request via C fails",
         [](auto &f) {
             f.has_class = false;
             f.status = 0;
             f.request_throws = true;
         },
         "unavailable",
         "DEBUG zelvora.mic_permission: Failed to request permission via C API: request failed", 1},
    };
    for (const auto &c : cases) {
        LogCapture log;
        FakeAVFoundation fake;
        c.setup(fake);
        EXPECT_EQ(probe_microphone_permission(fake, std::chrono::milliseconds(200)), c.result)
            << c.name;
        EXPECT_TRUE(log.contains(c.line))
            << c.name << ": " << log.lines().join(" | ").toStdString();
        EXPECT_EQ(fake.requests, c.requests) << c.name;
    } // a handler that comes after the wait finds its state intact (joined in ~FakeAVFoundation)
}

TEST(MicPermission, LinuxAnswersAtOnceAndTheMessageIsFixed) {
    LogCapture log;
    EXPECT_EQ(ensure_microphone_permission(), "unavailable");
    EXPECT_TRUE(log.lines().isEmpty());
    const QString message = get_permission_error_message();
    EXPECT_EQ(message.size(), 119);
    EXPECT_EQ(message.split('\n'),
              (QStringList{
                  "Mikrofonzugriff verweigert.", "", "Bitte erlaube den Zugriff unter:",
                  QString::fromUtf8("Systemeinstellungen → Datenschutz & Sicherheit → Mikrofon")}));
    EXPECT_EQ(message.left(57),
              QString::fromUtf8("Mikrofonzugriff verweigert.\n\nBitte erlaube den Zugriff un"));
}
