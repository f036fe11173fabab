#include "rules/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelvora::server {

namespace fs = std::filesystem;
using nlohmann::json;

const char *const CONFIG_HELP =
    R"(zelvora-backend: the zelvora service (HTTPS and WSS on one TLS port).

Usage: zelvora-backend --config FILE
       zelvora-backend --help

The configuration file is JSON; every member is optional except the certificate:
  "listen_address": "127.0.0.1"     address to listen on
  "port": 8443                      TLS port (0: any free port; the chosen one is printed)
  "cert_file": "server.pem"         certificate chain (PEM)
  "key_file": "server.key"          private key (PEM)
  "token_secret_file": "token-secret"
                                    HMAC key for query tokens; created with mode 0600 at
                                    first start when missing, whole or not at all (an empty
                                    or short file is replaced, with a log line).
                                    ZELVORA_TOKEN_SECRET in the environment takes its place.
  "make_certificate": false         true: cert_file and key_file are made when missing
                                    (a self-signed certificate for localhost, 127.0.0.1
                                    and ::1; the key readable by its owner only)
  "access_key_file": ""             a key every request must carry in X-Zelvora-Access
                                    (a user's own service: no other user of the machine
                                    can use it); empty: none asked for
  "lock_file": ""                   held while the service runs: a second one with the
                                    same file stops at once with exit code 3
  "previous_token_secret_file": ""  the secret before a rotation: tokens signed with it are
                                    accepted for token_ttl_seconds after the start, new ones
                                    are signed with the new secret.
                                    ZELVORA_TOKEN_SECRET_PREVIOUS takes its place.
  "instances": 1                    instances of this deployment (behind a load balancer).
                                    Past 1 the secret must be given (file or environment,
                                    the same for all): it is never generated.
  "token_ttl_seconds": 3600         lifetime of a query token
  "threads": 2                      I/O threads
  "engines": {"stt": "pocketsphinx", "answers": "none", "tts": "espeak"}
                                    each also "auto": a provider's key first (its key_env
                                    or key_file), then the model file named below when it
                                    is there, then pocketsphinx and espeak-ng, else none
                                    stt: whisper | pocketsphinx | deepgram | scripted | none
                                    answers: anthropic | openai | llama | scripted | none
                                             (none answers 503)
                                    tts: espeak | openai | elevenlabs | scripted | none
                                         (espeak: espeak-ng, English through flite)
  "providers": {                    the relays; every member optional
    "deepgram": {"base_url": "wss://api.deepgram.com", "model": "nova-2",
                 "key_env": "DEEPGRAM_API_KEY", "key_file": "",
                 "ca_file": "", "keepalive_seconds": 3},
    "anthropic": {"base_url": "https://api.anthropic.com", "model": "claude-sonnet-4-5",
                  "key_env": "ANTHROPIC_API_KEY", "key_file": ""},
    "openai": {"base_url": "https://api.openai.com", "model": "gpt-4o-mini",
               "key_env": "OPENAI_API_KEY"}       (Ollama: "http://localhost:11434")
    "openai_speech": {"base_url": ..., "model": "gpt-4o-mini-tts",
                      "voices": {"de": "alloy", "en": "alloy"}},
    "elevenlabs": {"model": "eleven_multilingual_v2", "key_env": "ELEVENLABS_API_KEY",
                   "voices": {"de": "<voice id>", "en": "<voice id>"}}}
  "limits": {"max_body_bytes": 131072, "max_ws_message_bytes": 65536,
             "stt_max_session_seconds": 600, "stt_idle_seconds": 15,
             "stt_max_local_sockets": 0,
             "tokens_per_device_per_minute": 20, "max_concurrent_sessions": 256,
             "max_connections": 4096, "max_speech_chars": 2000,
             "rate_limit_devices": 100000, "max_sessions_per_device": 0,
             "store": "memory", "session_ttl_seconds": 30,
             "max_speech_requests": 8, "max_speech_per_device": 2,
             "tls_handshake_seconds": 5, "max_handshakes_per_address": 64,
             "max_history_chars": 12000, "max_background_chars": 20000,
             "max_screen_chars": 20000, "answer_head_wait_ms": 1000,
             "answer_keepalive_ms": 5000,
             "redis": {"address": "127.0.0.1:6379",
                       "password_env": "ZELVORA_REDIS_PASSWORD", "password_file": "",
                       "key_prefix": "zelvora:", "tls": false}}
                                    stt_max_local_sockets: sockets the local speech-to-text
                                    hears at once; past them a socket closes at once with
                                    the reason (0: what the engine serves in real time on
                                    the cores the service may use: pocketsphinx 2 a core,
                                    whisper 1 a core).
                                    max_connections is lowered to fit the open-file limit
                                    (raised to its hard limit at start); past it a new
                                    connection is closed at once.
                                    store "redis": the token rate and the session counts
                                    hold across every instance using the same Redis; a
                                    session's slot lapses session_ttl_seconds after its
                                    instance stopped refreshing it. Redis unreachable: new
                                    sessions and tokens are refused with 503 until it is back.
                                    A connection has tls_handshake_seconds to finish its TLS
                                    handshake; past max_handshakes_per_address connections of
                                    one address in their handshake, the next is closed at once.
                                    An answer stream's head goes out after at most
                                    answer_head_wait_ms (a refusal before it keeps its status,
                                    later it ends the stream as an error event), then a
                                    comment line whenever answer_keepalive_ms pass without a
                                    byte.
  "scenarios": {"default": {...}, "<device id>": {...}}
                                    what the scripted engines do, per device identifier
  "pocketsphinx_model_dir": "/usr/share/pocketsphinx/model/en-us"
  "pocketsphinx_pool_size": 2       decoders loaded ahead of need, so that a socket's
                                    handshake never loads a model (refilled in the
                                    background; 0: each handshake loads its own)
  "whisper_model_file": ""          stt "whisper": a whisper.cpp model (scripts/models
                                    fetches one). German and English, cut at the speaker's
                                    pauses, interim results about once a second from its
                                    last 8 s while cores are spare. One that
                                    can't be loaded is named in the log: English then goes
                                    to pocketsphinx, other languages are refused.
  "whisper_threads": 0              its threads at most (0: every core the process may
                                    use: its affinity mask and cgroup quota, shared with
                                    "llama": both together never run more)
  "llama_model_file": ""            answers "llama": a GGUF instruct model (scripts/models
                                    fetches one). One that can't be loaded is named in the
                                    log and every answer is refused with the reason.
  "llama_threads": 0                its threads at most (0: every core the process may
                                    use; each read takes the cores free at that moment)
  "llama_context_tokens": 4096      prompt, question and answer together
  "llama_max_waiting": 2            questions waiting while one is answered (one at a
                                    time); past it 503 with the reason
  "llama_seed": 0                   the sampler's seed: the same question gets the same
                                    answer (0: a new seed for every answer)

Relative paths are taken from the configuration file's directory. Secrets are never read
from the command line and never logged. SIGINT or SIGTERM ends the service gracefully.
)";

namespace {

std::string resolve(const fs::path &base, const std::string &p) {
    if (p.empty() || fs::path(p).is_absolute())
        return p;
    return (base / p).lexically_normal().string();
}

template <typename T> void take(const json &j, const char *key, T &out) {
    if (j.contains(key))
        out = j.at(key).get<T>();
}

} // namespace

Config load_config(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ": cannot be read");
    Config c;
    try {
        const json j = json::parse(in);
        if (!j.is_object())
            throw std::runtime_error("the top level is not an object");
        const fs::path base = fs::absolute(path).parent_path();
        take(j, "listen_address", c.listen_address);
        take(j, "port", c.port);
        take(j, "cert_file", c.cert_file);
        take(j, "key_file", c.key_file);
        take(j, "token_secret_file", c.token_secret_file);
        take(j, "token_ttl_seconds", c.token_ttl_seconds);
        take(j, "make_certificate", c.make_certificate);
        take(j, "access_key_file", c.access_key_file);
        take(j, "lock_file", c.lock_file);
        c.access_key_file = resolve(base, c.access_key_file);
        c.lock_file = resolve(base, c.lock_file);
        take(j, "previous_token_secret_file", c.previous_token_secret_file);
        take(j, "instances", c.instances);
        c.previous_token_secret_file = resolve(base, c.previous_token_secret_file);
        take(j, "threads", c.threads);
        take(j, "pocketsphinx_model_dir", c.pocketsphinx_model_dir);
        take(j, "pocketsphinx_pool_size", c.pocketsphinx_pool_size);
        take(j, "llama_model_file", c.llama_model_file);
        take(j, "llama_threads", c.llama_threads);
        take(j, "llama_context_tokens", c.llama_context_tokens);
        take(j, "llama_max_waiting", c.llama_max_waiting);
        take(j, "llama_seed", c.llama_seed);
        take(j, "whisper_model_file", c.whisper_model_file);
        take(j, "whisper_threads", c.whisper_threads);
        c.whisper_model_file = resolve(base, c.whisper_model_file);
        c.llama_model_file = resolve(base, c.llama_model_file);
        c.cert_file = resolve(base, c.cert_file);
        c.key_file = resolve(base, c.key_file);
        c.token_secret_file =
            resolve(base, c.token_secret_file.empty() ? "token-secret" : c.token_secret_file);
        if (j.contains("engines")) {
            const json &e = j.at("engines");
            take(e, "stt", c.stt_engine);
            take(e, "answers", c.answer_engine);
            take(e, "tts", c.tts_engine);
        }
        if (j.contains("limits")) {
            const json &l = j.at("limits");
            take(l, "max_body_bytes", c.limits.max_body_bytes);
            take(l, "max_ws_message_bytes", c.limits.max_ws_message_bytes);
            take(l, "stt_max_session_seconds", c.limits.stt_max_session_seconds);
            take(l, "stt_idle_seconds", c.limits.stt_idle_seconds);
            take(l, "stt_max_local_sockets", c.limits.stt_max_local_sockets);
            take(l, "tokens_per_device_per_minute", c.limits.tokens_per_device_per_minute);
            take(l, "max_concurrent_sessions", c.limits.max_concurrent_sessions);
            take(l, "max_connections", c.limits.max_connections);
            take(l, "max_speech_chars", c.limits.max_speech_chars);
            take(l, "rate_limit_devices", c.limits.rate_limit_devices);
            take(l, "max_sessions_per_device", c.limits.max_sessions_per_device);
            take(l, "store", c.limits.store);
            take(l, "session_ttl_seconds", c.limits.session_ttl_seconds);
            take(l, "max_speech_requests", c.limits.max_speech_requests);
            take(l, "max_speech_per_device", c.limits.max_speech_per_device);
            take(l, "tls_handshake_seconds", c.limits.tls_handshake_seconds);
            take(l, "max_handshakes_per_address", c.limits.max_handshakes_per_address);
            take(l, "max_history_chars", c.limits.max_history_chars);
            take(l, "max_background_chars", c.limits.max_background_chars);
            take(l, "max_screen_chars", c.limits.max_screen_chars);
            take(l, "answer_head_wait_ms", c.limits.answer_head_wait_ms);
            take(l, "answer_keepalive_ms", c.limits.answer_keepalive_ms);
            if (l.contains("redis")) {
                const json &r = l.at("redis");
                if (r.contains("address")) {
                    const std::string address = r.at("address").get<std::string>();
                    const size_t colon = address.rfind(':');
                    if (colon == std::string::npos)
                        throw std::runtime_error("limits.redis.address needs host:port");
                    c.limits.redis.host = address.substr(0, colon);
                    c.limits.redis.port = std::stoi(address.substr(colon + 1));
                }
                take(r, "password_env", c.limits.redis.password_env);
                take(r, "password_file", c.limits.redis.password_file);
                take(r, "key_prefix", c.limits.redis.key_prefix);
                take(r, "tls", c.limits.redis.tls);
                c.limits.redis.password_file = resolve(base, c.limits.redis.password_file);
            }
        }
        if (j.contains("scenarios"))
            c.scenarios = j.at("scenarios");
        if (j.contains("providers"))
            c.providers = j.at("providers");
        if (c.providers.is_object())
            for (auto &[name, p] : c.providers.items())
                for (const char *key : {"key_file", "ca_file"})
                    if (p.is_object() && p.contains(key) && p.at(key).is_string())
                        p[key] = resolve(base, p.at(key).get<std::string>());
    } catch (const std::exception &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    if (c.cert_file.empty() || c.key_file.empty())
        throw std::runtime_error(path + ": cert_file and key_file are required");
    if (c.port < 0 || c.port > 65535 || c.threads < 1 || c.token_ttl_seconds < 1)
        throw std::runtime_error(path + ": port, threads or token_ttl_seconds out of range");
    if (c.limits.store != "memory" && c.limits.store != "redis")
        throw std::runtime_error(path + ": limits.store must be memory or redis");
    if (c.instances < 1 || c.limits.session_ttl_seconds < 1 || c.limits.max_sessions_per_device < 0)
        throw std::runtime_error(path + ": instances, session_ttl_seconds or "
                                        "max_sessions_per_device out of range");
    if (c.whisper_threads < 0)
        throw std::runtime_error(path + ": whisper_threads out of range");
    if (c.llama_threads < 0 || c.llama_context_tokens < 256 || c.llama_max_waiting < 0)
        throw std::runtime_error(path + ": llama_threads, llama_context_tokens (at least 256) "
                                        "or llama_max_waiting out of range");
    if (c.pocketsphinx_pool_size < 0 || c.pocketsphinx_pool_size > 64)
        throw std::runtime_error(path + ": pocketsphinx_pool_size must be 0 to 64");
    if (c.limits.max_connections < 1 || c.limits.max_speech_chars < 1 ||
        c.limits.rate_limit_devices < 1 || c.limits.max_speech_requests < 1 ||
        c.limits.max_speech_per_device < 1 || c.limits.tls_handshake_seconds < 1 ||
        c.limits.max_handshakes_per_address < 1 || c.limits.max_history_chars < 0 ||
        c.limits.max_background_chars < 0 || c.limits.max_screen_chars < 0 ||
        c.limits.answer_head_wait_ms < 0 || c.limits.answer_keepalive_ms < 100 ||
        c.limits.stt_max_local_sockets < 0)
        throw std::runtime_error(path + ": limits must be positive");
    return c;
}

std::string load_secret(const char *env, const std::string &file) {
    if (const char *v = std::getenv(env); v && *v)
        return v;
    std::ifstream in(file);
    if (!in)
        return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

} // namespace zelvora::server
