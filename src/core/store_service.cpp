// DeviceStore's settings of where answers come from: the backend's address and the
// providers' settings. Kept apart from the window's settings in store.cpp.

#include "core/store.h"

#include <cstring>
#include <stdexcept>

namespace zelvora {

namespace {
bool is_service_setting(const char *key) {
    for (const ServiceSetting &s : SERVICE_SETTINGS)
        if (std::strcmp(s.key, key) == 0)
            return true;
    return false;
}
} // namespace

QString DeviceStore::backend_url() const {
    std::lock_guard lock(_lock);
    return _text_setting("backend_url").trimmed();
}

void DeviceStore::backend_url(const QString &value) {
    std::lock_guard lock(_lock);
    _data["backend_url"] = value.trimmed().toStdString();
    _save();
}

QString DeviceStore::service_setting(const char *key) const {
    if (!is_service_setting(key))
        throw std::invalid_argument(std::string("no service setting ") + key);
    std::lock_guard lock(_lock);
    return _text_setting(key).trimmed();
}

void DeviceStore::service_setting(const char *key, const QString &value) {
    if (!is_service_setting(key))
        throw std::invalid_argument(std::string("no service setting ") + key);
    std::lock_guard lock(_lock);
    _data[key] = value.trimmed().toStdString();
    _save();
}

} // namespace zelvora
