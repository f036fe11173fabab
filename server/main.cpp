// zelvora-backend: the zelvora service on one TLS port.

#include "engines/engines.h"
#include "network/self_cert.h"
#include "network/server.h"
#include "rules/api.h"
#include "rules/config.h"
#include "rules/engine_choice.h"
#include "rules/tokens.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace zelvora::server;

namespace {

// Holds `path` locked for the rest of the process; false when another process holds it.
bool hold_lock(const std::string &path) {
    // O_CLOEXEC keeps the descriptor out of programs started later; an inherited copy would hold
    // the lock after this process has ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error(path + ": the lock file cannot be opened");
    // LOCK_NB makes a second process fail at once instead of waiting for the first to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open: the lock ends with the process
}

} // namespace

// Exit status: 0 after help or a normal end, 1 for an exception, 2 for a bad command line, 3 when
// another process holds the lock.
int main(int argc, char **argv) {
    std::string config_path;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(config_help().c_str(), stdout);
            return 0;
        }
        // A --config with nothing after it falls through to the unknown-argument error. If the
        // option is repeated, the last file counts.
        if (!std::strcmp(argv[i], "--config") && i + 1 < argc) {
            config_path = argv[++i];
            continue;
        }
        std::fprintf(stderr, "zelvora-backend: unknown argument '%s' (see --help)\n", argv[i]);
        return 2;
    }
    if (config_path.empty()) {
        std::fputs("zelvora-backend: --config FILE is required (see --help)\n", stderr);
        return 2;
    }
    try {
        Config config = load_config(config_path);
        // Locks before the certificate and the token secret are made, so a second process leaves
        // without touching those files. An empty path turns the lock off.
        if (!config.lock_file.empty() && !hold_lock(config.lock_file)) {
            std::fprintf(stderr, "zelvora-backend: already running (%s is held)\n",
                         config.lock_file.c_str());
            return 3;
        }
        if (config.make_certificate &&
            ensure_self_signed_certificate(config.cert_file, config.key_file))
            log_line("INFO", "made a certificate for localhost: " + config.cert_file);
        const std::string chosen = choose_engines(config);
        // Instances of one deployment must all sign with the same secret: one generated here
        // would be this instance's alone.
        std::string secret = config.instances > 1
                                 ? load_secret(TOKEN_SECRET_ENV, config.token_secret_file)
                                 : load_or_create_token_secret(config.token_secret_file);
        if (secret.empty())
            throw std::runtime_error(
                std::to_string(config.instances) +
                " instances are configured, but no token secret is given: all of them need "
                "the same one in " +
                std::string(TOKEN_SECRET_ENV) + " or " + config.token_secret_file);
        std::string previous =
            load_secret(PREVIOUS_TOKEN_SECRET_ENV, config.previous_token_secret_file);
        // Having no previous secret is fine unless a file for it is configured; then an empty
        // result stops the start.
        if (!config.previous_token_secret_file.empty() && previous.empty())
            throw std::runtime_error(config.previous_token_secret_file +
                                     ": the previous token secret can't be read");
        // With 3 instances and a limit of 10, the deployment as a whole would let 30 through. This
        // is only a warning, and the service still starts.
        if (config.instances > 1 && config.limits.store != "redis")
            log_line("WARNING", std::to_string(config.instances) +
                                    " instances with limits in memory: each counts alone, so "
                                    "together they allow that many times the limits "
                                    "(set limits.store to \"redis\")");
        // Both secrets are moved into the Api and must not be read here afterwards.
        Api api(config, make_engines(config), std::move(secret), std::move(previous));
        // Declared after the Api it refers to, so it is destroyed first.
        Server server(api, config.cert_file, config.key_file);
        const unsigned short port =
            server.listen(config.listen_address, static_cast<unsigned short>(config.port));
        // Launchers read this line to learn the port.
        std::printf("zelvora-backend listening on https://%s:%u\n", config.listen_address.c_str(),
                    port);
        // Output to a pipe is buffered in blocks, so without the flush a launcher could wait for
        // the port indefinitely.
        std::fflush(stdout);
        log_line("INFO", chosen);
        // When run() returns false, the process ends without running destructors, which could wait
        // for engine threads still at work. _Exit doesn't flush the C streams either, so that is
        // done first.
        if (!server.run(config.threads)) {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(0); // the engines' threads end with the process
        }
        return 0;
    } catch (const std::exception &e) {
        // Failures of the configuration, secrets, engines or listening all arrive here as
        // exceptions and end up as one line on stderr.
        std::fprintf(stderr, "zelvora-backend: %s\n", e.what());
        return 1;
    }
}
