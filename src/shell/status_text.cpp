#include "shell/status_text.h"

namespace zelvora {

QString status_text(WorkerStatus status) {
    switch (status) {
    case WorkerStatus::ready:
        return QStringLiteral("Ready");
    case WorkerStatus::recording:
        return QStringLiteral("Recording...");
    case WorkerStatus::thinking:
        return QStringLiteral("Thinking...");
    }
    return QStringLiteral("Ready"); // not reached: every status has its words above
}

} // namespace zelvora
