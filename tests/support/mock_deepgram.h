#pragma once
// A Deepgram live-transcription stand-in on loopback (wss with the test PKI, or plain ws):
// it records each connection's request, answers audio with "Results" messages as the script
// says, answers CloseStream with a final result, Metadata and a normal close, and can refuse
// the handshake or close mid-stream. A thread per connection.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvora::test {

struct DeepgramScript {
    int refuse_status = 0; // answer the handshake with this status and an error body
    // Set: the refusal says why in its dg-error header alone, with these bytes, and no body.
    std::string refuse_header;
    std::size_t result_every = 0; // an interim "Results" per this many audio bytes
    bool chatter = false;         // send SpeechStarted and Metadata beside the results
    std::size_t close_after = 0;  // close after this many audio bytes (0: never)
    int close_code = 1011;        // 0: drop the connection without a close frame
    std::string close_reason;
    bool ignore_close_stream = false; // no answer to CloseStream
};

std::string deepgram_results(const std::string &transcript, bool is_final);

class MockDeepgram {
public:
    explicit MockDeepgram(bool tls = true);
    ~MockDeepgram();
    MockDeepgram(const MockDeepgram &) = delete;
    MockDeepgram &operator=(const MockDeepgram &) = delete;

    std::string base_url() const;
    void script(const DeepgramScript &script);

    struct Session {
        std::string target, authorization;
        std::size_t audio_bytes = 0;
        int keepalives = 0;
        std::vector<std::string> texts; // every text frame as it came
        bool closed = false;            // the connection has ended
        int peer_close_code = 0;        // the relay's close code, when it closed
    };
    std::vector<Session> sessions();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace zelvora::test
