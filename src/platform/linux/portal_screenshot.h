#pragma once
// The screenshot portal on a given bus (the session bus in the program, a private one in tests).

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

namespace zelvora {

void portal_screenshot(QDBusConnection bus, QObject *context,
                       std::function<void(QString path, QString failure)> done, int timeout_ms);

} // namespace zelvora
