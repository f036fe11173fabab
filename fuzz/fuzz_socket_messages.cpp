// Any bytes as a text message on the speech-to-text socket, from the program or from the
// provider it is relayed to, and as a provider's refusal of the handshake: each is read
// without a fault, the program's requests reach the provider only rebuilt from their type,
// only results pass on to the program, and a refusal's text names the status, never the key,
// and can go out in a close frame and a JSON body.

#include "fuzz_checks.h"
#include "rules/socket_messages.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

using namespace zelvora;
using namespace zelvora::server;

namespace {

const std::string kSecret = "dg-secret-4711";

using fuzz::is_text;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    const std::string type = message_type(bytes);
    const ProgramRequest request = program_request(bytes);
    const bool known = type == wire::CLOSE_STREAM_MESSAGE || type == wire::KEEP_ALIVE_MESSAGE ||
                       type == wire::FINALIZE_MESSAGE;
    if (known != (request != ProgramRequest::Other))
        std::abort();
    const auto upstream = provider_request(bytes);
    if (upstream.has_value() != known)
        std::abort();
    if (upstream && *upstream != nlohmann::json{{"type", type}}.dump())
        std::abort();
    if (passes_to_program(bytes) != (type == wire::RESULTS_MESSAGE))
        std::abort();

    // The body up to the first line break, the error header after it.
    const std::size_t cut = bytes.find('\n');
    const std::string body = bytes.substr(0, cut);
    const std::string header = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
    const std::string refusal = provider_refusal(401, body, header, kSecret);
    if (refusal.rfind("speech-to-text provider refused the connection: HTTP 401", 0) != 0)
        std::abort();
    if (refusal.find(kSecret) != std::string::npos || !is_text(refusal))
        std::abort();
    return 0;
}
