// The speech-to-text socket's text messages as the service reads them: the program's requests,
// what of them goes on to a provider, which of a provider's messages reach the program, and
// what a provider's refusal of the handshake tells the user.

#include "rules/socket_messages.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wire = zelvora::wire;
using namespace zelvora::server;

// Each row sends one text through both program_request and provider_request, so what a request is
// taken for and what is forwarded are held together: in these rows to_provider is set exactly when
// the request is not Other.
TEST(SocketMessages, TheProgramsRequests) {
    const struct {
        const char *name;
        std::string text;
        // Other stands for broken input as well as for unknown types. Cut-off JSON, a list, a
        // numeric type and an empty text must all come back as Other, and an exception thrown on
        // one of them would fail the test.
        ProgramRequest request;
        // Compared character by character, with nullopt meaning that nothing is forwarded. The
        // spaced KeepAlive must lose its blanks and newline, and the CloseStream that carries a
        // token must come out with its type alone.
        std::optional<std::string> to_provider;
    } cases[] = {
        {"close the stream", R"({"type":"CloseStream"})", ProgramRequest::CloseStream,
         R"({"type":"CloseStream"})"},
        {"keep alive, spaced", "{ \"type\" : \"KeepAlive\" }\n", ProgramRequest::KeepAlive,
         R"({"type":"KeepAlive"})"},
        {"finalize", R"({"type":"Finalize"})", ProgramRequest::Finalize, R"({"type":"Finalize"})"},
        {"the rest of a request stays here", R"({"type":"CloseStream","token":"v1.t.abc"})",
         ProgramRequest::CloseStream, R"({"type":"CloseStream"})"},
        {"a type is matched as spelled", R"({"type":"closestream"})", ProgramRequest::Other,
         std::nullopt},
        {"a type that is no text", R"({"type":5})", ProgramRequest::Other, std::nullopt},
        {"no type", R"({"kind":"CloseStream"})", ProgramRequest::Other, std::nullopt},
        {"a list", R"(["CloseStream"])", ProgramRequest::Other, std::nullopt},
        {"not JSON", "CloseStream", ProgramRequest::Other, std::nullopt},
        {"cut short", R"({"type":"CloseStr)", ProgramRequest::Other, std::nullopt},
        {"empty", "", ProgramRequest::Other, std::nullopt},
        {"the service's own message back", R"({"type":"SessionLimit","max_seconds":600})",
         ProgramRequest::Other, std::nullopt},
    };
    for (const auto &c : cases) {
        // Both expectations below are non-fatal and print no row name themselves, so the trace
        // tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(program_request(c.text), c.request);
        EXPECT_EQ(provider_request(c.text), c.to_provider);
    }
}

// The type alone decides, not the shape: the row with a channel and a transcript but no type is
// held back, as is a bare word that is not JSON.
TEST(SocketMessages, OnlyAProvidersResultsReachTheProgram) {
    const struct {
        const char *name;
        std::string message;
        bool passes;
    } cases[] = {
        {"a result",
         R"({"type":"Results","channel_index":[0,1],"duration":1.04,"start":0.0,)"
         R"("is_final":true,"speech_final":true,"channel":{"alternatives":)"
         R"([{"transcript":"what is a thread","confidence":0.98,"words":[]}]}})",
         true},
        {"metadata",
         R"({"type":"Metadata","transaction_key":"deprecated","request_id":"8d7e",)"
         R"("sha256":"1d9a","created":"2027-01-04T01:00:00.000Z","duration":3.2,"channels":1})",
         false},
        {"speech started", R"({"type":"SpeechStarted","channel":[0,1],"timestamp":0.48})", false},
        {"utterance end", R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":2.4})", false},
        {"no type", R"({"channel":{"alternatives":[{"transcript":"hi"}]}})", false},
        {"not JSON", "Results", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(passes_to_program(c.message), c.passes) << c.name;
    // The rows above spell out "Results" themselves; this ties that spelling to the shared wire
    // constant, so changing the constant alone fails here.
    EXPECT_EQ(message_type(R"({"type":"Results"})"), wire::RESULTS_MESSAGE);
}

// The rows fix an order of sources: a text under err_msg, message or error in the body, then the
// header, then the bare status. An HTML body or a numeric err_msg counts as no message.
TEST(SocketMessages, AProvidersRefusalSaysWhy) {
    // The rows repeat this value literally in a body and in a header, where *** must replace it,
    // so change them together.
    const std::string kSecret = "dg-secret-4711";
    // Rows append the status and, only if there is a reason, a colon and the reason: 502 with
    // empty body and header must end in "HTTP 502".
    const std::string head = "speech-to-text provider refused the connection: HTTP ";
    const struct {
        const char *name;
        int status;
        std::string body, header, text;
    } cases[] = {
        {"Deepgram's error body", 401,
         R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials.","request_id":"8d7e"})", "",
         head + "401: Invalid credentials."},
        {"a message of another shape", 400, R"({"message":"model not found"})", "",
         head + "400: model not found"},
        {"an error member", 403, R"({"error":"forbidden"})", "", head + "403: forbidden"},
        {"the body first, then the header", 400, R"({"err_msg":"bad language"})", "bad request",
         head + "400: bad language"},
        {"the header when the body says nothing", 400, "<html>Bad Request</html>",
         "UNSUPPORTED_LANGUAGE", head + "400: UNSUPPORTED_LANGUAGE"},
        {"a message that is no text", 500, R"({"err_msg":42})", "", head + "500"},
        {"nothing at all", 502, "", "", head + "502"},
        {"the key echoed", 401, R"({"err_msg":"bad key dg-secret-4711"})", "",
         head + "401: bad key ***"},
        {"the key in the header", 401, "", "token dg-secret-4711 revoked",
         head + "401: token *** revoked"},
        // A close frame carries UTF-8 only: a header's stray bytes become U+FFFD.
        {"a header in Latin-1", 400, "", "Sprache nicht unterst\xfctzt",
         head + "400: Sprache nicht unterst\uFFFDtzt"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(provider_refusal(c.status, c.body, c.header, kSecret), c.text) << c.name;
}
