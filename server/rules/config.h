#pragma once
// The service's configuration: where it listens, its certificate, engines and limits.
// Secrets never live here: they come from files or the environment (see load_secret).

#include "wire.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace zelvora::server {

struct Limits {
    std::size_t max_body_bytes = std::size_t{128} * 1024; // an answer's context fits
    std::size_t max_ws_message_bytes = std::size_t{64} * 1024;
    int stt_max_session_seconds = 600;
    int stt_idle_seconds = 15;
    // Sockets the local speech-to-text hears at once; past them a socket is refused at once
    // (0: what the engine serves in real time on the cores the process may use).
    int stt_max_local_sockets = 0;
    int tokens_per_device_per_minute = 20;
    int max_concurrent_sessions = 256; // speech-to-text sockets and answer streams together
    int max_connections = 4096;        // open TLS connections; lowered to fit the descriptor limit
    int max_speech_chars = 2000;       // characters of one speech request's text
    int rate_limit_devices = 100000;   // devices the token rate limit remembers at once
    int max_sessions_per_device = 0;   // 0: no cap of its own below max_concurrent_sessions
    // Where the limits live: "memory" (this instance alone) or "redis" (every instance).
    std::string store = "memory";
    int session_ttl_seconds = 30;        // Redis: a session's slot lapses unless refreshed
    int max_speech_requests = 8;         // speech syntheses at once, in all
    int max_speech_per_device = 2;       // and from one device
    int tls_handshake_seconds = 5;       // a connection's time to finish its TLS handshake
    int max_handshakes_per_address = 64; // connections of one address still in their handshake
    // An answer's context: earlier turns are kept newest first up to the history budget, the
    // rest dropped; a background or a screen text past its limit is refused with 413.
    int max_history_chars = 12000;
    int max_background_chars = wire::MAX_BACKGROUND_CHARS; // the program's limit too
    int max_screen_chars = 20000;
    // An answer stream's head waits this long for the engine's refusal (which then keeps its
    // status), then goes out; while nothing comes, a comment line after every keep-alive
    // interval, well below any proxy's read time-out.
    int answer_head_wait_ms = 1000;
    int answer_keepalive_ms = 5000;
    struct Redis {
        std::string host = "127.0.0.1";
        int port = 6379;
        std::string password_env = "ZELVORA_REDIS_PASSWORD";
        std::string password_file;
        std::string key_prefix = "zelvora:";
        bool tls = false;
    } redis;
};

struct Config {
    std::string listen_address = "127.0.0.1";
    int port = 8443; // 0: any free port (the chosen one is printed)
    std::string cert_file;
    std::string key_file;
    std::string token_secret_file; // generated (0600) at first start when missing
    // A user's own service: the certificate and key are made (self-signed, for localhost)
    // when missing, every request must carry the key of access_key_file in ACCESS_HEADER,
    // and lock_file keeps a second instance from starting.
    bool make_certificate = false;
    std::string access_key_file; // empty: no access key asked for
    std::string lock_file;       // empty: none
    // The secret before the last rotation: its tokens are accepted for one token lifetime
    // after the start, while new ones are signed with token_secret_file's.
    std::string previous_token_secret_file;
    int instances = 1; // of the deployment; past 1 the secret must be given, never generated
    int token_ttl_seconds = 3600;
    int threads = 2;
    Limits limits;
    // Each also "auto": chosen at start from the keys and models there (engine_choice.h).
    std::string stt_engine = "pocketsphinx"; // whisper | pocketsphinx | deepgram | scripted | none
    std::string answer_engine = "none";      // anthropic | openai | llama | scripted | none
    std::string tts_engine = "espeak";       // espeak | openai | elevenlabs | scripted | none
    nlohmann::json scenarios = nlohmann::json::object(); // scripted engines, by device id
    nlohmann::json providers = nlohmann::json::object(); // relays: base_url, model, key_env...
    std::string pocketsphinx_model_dir = "/usr/share/pocketsphinx/model/en-us";
    int pocketsphinx_pool_size = 2; // decoders kept loaded ahead of need (0: one per handshake)
    std::string llama_model_file;   // the local answer engine's GGUF model
    int llama_threads = 0; // its threads at most (0: the cores of cpu_budget.h's usable_cpus())
    int llama_context_tokens = 4096; // question, prompt and answer together
    int llama_max_waiting = 2;       // questions waiting while one is answered; more are refused
    std::string whisper_model_file;  // the local speech-to-text's model (whisper.cpp's format)
    int whisper_threads = 0;         // its threads at most (0: as llama_threads)
    unsigned llama_seed = 0;         // the sampler's seed (0: a new one for every answer)
};

// The environment variables that take the place of the token secrets' files.
inline constexpr const char *TOKEN_SECRET_ENV = "ZELVORA_TOKEN_SECRET";
inline constexpr const char *PREVIOUS_TOKEN_SECRET_ENV = "ZELVORA_TOKEN_SECRET_PREVIOUS";

// One key of the configuration file: where it sits, what takes its place, its default, how its
// value is read and checked, and what --help says of it. load_config and the help both walk
// the table of them, so that a key is named, read and documented in one row.
struct ConfigKey {
    const char *path;        // in the file: "port", "limits.redis.tls"; a section: "limits"
    const char *environment; // a variable of the environment that takes its place ("": none)
    // Reads the key into `c`: `value` is the file's (null when the file has none), `base` the
    // file's directory. Throws std::runtime_error, or nlohmann's error for a wrong type.
    std::function<void(const nlohmann::json *value, Config &c, const std::string &base)> read;
    // The default as the help shows it (null for a section).
    std::function<std::string(const Config &defaults)> shown;
    // False when the value read is out of its range; `fault` then says what to mend.
    std::function<bool(const Config &c)> valid;
    const char *fault;
    const char *help;    // lines, each beside or under the key
    const char *example; // lines under the key of what its object may hold ("": none)
};
const std::vector<ConfigKey> &config_keys();

// Reads a configuration file; relative paths in it are taken from the file's directory.
// Throws std::runtime_error naming the file and the fault.
Config load_config(const std::string &path);

// A secret from the environment variable `env` when set, else from `file` (trailing
// whitespace dropped). Empty when neither holds one.
std::string load_secret(const char *env, const std::string &file);

// What --help prints: the usage and every key of the table with its default.
std::string config_help();

} // namespace zelvora::server
