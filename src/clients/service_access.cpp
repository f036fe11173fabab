#include "clients/service_access.h"

#include <mutex>

namespace zelvora {

namespace {
std::mutex access_mutex;
std::optional<ServiceAccess> access; // guarded by access_mutex

// `url` is `base` itself or a path under it (never a host that merely begins the same).
bool under(const std::string &url, const QString &base) {
    const std::string b = base.toStdString();
    return !b.empty() && url.compare(0, b.size(), b) == 0 &&
           (url.size() == b.size() || url[b.size()] == '/' || url[b.size()] == '?');
}
} // namespace

void set_service_access(std::optional<ServiceAccess> value) {
    std::lock_guard lock(access_mutex);
    access = std::move(value);
}

std::string service_key_for(const std::string &url) {
    std::lock_guard lock(access_mutex);
    if (access && (under(url, access->base_url) || under(url, access->ws_url)))
        return access->key;
    return {};
}

} // namespace zelvora
