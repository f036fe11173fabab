/*
 * Keeps the service's configuration keys in one table, and both reads the JSON file and writes the
 * help text from it, so that a key added as a row appears in both. Small builders make the rows:
 * each holds a dotted path and help text, and where needed a reader, a way to show the default and
 * a range test. load_config starts from a default Config, lets every reader run with the file's
 * value or null, and only then runs the tests on the result. config_help walks the same rows in
 * order and nests them by their paths. load_secret stands apart from the table and fetches one
 * secret from the environment or a file.
 */
#include "rules/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace zelvora::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An empty path has to stay empty: joined to the base it would become the directory itself, and
// require_certificate, which tests for empty names, would let a missing cert_file through.
std::string resolve(const fs::path &base, const std::string &p) {
    if (p.empty() || fs::path(p).is_absolute())
        return p;
    // The path is tidied as text only, so the file need not exist yet: base "/etc/zelvora" with
    // "../keys/a.pem" gives "/etc/keys/a.pem". Symbolic links are not followed.
    return (base / p).lexically_normal().string();
}

// The member a row reads, reached from the configuration through a chain of members
// (&Config::limits, &Limits::redis, &Limits::Redis::tls).
template <auto First, auto... Rest, typename Object> auto &member(Object &object) {
    // Each step applies the first member pointer and recurses with the rest, so
    // member<&Config::limits, &Limits::redis, &Limits::Redis::tls>(c) is c.limits.redis.tls. The
    // result is a reference: the readers assign through it, and a const Config gives a const one.
    // The branch has to be `if constexpr`, since member<> with no pointer left would not compile.
    if constexpr (sizeof...(Rest) == 0)
        return object.*First;
    else
        return member<Rest...>(object.*First);
}

// Dumped as JSON, the default stands in the help just as it would be typed in the file: text in
// quotes, flags as true or false.
template <auto... Members> std::string shown_as_json(const Config &defaults) {
    return json(member<Members...>(defaults)).dump();
}

// A value taken as the file gives it; the default stays when the file has none.
template <auto... Members> ConfigKey value(const char *path, const char *help) {
    // The braces fill ConfigKey by position: path, environment, read, shown, valid, fault, help,
    // example. An absent environment or example is "" and not null, because config_help reads
    // through both pointers; a null `valid` means that load_config tests nothing for this key.
    return {path,
            "",
            [](const json *v, Config &c, const std::string &) {
                // The member's own type picks the JSON conversion, so a row needs no type of its
                // own. A value that can't be converted, such as text for a number, throws here,
                // and load_config adds the file's name to the message.
                auto &m = member<Members...>(c);
                if (v)
                    m = v->get<std::remove_reference_t<decltype(m)>>();
            },
            shown_as_json<Members...>,
            nullptr,
            nullptr,
            help,
            ""};
}

// A path, taken from the configuration file's directory when relative; `fallback` when the
// file leaves it empty.
template <auto... Members>
ConfigKey path(const char *key, const char *help, const char *environment = "",
               const char *fallback = "") {
    // Built on value() for the help and the default shown; only the reader is replaced, as a path
    // needs the base directory. `fallback` is captured as a pointer in a table that lives as long
    // as the program, so pass a string literal.
    ConfigKey k = value<Members...>(key, help);
    k.environment = environment;
    k.read = [fallback](const json *v, Config &c, const std::string &base) {
        auto &m = member<Members...>(c);
        // With no value in the file, the member's default goes through the same steps, so a
        // relative default is also taken from the file's directory. For token_secret_file an empty
        // value becomes "token-secret" and then, with base "/etc/zelvora",
        // "/etc/zelvora/token-secret". Without a fallback, empty stays empty.
        const std::string given = v ? v->get<std::string>() : m;
        m = resolve(base, given.empty() ? fallback : given);
    };
    // The fallback is filled in only while reading, so a default Config doesn't hold it; the help
    // has to be given it here.
    if (*fallback)
        k.shown = [fallback](const Config &) { return json(fallback).dump(); };
    return k;
}

// A number with the smallest value it may take (and the largest, when it has one); values
// out of range are refused with `fault`, which may name the other keys it shares with.
template <auto... Members>
ConfigKey bounded(const char *key, long long least, long long most, const char *fault,
                  const char *help) {
    // Reading does not check the range: the number is stored first, and load_config runs `valid`
    // once all keys are read. The test therefore covers defaults too.
    ConfigKey k = value<Members...>(key, help);
    k.valid = [least, most](const Config &c) {
        // Both ends are allowed: for port, 0 and 65535 pass and 65536 is refused. The comparison
        // is made in long long, whatever integer type the member has.
        const auto n = static_cast<long long>(member<Members...>(c));
        return n >= least && n <= most;
    };
    k.fault = fault;
    return k;
}
// Stands for "no upper bound": no long long exceeds it, so the second half of the test in
// bounded() holds for every value.
constexpr long long kNoMost = std::numeric_limits<long long>::max();

// A key the help shows with an example instead of its default.
ConfigKey shown_as(ConfigKey k, const char *example) {
    // Only the help changes; reading and testing stay as they were. The example is printed as it
    // stands, so one for a text value has to bring its own quotes, as "\"server.pem\"" does.
    k.shown = [example](const Config &) { return std::string(example); };
    return k;
}

// A part of the file that holds keys of its own.
ConfigKey section(const char *key, const char *help) {
    // The missing `shown` is what marks a section: config_help then opens a brace instead of
    // printing a value. The missing `read` makes load_config pass over the row; the keys inside
    // are found by their own full paths.
    return {key, "", nullptr, nullptr, nullptr, nullptr, help, ""};
}

// Keys that share a message are all named in it, as the reader isn't told which one failed. A key
// newly given one of these messages has to be added to its text.
constexpr const char *kPortThreadsTtl = "port, threads or token_ttl_seconds out of range";
constexpr const char *kInstancesSessions =
    "instances, session_ttl_seconds or max_sessions_per_device out of range";
// The 256 repeats the lower bound in the llama_context_tokens row; change both together.
constexpr const char *kLlama =
    "llama_threads, llama_context_tokens (at least 256) or llama_max_waiting out of range";
constexpr const char *kLimits = "limits must be positive";

// The order of the rows matters. It is the order of the help, of reading and of testing, so the
// first row out of range gives the message. A section comes before its keys, and these follow it
// without a foreign key between: a "limits." key placed after "scenarios" would be printed outside
// the braces of "limits".
std::vector<ConfigKey> make_keys() {
    return {
        value<&Config::listen_address>("listen_address", "address to listen on"),
        bounded<&Config::port>("port", 0, 65535, kPortThreadsTtl,
                               "TLS port (0: any free port; the chosen one is printed)"),
        shown_as(path<&Config::cert_file>("cert_file", "certificate chain (PEM), required"),
                 "\"server.pem\""),
        shown_as(path<&Config::key_file>("key_file", "private key (PEM), required"),
                 "\"server.key\""),
        path<&Config::token_secret_file>("token_secret_file",
                                         "HMAC key for query tokens; created with mode 0600 at\n"
                                         "first start when missing, whole or not at all (an empty\n"
                                         "or short file is replaced, with a log line).",
                                         TOKEN_SECRET_ENV, "token-secret"),
        value<&Config::make_certificate>("make_certificate",
                                         "true: cert_file and key_file are made when missing\n"
                                         "(a self-signed certificate for localhost, 127.0.0.1\n"
                                         "and ::1; the key readable by its owner only)"),
        path<&Config::access_key_file>("access_key_file",
                                       "a key every request must carry in X-Zelvora-Access\n"
                                       "(a user's own service: no other user of the machine\n"
                                       "can use it); empty: none asked for"),
        path<&Config::lock_file>("lock_file", "held while the service runs: a second one with the\n"
                                              "same file stops at once with exit code 3"),
        path<&Config::previous_token_secret_file>(
            "previous_token_secret_file",
            "the secret before a rotation: tokens signed with it are\n"
            "accepted for token_ttl_seconds after the start, new ones\n"
            "are signed with the new secret.",
            PREVIOUS_TOKEN_SECRET_ENV),
        bounded<&Config::instances>("instances", 1, kNoMost, kInstancesSessions,
                                    "instances of this deployment (behind a load balancer).\n"
                                    "Past 1 the secret must be given (file or environment,\n"
                                    "the same for all): it is never generated."),
        bounded<&Config::token_ttl_seconds>("token_ttl_seconds", 1, kNoMost, kPortThreadsTtl,
                                            "lifetime of a query token"),
        bounded<&Config::threads>("threads", 1, kNoMost, kPortThreadsTtl, "I/O threads"),
        section("engines", "each also \"auto\": a provider's key first (its key_env\n"
                           "or key_file), then the model file named below when it\n"
                           "is there, then pocketsphinx and espeak-ng, else none"),
        value<&Config::stt_engine>("engines.stt",
                                   "whisper | pocketsphinx | deepgram | scripted | none"),
        value<&Config::answer_engine>("engines.answers",
                                      "anthropic | openai | llama | scripted | none\n"
                                      "(none answers 503)"),
        value<&Config::tts_engine>("engines.tts", "espeak | openai | elevenlabs | scripted | none\n"
                                                  "(espeak: espeak-ng, English through flite)"),
        {"providers", "",
         [](const json *v, Config &c, const std::string &base) {
             // The file's object replaces the default as a whole; the two are not merged member by
             // member.
             if (v)
                 c.providers = *v;
             // Inside a provider only key_file and ca_file are paths, so only these are resolved,
             // and in place: "keys/a" with base "/etc/zelvora" becomes "/etc/zelvora/keys/a". The
             // type tests come first because this JSON is free in form: an entry that is no
             // object, or a path that is no string, is left as it is.
             if (c.providers.is_object())
                 for (auto &[name, p] : c.providers.items())
                     for (const char *key : {"key_file", "ca_file"})
                         if (p.is_object() && p.contains(key) && p.at(key).is_string())
                             p[key] = resolve(base, p.at(key).get<std::string>());
         },
         [](const Config &) { return std::string("{...}"); }, nullptr, nullptr,
         "the relays, by name; every member optional",
         "\"deepgram\": {\"base_url\": \"wss://api.deepgram.com\", \"model\": \"nova-2\",\n"
         "             \"key_env\": \"DEEPGRAM_API_KEY\", \"key_file\": \"\",\n"
         "             \"ca_file\": \"\", \"keepalive_seconds\": 3},\n"
         "\"anthropic\": {\"base_url\": \"https://api.anthropic.com\", \"model\": "
         "\"claude-sonnet-4-5\",\n"
         "              \"key_env\": \"ANTHROPIC_API_KEY\", \"key_file\": \"\"},\n"
         "\"openai\": {\"base_url\": \"https://api.openai.com\", \"model\": \"gpt-4o-mini\",\n"
         "           \"key_env\": \"OPENAI_API_KEY\"}       (Ollama: \"http://localhost:11434\")\n"
         "\"openai_speech\": {\"base_url\": ..., \"model\": \"gpt-4o-mini-tts\",\n"
         "                  \"voices\": {\"de\": \"alloy\", \"en\": \"alloy\"}},\n"
         "\"elevenlabs\": {\"model\": \"eleven_multilingual_v2\", \"key_env\": "
         "\"ELEVENLABS_API_KEY\",\n"
         "               \"voices\": {\"de\": \"<voice id>\", \"en\": \"<voice id>\"}}"},
        section("limits", "every member optional"),
        value<&Config::limits, &Limits::max_body_bytes>("limits.max_body_bytes",
                                                        "a request's body at most"),
        value<&Config::limits, &Limits::max_ws_message_bytes>(
            "limits.max_ws_message_bytes", "a socket message from the program at most"),
        value<&Config::limits, &Limits::stt_max_session_seconds>(
            "limits.stt_max_session_seconds", "a speech-to-text socket's length at most"),
        value<&Config::limits, &Limits::stt_idle_seconds>(
            "limits.stt_idle_seconds", "a speech-to-text socket silent this long closes"),
        bounded<&Config::limits, &Limits::stt_max_local_sockets>(
            "limits.stt_max_local_sockets", 0, kNoMost, kLimits,
            "sockets the local speech-to-text hears at once; past\n"
            "them a socket closes at once with the reason (0: what\n"
            "the engine serves in real time on the cores the service\n"
            "may use: pocketsphinx 2 a core, whisper 1 a core)"),
        value<&Config::limits, &Limits::tokens_per_device_per_minute>(
            "limits.tokens_per_device_per_minute", "tokens issued to one device a minute"),
        value<&Config::limits, &Limits::max_concurrent_sessions>(
            "limits.max_concurrent_sessions", "speech-to-text sockets and answer streams together"),
        bounded<&Config::limits, &Limits::max_connections>(
            "limits.max_connections", 1, kNoMost, kLimits,
            "lowered to fit the open-file limit (raised to its hard\n"
            "limit at start); past it a new connection is closed at\n"
            "once"),
        bounded<&Config::limits, &Limits::max_speech_chars>(
            "limits.max_speech_chars", 1, kNoMost, kLimits,
            "characters of one speech request's text"),
        bounded<&Config::limits, &Limits::rate_limit_devices>(
            "limits.rate_limit_devices", 1, kNoMost, kLimits,
            "devices the token rate limit remembers at once"),
        bounded<&Config::limits, &Limits::max_sessions_per_device>(
            "limits.max_sessions_per_device", 0, kNoMost, kInstancesSessions,
            "sessions of one device at once (0: no cap of its own)"),
        {"limits.store", "",
         [](const json *v, Config &c, const std::string &) {
             // Any text is stored here; the row's own test, run after all keys are read, accepts
             // just the two lower-case names, so "Redis" is refused.
             if (v)
                 c.limits.store = v->get<std::string>();
         },
         shown_as_json<&Config::limits, &Limits::store>,
         [](const Config &c) { return c.limits.store == "memory" || c.limits.store == "redis"; },
         "limits.store must be memory or redis",
         "\"redis\": the token rate and the session counts hold\n"
         "across every instance using the same Redis; Redis\n"
         "unreachable: new sessions and tokens are refused with\n"
         "503 until it is back",
         ""},
        bounded<&Config::limits, &Limits::session_ttl_seconds>(
            "limits.session_ttl_seconds", 1, kNoMost, kInstancesSessions,
            "redis: a session's slot lapses this long after its\n"
            "instance stopped refreshing it"),
        bounded<&Config::limits, &Limits::max_speech_requests>(
            "limits.max_speech_requests", 1, kNoMost, kLimits, "speech syntheses at once"),
        bounded<&Config::limits, &Limits::max_speech_per_device>(
            "limits.max_speech_per_device", 1, kNoMost, kLimits,
            "speech syntheses of one device at once"),
        bounded<&Config::limits, &Limits::tls_handshake_seconds>(
            "limits.tls_handshake_seconds", 1, kNoMost, kLimits,
            "a connection's time to finish its TLS handshake"),
        bounded<&Config::limits, &Limits::max_handshakes_per_address>(
            "limits.max_handshakes_per_address", 1, kNoMost, kLimits,
            "connections of one address in their handshake at once;\n"
            "past them the next is closed at once"),
        bounded<&Config::limits, &Limits::max_history_chars>(
            "limits.max_history_chars", 0, kNoMost, kLimits,
            "an answer's earlier turns, newest first, up to this"),
        bounded<&Config::limits, &Limits::max_background_chars>(
            "limits.max_background_chars", 0, kNoMost, kLimits,
            "what the user tells about themselves (past it: 413)"),
        bounded<&Config::limits, &Limits::max_screen_chars>(
            "limits.max_screen_chars", 0, kNoMost, kLimits,
            "text read from the user's screen (past it: 413)"),
        bounded<&Config::limits, &Limits::answer_head_wait_ms>(
            "limits.answer_head_wait_ms", 0, kNoMost, kLimits,
            "an answer stream's head goes out after at most this (a\n"
            "refusal before it keeps its status, later it ends the\n"
            "stream as an error event)"),
        bounded<&Config::limits, &Limits::answer_keepalive_ms>(
            "limits.answer_keepalive_ms", 100, kNoMost, kLimits,
            "a comment line whenever this passes without a byte"),
        section("limits.redis", "the shared limits' Redis (store \"redis\")"),
        {"limits.redis.address", "",
         [](const json *v, Config &c, const std::string &) {
             // One key fills two members, host and port. Without it both keep their defaults.
             if (!v)
                 return;
             const std::string address = v->get<std::string>();
             // The last colon is the separator, so a host may contain colons itself: "::1:6379"
             // gives host "::1" and port 6379.
             const size_t colon = address.rfind(':');
             if (colon == std::string::npos)
                 throw std::runtime_error("limits.redis.address needs host:port");
             c.limits.redis.host = address.substr(0, colon);
             // std::stoi throws when no number follows the colon, as in "localhost:", or when it
             // doesn't fit an int; the start then fails with the file's name in front.
             c.limits.redis.port = std::stoi(address.substr(colon + 1));
         },
         [](const Config &d) {
             // Config has no member for the address as a whole, so the default is put together
             // again from its two parts.
             return json(d.limits.redis.host + ":" + std::to_string(d.limits.redis.port)).dump();
         },
         nullptr, nullptr, "host:port", ""},
        value<&Config::limits, &Limits::redis, &Limits::Redis::password_env>(
            "limits.redis.password_env", "the variable holding its password"),
        path<&Config::limits, &Limits::redis, &Limits::Redis::password_file>(
            "limits.redis.password_file", "else the file holding it"),
        value<&Config::limits, &Limits::redis, &Limits::Redis::key_prefix>(
            "limits.redis.key_prefix", "before every Redis key the service uses"),
        value<&Config::limits, &Limits::redis, &Limits::Redis::tls>(
            "limits.redis.tls", "TLS to Redis (this build has none: a start with\n"
                                "true stops with the reason)"),
        {"scenarios", "",
         [](const json *v, Config &c, const std::string &) {
             // Kept as raw JSON and unchanged: unlike in "providers", no path inside is resolved.
             if (v)
                 c.scenarios = *v;
         },
         [](const Config &) { return std::string(R"({"default": {...}, "<device id>": {...}})"); },
         nullptr, nullptr, "what the scripted engines do, per device identifier", ""},
        value<&Config::pocketsphinx_model_dir>("pocketsphinx_model_dir", ""),
        bounded<&Config::pocketsphinx_pool_size>(
            "pocketsphinx_pool_size", 0, 64, "pocketsphinx_pool_size must be 0 to 64",
            "decoders loaded ahead of need, so that a socket's\n"
            "handshake never loads a model (refilled in the\n"
            "background; 0: each handshake loads its own)"),
        path<&Config::whisper_model_file>("whisper_model_file",
                                          "stt \"whisper\": a whisper.cpp model (scripts/models\n"
                                          "fetches one). German and English, cut at the speaker's\n"
                                          "pauses, interim results about once a second from its\n"
                                          "last 8 s while cores are spare. One that\n"
                                          "can't be loaded is named in the log: English then goes\n"
                                          "to pocketsphinx, other languages are refused."),
        bounded<&Config::whisper_threads>("whisper_threads", 0, kNoMost,
                                          "whisper_threads out of range",
                                          "its threads at most (0: every core the process may\n"
                                          "use: its affinity mask and cgroup quota, shared with\n"
                                          "\"llama\": both together never run more)"),
        path<&Config::llama_model_file>("llama_model_file",
                                        "answers \"llama\": a GGUF instruct model (scripts/models\n"
                                        "fetches one). One that can't be loaded is named in the\n"
                                        "log and every answer is refused with the reason."),
        bounded<&Config::llama_threads>("llama_threads", 0, kNoMost, kLlama,
                                        "its threads at most (0: every core the process may\n"
                                        "use; each read takes the cores free at that moment)"),
        bounded<&Config::llama_context_tokens>("llama_context_tokens", 256, kNoMost, kLlama,
                                               "prompt, question and answer together"),
        bounded<&Config::llama_max_waiting>("llama_max_waiting", 0, kNoMost, kLlama,
                                            "questions waiting while one is answered (one at a\n"
                                            "time); past it 503 with the reason"),
        value<&Config::llama_seed>("llama_seed",
                                   "the sampler's seed: the same question gets the same\n"
                                   "answer (0: a new seed for every answer)"),
    };
}

// The value at a dotted path, or null when the file has none there (a part that is not an
// object holds nothing).
const json *find(const json &root, std::string_view path) {
    // The result points into `root` and is valid only as long as that document is. A null written
    // in the file is still a value: the pointer is then not nullptr, and the key's reader gets the
    // JSON null.
    const json *at = &root;
    while (true) {
        const auto dot = path.find('.');
        const std::string name(path.substr(0, dot));
        // The object test and contains() come before at(), which would throw for a missing name.
        // So {"limits": {}} gives nullptr for "limits.redis.tls" at its second part, and the
        // default stays.
        if (!at->is_object() || !at->contains(name))
            return nullptr;
        at = &at->at(name);
        if (dot == std::string_view::npos)
            return at;
        // Drops the part just used and its dot: "limits.redis.tls" becomes "redis.tls". The return
        // above has to come first, since without a dot there is nothing to step past.
        path.remove_prefix(dot + 1);
    }
}

// The certificate is the one key without which the service cannot start.
void require_certificate(const Config &c) {
    // Works on the paths after reading, which relies on resolve() leaving an empty path empty.
    if (c.cert_file.empty() || c.key_file.empty())
        throw std::runtime_error("cert_file and key_file are required");
}

// Width of the left part of the help, indentation included; the descriptions start after it.
constexpr std::size_t kHelpColumn = 36;

// `text`'s lines, the first after `head` (or under it when `head` reaches the column), the
// others in the column.
std::string beside(std::string head, const std::string &text) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        // A head of 35 characters is padded by one space and shares its line with the text; one of
        // 36 would touch the text and gets a line to itself.
        if (first && head.size() < kHelpColumn) {
            head.resize(kHelpColumn, ' ');
            out += head + line + "\n";
        } else {
            if (first)
                out += head + "\n";
            out += std::string(kHelpColumn, ' ') + line + "\n";
        }
        first = false;
    }
    // Still true only when `text` had no lines, as for pocketsphinx_model_dir with its empty help;
    // without this the key itself would be missing from the output.
    if (first)
        out += head + "\n";
    return out;
}

} // namespace

// Built at the first call and kept until the program ends, so references to the rows stay valid.
// C++ makes this first call safe from several threads at once.
const std::vector<ConfigKey> &config_keys() {
    static const std::vector<ConfigKey> keys = make_keys();
    return keys;
}

std::string config_help() {
    std::string help =
        "zelvora-backend: the zelvora service (HTTPS and WSS on one TLS port).\n"
        "\n"
        "Usage: zelvora-backend --config FILE\n"
        "       zelvora-backend --help\n"
        "\n"
        "The configuration file is JSON; every member is optional except the certificate:\n";
    // Values shown come from a Config no file has touched, so the help prints the built-in
    // defaults.
    const Config defaults;
    std::vector<std::string> open; // the sections around the current key
    for (const ConfigKey &k : config_keys()) {
        const std::string path = k.path;
        // Closes the sections the key is not in. `open` holds full paths, and the added dot keeps
        // a key such as "limitsx" out of "limits". After "limits.redis.tls", the key "scenarios"
        // closes "limits.redis" with a brace at 4 spaces, then "limits" with one at 2.
        while (!open.empty() && path.rfind(open.back() + ".", 0) != 0) {
            open.pop_back();
            help += std::string(2 + 2 * open.size(), ' ') + "}\n";
        }
        const std::string indent(2 + 2 * open.size(), ' ');
        // For a key without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole path is
        // the name.
        const std::string name = path.substr(path.rfind('.') + 1);
        std::string text = k.help;
        if (*k.environment) {
            const std::string place = std::string(k.environment) + " in the environment";
            // 17 is the length of " takes its place.", and 100 the longest line wanted: 36 + 47 +
            // 17 is just 100, so a longer `place` moves the ending to a line of its own.
            const bool fits = kHelpColumn + place.size() + 17 <= 100;
            text += "\n" + place + (fits ? " takes its place." : "\ntakes its place.");
        }
        std::string key = indent;
        key.append(1, '"').append(name).append("\": ");
        // A section: its path is pushed after its own line is printed, so that only the keys that
        // follow are indented further.
        if (!k.shown) {
            help += beside(key.append(1, '{'), text);
            open.push_back(path);
            continue;
        }
        help += beside(key.append(k.shown(defaults)), text);
        // Example lines stand two spaces deeper than the key and outside the help column. An empty
        // example gives no line.
        std::istringstream example(k.example);
        for (std::string line; std::getline(example, line);)
            help.append(indent).append("  ").append(line).append("\n");
    }
    // Needed when the table ends inside a section, since sections are otherwise closed only by a
    // later key.
    while (!open.empty()) {
        open.pop_back();
        help += std::string(2 + 2 * open.size(), ' ') + "}\n";
    }
    help += "\n"
            "Relative paths are taken from the configuration file's directory. Secrets are never "
            "read\n"
            "from the command line and never logged. SIGINT or SIGTERM ends the service "
            "gracefully.\n";
    return help;
}

// Returns a complete Config or throws std::runtime_error with the file's path in front of the
// reason. Keys in the file that no row names are ignored, so a misspelt key leaves the default in
// place.
Config load_config(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ": cannot be read");
    Config c;
    try {
        const json j = json::parse(in);
        // Without this test a file holding, say, an array would pass as one with no keys, and the
        // error would speak of the certificate instead.
        if (!j.is_object())
            throw std::runtime_error("the top level is not an object");
        // Made absolute first: "app.json" alone has no parent directory, and its relative paths
        // would then hang on the working directory, even if that changes later.
        const std::string base = fs::absolute(path).parent_path().string();
        // Readers run for keys the file lacks as well, with a null value, because path() still has
        // to resolve the default or fill in its fallback.
        for (const ConfigKey &k : config_keys())
            if (k.read)
                k.read(find(j, k.path), c, base);
    } catch (const std::exception &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    try {
        // The certificate is checked before the ranges, so its absence is reported first when both
        // are wrong.
        require_certificate(c);
        for (const ConfigKey &k : config_keys())
            if (k.valid && !k.valid(c))
                throw std::runtime_error(k.fault);
    } catch (const std::exception &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    return c;
}

// Gives the secret, or an empty string when there is none. A file that can't be opened and one
// with nothing but white space look the same to the caller.
std::string load_secret(const char *env, const std::string &file) {
    // A variable set to nothing counts as not set, and the file is tried. The variable's value is
    // returned as it is, without the trimming a file gets.
    if (const char *v = std::getenv(env); v && *v)
        return v;
    std::ifstream in(file);
    if (!in)
        return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    // Drops the line end that editors add, which would otherwise become part of the secret:
    // "abc\n" gives "abc". White space in front is kept. The cast is needed because std::isspace
    // is undefined for negative values, which a plain char above 127 can have.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

} // namespace zelvora::server
