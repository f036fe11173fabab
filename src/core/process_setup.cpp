#include "core/process_setup.h"

#include <QByteArray>
#include <QtGlobal>

namespace zelvora {

void prepare_process() {
#ifdef Q_OS_WIN
    // Read by Qt once, at the first match.
    qputenv("QT_ENABLE_REGEXP_JIT", QByteArrayLiteral("0"));
#endif
}

} // namespace zelvora
