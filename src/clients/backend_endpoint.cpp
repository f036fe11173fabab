#include "clients/backend_endpoint.h"

#include "clients/service_home.h"
#include "core/constants.h"

#include <QHostAddress>
#include <QUrl>

namespace zelvora {

namespace {
bool on_this_machine(const QUrl &url) {
    const QString host = url.host();
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}
} // namespace

QString check_backend_address(const QString &address) {
    if (address.isEmpty())
        return {};
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return QStringLiteral("Die Adresse muss mit https:// beginnen und einen Rechner nennen");
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        return QStringLiteral("Die Adresse nennt nur den Rechner, keinen Pfad");
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return QStringLiteral("Die Adresse nennt nur den Rechner und den Port");
    return {};
}

BackendEndpoint backend_endpoint(const QString &address, const ServiceHome &home) {
    BackendEndpoint e;
    QString chosen = address;
    if (!chosen.isEmpty()) {
        e.error = check_backend_address(chosen);
        if (!e.error.isEmpty())
            chosen.clear();
    }
    const QUrl url(chosen.isEmpty() ? BASE_URL : chosen);
    if (on_this_machine(url)) {
        e.local = true;
        // The loopback address itself, where the service listens and which its certificate
        // names: "localhost" is only a name, which a system without /etc/hosts can't resolve
        // (a fresh root, a minimal container) and a changed one may resolve elsewhere, and the
        // requests carry the user's access key.
        const QString host = QStringLiteral("127.0.0.1:%1").arg(home.port());
        e.base_url = QStringLiteral("https://") + host;
        e.ws_url = QStringLiteral("wss://") + host;
        e.ca_bundle = home.cert_file();
        return e;
    }
    const QString authority = url.authority(QUrl::FullyEncoded);
    e.base_url = QStringLiteral("https://") + authority;
    e.ws_url = QStringLiteral("wss://") + authority;
    e.ca_bundle = CA_BUNDLE;
    return e;
}

} // namespace zelvora
