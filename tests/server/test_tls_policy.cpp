// The service's TLS policy as real clients find it: OpenSSL's own s_client offering one
// suite, version or group at a time, and (where Debian has it) the testssl.sh scanner.

#include "support/backend.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <map>

#include <gtest/gtest.h>

using namespace zelvora::test;

namespace {

// What a handshake offering `args` got: the version and suite, empty when it was refused.
struct Negotiated {
    QString protocol, cipher, group;
};

Negotiated handshake(const Backend &b, const QStringList &args) {
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start("openssl",
                 QStringList{"s_client", "-connect", QStringLiteral("localhost:%1").arg(b.port()),
                             "-servername", "localhost", "-CAfile", test_pki().ca, "-brief"} +
                     args);
    client.closeWriteChannel(); // nothing to send: the handshake, then goodbye
    EXPECT_TRUE(client.waitForFinished(20000));
    const QString out = QString::fromUtf8(client.readAll());
    Negotiated n;
    const auto field = [&](const char *name) {
        const QRegularExpression re(QStringLiteral("^%1: (.*)$").arg(name),
                                    QRegularExpression::MultilineOption);
        const auto m = re.match(out);
        return m.hasMatch() ? m.captured(1).trimmed() : QString();
    };
    n.protocol = field("Protocol version");
    n.cipher = field("Ciphersuite");
    n.group = field("Server Temp Key");
    return n;
}

} // namespace

TEST(TlsPolicy, OnlyForwardSecretAeadSuitesInTheServicesOrder) {
    Backend b;
    // SECLEVEL=0 lets this client offer what its own defaults would refuse: the refusal
    // then is the service's.
    const QString any = QStringLiteral("ALL:@SECLEVEL=0");
    const struct {
        const char *what;
        QStringList args;
        const char *protocol, *cipher; // empty: refused
    } cases[] = {
        {"ECDHE with AES-GCM",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
         "TLSv1.2",
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ECDHE with ChaCha20",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
         "TLSv1.2",
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"ECDHE with CBC and SHA-1",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"},
         "",
         ""},
        {"ECDHE with CBC and SHA-256", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"}, "", ""},
        {"static RSA key exchange", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, "", ""},
        {"no key exchange secret at all",
         {"-tls1_2", "-cipher", "aNULL:eNULL:@SECLEVEL=0"},
         "",
         ""},
        // The client prefers ChaCha20 and CBC; the service's first choice that it offers wins.
        {"the service's order",
         {"-tls1_2", "-cipher",
          "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
          "ECDHE-ECDSA-AES128-GCM-SHA256:@SECLEVEL=0"},
         "TLSv1.2",
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.1", {"-tls1_1", "-cipher", any}, "", ""},
        {"TLS 1.0", {"-tls1", "-cipher", any}, "", ""},
        {"TLS 1.3 as it is", {"-tls1_3"}, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Negotiated n = handshake(b, c.args);
        EXPECT_EQ(n.protocol.toStdString(), c.protocol);
        EXPECT_EQ(n.cipher.toStdString(), c.cipher);
    }
}

TEST(TlsPolicy, KeyExchangeOnlyOverTheNamedGroups) {
    Backend b;
    // In TLS 1.2 the client must name the certificate's curve (P-256) too.
    const struct {
        const char *version, *groups, *taken; // taken: empty when refused
    } cases[] = {
        {"-tls1_2", "P-256", "ECDH, prime256v1"},
        {"-tls1_2", "X25519:P-256", "X25519"},
        {"-tls1_2", "P-521:P-256", "ECDH, prime256v1"}, // the service's groups only
        {"-tls1_3", "X25519", "X25519"},
        {"-tls1_3", "P-384", "ECDH, secp384r1"},
        {"-tls1_3", "P-521", ""},
        {"-tls1_3", "ffdhe2048", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.groups);
        const Negotiated n = handshake(b, {c.version, "-groups", c.groups});
        if (*c.taken == '\0') {
            EXPECT_TRUE(n.protocol.isEmpty()) << n.group.toStdString();
        } else {
            EXPECT_FALSE(n.protocol.isEmpty());
            EXPECT_TRUE(n.group.startsWith(c.taken)) << n.group.toStdString();
        }
    }
}

// testssl.sh's protocol, cipher, forward secrecy, server order and vulnerability checks
// (not the certificate's: the test CA's chain is incomplete on purpose). Every finding is OK
// or INFO: nothing LOW and up, the server's cipher order, no obsolete CBC suite.
TEST(TlsPolicy, TheScannerFindsNothing) {
    const QString testssl = QStandardPaths::findExecutable("testssl");
    ASSERT_FALSE(testssl.isEmpty()) << "testssl.sh is missing: run scripts/bootstrap";
    Backend b;
    QTemporaryDir dir;
    const QString report = dir.filePath("testssl.json");
    QProcess scan;
    scan.setProcessChannelMode(QProcess::MergedChannels);
    scan.start(testssl,
               {"--quiet", "--color", "0", "--warnings", "off", "--ip", "one", "-p", "-P", "-s",
                "-f", "-U", "--jsonfile", report, QStringLiteral("localhost:%1").arg(b.port())});
    ASSERT_TRUE(scan.waitForFinished(180000));
    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << scan.readAll().toStdString();
    const nlohmann::json findings = nlohmann::json::parse(file.readAll().toStdString());
    std::map<std::string, std::string> by_id;
    for (const auto &f : findings) {
        const std::string id = f.value("id", ""), severity = f.value("severity", "");
        by_id[id] = f.value("finding", "");
        if (id == "engine_problem") // this client's OpenSSL has no GOST engine
            continue;
        EXPECT_TRUE(severity == "OK" || severity == "INFO")
            << id << " " << severity << ": " << by_id[id];
    }
    EXPECT_EQ(by_id["cipher_order"], "server");
    EXPECT_EQ(by_id["cipherlist_AVERAGE"], "not offered"); // the CBC suites
    EXPECT_EQ(by_id["TLS1_1"], "not offered");
    EXPECT_EQ(by_id["PFS_ECDHE_curves"], "prime256v1 secp384r1 X25519");
}
