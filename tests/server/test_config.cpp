// The service's configuration file: every key read from its place, relative paths taken from
// the file's directory, defaults where the file says nothing, and bad values refused with the
// file named and the fault said.

#include "rules/config.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

using namespace zelvora::server;
using nlohmann::json;

namespace {

// A configuration file of the test's own, holding `text`.
class ConfigFile {
public:
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
    // reader that opens path() afterwards sees the whole text. The member _dir is already built
    // when this body runs, which path() relies on.
    explicit ConfigFile(const std::string &text) { std::ofstream(path()) << text; }
    std::string dir() const { return _dir.path().toStdString(); }
    std::string path() const { return dir() + "/backend.json"; }

private:
    // Removes the directory and the file in it when the object goes, so a ConfigFile must outlive
    // the load that reads it. It also makes the class impossible to copy.
    QTemporaryDir _dir;
};

// `members` with the certificate every good file needs.
std::string with_certificate(json members) {
    // Written after the case's own members, so these two values win over any the case gives. A
    // case about a missing certificate therefore has to spell out its text instead of coming
    // through here. `members` must be an object or null: a string key on a list throws.
    members["cert_file"] = "server.pem";
    members["key_file"] = "server.key";
    return members.dump();
}

// What load_config says about `text`: empty when it is accepted, else its fault without the
// file's name in front.
std::string fault_of(const std::string &text) {
    // Kept for the whole function, because the comparison below needs the same path that was
    // loaded.
    const ConfigFile file(text);
    try {
        load_config(file.path());
        // Empty stands for "accepted", so a case that expects a fault must expect a text that
        // isn't empty, or it would pass for a good file.
        return {};
    } catch (const std::runtime_error &e) {
        // The JSON library's exceptions and those of std::stoi don't derive from
        // std::runtime_error. Reaching this point with their texts means load_config turned them
        // into one; a raw one would escape and fail the test.
        const std::string message = e.what();
        const std::string named = file.path() + ": ";
        // Searching backwards from position 0 can match at the very start alone, so this asks
        // whether the message begins with the name. When it doesn't, the text returned matches no
        // expected fault, and the failing comparison prints the real message.
        if (message.rfind(named, 0) != 0)
            return "the fault does not name the file: " + message;
        return message.substr(named.size());
    }
}

} // namespace

TEST(Config, GoodValues) {
    const struct {
        const char *name;
        json members;
        // The directory is handed in because its name differs from run to run, so a case can't
        // hold the resolved paths as literals.
        std::function<void(const Config &, const std::string &dir)> check;
    } cases[] = {
        {"nothing but the certificate: the defaults", json::object(),
         [](const Config &c, const std::string &dir) {
             // Values compared with this object may change in Config without touching the test;
             // those written as literals below are pinned, and a new default fails here.
             const Config defaults;
             EXPECT_EQ(c.listen_address, defaults.listen_address);
             EXPECT_EQ(c.port, 8443);
             EXPECT_EQ(c.threads, 2);
             EXPECT_EQ(c.token_ttl_seconds, 3600);
             EXPECT_EQ(c.cert_file, dir + "/server.pem");
             EXPECT_EQ(c.key_file, dir + "/server.key");
             // The default is a relative name too, and is resolved like one that the file gives.
             EXPECT_EQ(c.token_secret_file, dir + "/token-secret");
             EXPECT_EQ(c.stt_engine, "pocketsphinx");
             EXPECT_EQ(c.answer_engine, "none");
             EXPECT_EQ(c.tts_engine, "espeak");
             EXPECT_EQ(c.limits.max_body_bytes, defaults.limits.max_body_bytes);
             EXPECT_EQ(c.limits.store, "memory");
             EXPECT_EQ(c.limits.redis.host, "127.0.0.1");
             EXPECT_EQ(c.limits.redis.port, 6379);
             // No name stays no name: joined to the directory it would become a path and look as
             // if a key file had been set.
             EXPECT_EQ(c.access_key_file, "");
             EXPECT_EQ(c.pocketsphinx_model_dir, defaults.pocketsphinx_model_dir);
             EXPECT_EQ(c.llama_context_tokens, 4096);
         }},
        {"relative paths from the file's directory, absolute ones as they are",
         {{"access_key_file", "keys/access"},
          {"lock_file", "/run/zelvora.lock"},
          {"token_secret_file", "../secret"},
          {"previous_token_secret_file", "old-secret"},
          {"whisper_model_file", "models/whisper.bin"},
          {"llama_model_file", "models/llama.gguf"},
          {"limits", {{"redis", {{"password_file", "redis-password"}}}}},
          {"providers",
           {{"deepgram", {{"key_file", "dg-key"}, {"ca_file", "/etc/ca.pem"}}},
            {"anthropic", {{"key_file", 5}}}}}},
         [](const Config &c, const std::string &dir) {
             EXPECT_EQ(c.access_key_file, dir + "/keys/access");
             EXPECT_EQ(c.lock_file, "/run/zelvora.lock");
             // The result is normalised, not just joined: with the directory /tmp/abc, "../secret"
             // must give /tmp/secret and not /tmp/abc/../secret.
             EXPECT_EQ(c.token_secret_file,
                       std::filesystem::path(dir).parent_path().string() + "/secret");
             EXPECT_EQ(c.previous_token_secret_file, dir + "/old-secret");
             EXPECT_EQ(c.whisper_model_file, dir + "/models/whisper.bin");
             EXPECT_EQ(c.llama_model_file, dir + "/models/llama.gguf");
             EXPECT_EQ(c.limits.redis.password_file, dir + "/redis-password");
             // `c` is const, and reading a missing key of a const JSON object is undefined, so the
             // case above must supply each provider and key looked up here.
             EXPECT_EQ(c.providers["deepgram"]["key_file"], dir + "/dg-key");
             EXPECT_EQ(c.providers["deepgram"]["ca_file"], "/etc/ca.pem");
             EXPECT_EQ(c.providers["anthropic"]["key_file"], 5); // not a path: left alone
         }},
        {"an empty secret file's name: the one beside the configuration",
         {{"token_secret_file", ""}},
         [](const Config &c, const std::string &dir) {
             // Joining an empty name would give the directory itself, so empty has to count as
             // absent before the path is resolved.
             EXPECT_EQ(c.token_secret_file, dir + "/token-secret");
         }},
        {"the nested parts",
         {{"engines", {{"stt", "whisper"}, {"answers", "llama"}, {"tts", "scripted"}}},
          {"limits",
           {{"max_body_bytes", 1000},
            {"store", "redis"},
            {"answer_keepalive_ms", 100},
            {"redis",
             {{"address", "redis.internal:6380"},
              {"key_prefix", "z:"},
              {"tls", true},
              {"password_env", "PW"}}}}},
          {"scenarios", {{"default", {{"stt", json::array()}}}}}},
         [](const Config &c, const std::string &) {
             EXPECT_EQ(c.stt_engine, "whisper");
             EXPECT_EQ(c.answer_engine, "llama");
             EXPECT_EQ(c.tts_engine, "scripted");
             EXPECT_EQ(c.limits.max_body_bytes, 1000u);
             EXPECT_EQ(c.limits.store, "redis");
             EXPECT_EQ(c.limits.answer_keepalive_ms, 100);
             // One address in the file fills two fields: "redis.internal:6380" is split at the
             // colon into the host and the number 6380.
             EXPECT_EQ(c.limits.redis.host, "redis.internal");
             EXPECT_EQ(c.limits.redis.port, 6380);
             EXPECT_EQ(c.limits.redis.key_prefix, "z:");
             EXPECT_TRUE(c.limits.redis.tls);
             EXPECT_EQ(c.limits.redis.password_env, "PW");
             EXPECT_TRUE(c.scenarios.contains("default"));
         }},
        {"a part that is no object holds nothing",
         {{"engines", "whisper"}, {"limits", 5}},
         [](const Config &c, const std::string &) {
             // The wrong type is forgiven for a whole section, which then falls back to its
             // defaults, while a wrong type for a single value is refused, as BadValues shows.
             EXPECT_EQ(c.stt_engine, "pocketsphinx");
             EXPECT_EQ(c.limits.store, "memory");
         }},
        {"the edges of every range",
         {{"port", 0},
          {"instances", 1},
          {"whisper_threads", 0},
          {"llama_threads", 0},
          {"llama_context_tokens", 256},
          {"llama_max_waiting", 0},
          {"pocketsphinx_pool_size", 64},
          {"llama_seed", 7},
          {"limits",
           {{"max_sessions_per_device", 0},
            {"max_history_chars", 0},
            {"answer_head_wait_ms", 0},
            {"stt_max_local_sockets", 0}}}},
         [](const Config &c, const std::string &) {
             // These are the accepted sides of limits whose other sides stand in BadValues: port 0
             // against -1, a pool of 64 against 65, a context of 256 against 255. The zeros not
             // compared here are still tested, since a refusal would throw out of load_config.
             EXPECT_EQ(c.port, 0);
             EXPECT_EQ(c.pocketsphinx_pool_size, 64);
             EXPECT_EQ(c.llama_context_tokens, 256);
             EXPECT_EQ(c.llama_seed, 7u);
         }},
        {"keys it doesn't know are passed over",
         {{"colour", "blue"}},
         [](const Config &c, const std::string &) { EXPECT_EQ(c.port, 8443); }},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        // Named, not a temporary inside the call, so that the directory exists while the file is
        // loaded and checked.
        const ConfigFile file(with_certificate(t.members));
        // Nothing catches a throw here, so a good file that is refused ends the test and the cases
        // after it don't run.
        t.check(load_config(file.path()), file.dir());
    }
}

TEST(Config, BadValues) {
    // The JSON library's own wording, which load_config passes on unchanged behind the file's
    // name. The cases add the type wanted and the type found.
    const std::string type_error = "[json.exception.type_error.302] type must be ";
    const struct {
        const char *name;
        std::string text;
        std::string fault;
    } cases[] = {
        {"not an object", "[1, 2]", "the top level is not an object"},
        {"no certificate", "{}", "cert_file and key_file are required"},
        {"no key", R"({"cert_file": "server.pem"})", "cert_file and key_file are required"},
        {"a number as text", with_certificate({{"port", "8443"}}),
         type_error + "number, but is string"},
        {"a flag as a number", with_certificate({{"make_certificate", 1}}),
         type_error + "boolean, but is number"},
        {"a path as a number", with_certificate({{"lock_file", 3}}),
         type_error + "string, but is number"},
        {"a nested number as text", with_certificate({{"limits", {{"max_speech_chars", "9"}}}}),
         type_error + "number, but is string"},
        {"a port past 65535", with_certificate({{"port", 65536}}),
         "port, threads or token_ttl_seconds out of range"},
        {"a negative port", with_certificate({{"port", -1}}),
         "port, threads or token_ttl_seconds out of range"},
        {"no I/O thread", with_certificate({{"threads", 0}}),
         "port, threads or token_ttl_seconds out of range"},
        {"tokens that never live", with_certificate({{"token_ttl_seconds", 0}}),
         "port, threads or token_ttl_seconds out of range"},
        {"a store that doesn't exist", with_certificate({{"limits", {{"store", "disk"}}}}),
         "limits.store must be memory or redis"},
        {"no instance", with_certificate({{"instances", 0}}),
         "instances, session_ttl_seconds or max_sessions_per_device out of range"},
        {"sessions that lapse at once",
         with_certificate({{"limits", {{"session_ttl_seconds", 0}}}}),
         "instances, session_ttl_seconds or max_sessions_per_device out of range"},
        {"a negative cap per device",
         with_certificate({{"limits", {{"max_sessions_per_device", -1}}}}),
         "instances, session_ttl_seconds or max_sessions_per_device out of range"},
        {"negative whisper threads", with_certificate({{"whisper_threads", -1}}),
         "whisper_threads out of range"},
        {"negative llama threads", with_certificate({{"llama_threads", -1}}),
         "llama_threads, llama_context_tokens (at least 256) or llama_max_waiting out of range"},
        {"a context too small", with_certificate({{"llama_context_tokens", 255}}),
         "llama_threads, llama_context_tokens (at least 256) or llama_max_waiting out of range"},
        {"a negative queue", with_certificate({{"llama_max_waiting", -1}}),
         "llama_threads, llama_context_tokens (at least 256) or llama_max_waiting out of range"},
        {"too many decoders", with_certificate({{"pocketsphinx_pool_size", 65}}),
         "pocketsphinx_pool_size must be 0 to 64"},
        {"a negative pool", with_certificate({{"pocketsphinx_pool_size", -1}}),
         "pocketsphinx_pool_size must be 0 to 64"},
        {"no connection", with_certificate({{"limits", {{"max_connections", 0}}}}),
         "limits must be positive"},
        {"a keep-alive too quick", with_certificate({{"limits", {{"answer_keepalive_ms", 99}}}}),
         "limits must be positive"},
        {"a negative history", with_certificate({{"limits", {{"max_history_chars", -1}}}}),
         "limits must be positive"},
        {"negative local sockets", with_certificate({{"limits", {{"stt_max_local_sockets", -1}}}}),
         "limits must be positive"},
        {"a Redis address without a port",
         with_certificate({{"limits", {{"redis", {{"address", "redis.internal"}}}}}}),
         "limits.redis.address needs host:port"},
        {"a Redis port that is no number",
         with_certificate({{"limits", {{"redis", {{"address", "redis.internal:x"}}}}}}), "stoi"},
    };
    // Compared whole, so rewording a fault in load_config means changing it here too. An accepted
    // file shows up as an empty string against the expected text.
    for (const auto &t : cases)
        EXPECT_EQ(fault_of(t.text), t.fault) << t.name;
    // Empty, cut off after a key, and quoted with the wrong marks. Just the start is compared,
    // because the rest of the library's message depends on where the parser stopped.
    for (const char *text : {"", "{\"port\": ", "{'port': 1}"})
        EXPECT_EQ(fault_of(text).rfind("[json.exception.parse_error.101] parse error", 0), 0u)
            << text;
    // Called directly, since fault_of creates its file first and so can't show a missing one.
    EXPECT_THROW(load_config("/nonexistent/backend.json"), std::runtime_error);
}

// Every key of the table: a value of the wrong type is refused with the file named, and the
// help shows the key with its default.
TEST(Config, EveryKeyOfTheTable) {
    const Config defaults;
    const std::string help = config_help();
    std::set<std::string> paths;
    // Driven by the table itself, so a key added there is tested here without a new case.
    for (const ConfigKey &k : config_keys()) {
        SCOPED_TRACE(k.path);
        EXPECT_TRUE(paths.insert(k.path).second) << "a key named twice";
        const std::string path = k.path;
        // For a path without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole path is
        // the name: "port" stays "port", while "limits.redis.tls" gives "tls".
        const std::string name = path.substr(path.rfind('.') + 1);
        // A null `shown` marks a section: it has no default to print, so the help needs to show
        // just its opening brace.
        if (!k.shown) { // a section
            EXPECT_NE(help.find("\"" + name + "\": {"), std::string::npos);
            continue;
        }
        EXPECT_NE(help.find("\"" + name + "\": " + k.shown(defaults)), std::string::npos);
        // An empty string means the key has no environment variable; the pointer itself must not
        // be null, as it is read here.
        if (*k.environment) {
            EXPECT_NE(help.find(k.environment), std::string::npos);
        }
        if (name == "providers" || name == "scenarios")
            continue; // JSON of their own, read by the engines
        // The key's value replaced by a list, at its place in the file.
        json file = json::parse(with_certificate(json::object()));
        json *at = &file;
        // Walks one name per round. "limits.redis.tls" has dots at 6 and 12, so the rounds take
        // "limits" from 0, "redis" from 7 and "tls" from 13, where no dot is left and the loop
        // ends.
        for (std::size_t from = 0;;) {
            const std::size_t dot = path.find('.', from);
            // Indexing creates a missing member as null, and indexing a null turns it into an
            // object, so sections absent from the file appear on the way down. At the last name
            // the length passed is huge, and substr stops at the end of the path.
            at = &(*at)[path.substr(from, dot - from)];
            if (dot == std::string::npos)
                break;
            from = dot + 1;
        }
        *at = json::array({1});
        // A list is neither number, boolean nor string, so one wrong value serves keys of all
        // three types. The type wanted differs by key, which is why the comparison stops before
        // it.
        EXPECT_EQ(fault_of(file.dump()).rfind("[json.exception.type_error.302] type must be ", 0),
                  0u);
    }
}
