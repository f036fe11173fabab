#pragma once
// Runs a tool and captures its standard output; the machine identifier is read this way
// on macOS (ioreg) and Windows (reg). Behind an interface so that tests hand in outputs.

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace zelvora {

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Standard output as text. Throws std::runtime_error when the tool can't be started
    // or does not finish within timeout_ms. The exit status is not looked at.
    virtual QString run(const QString &program, const QStringList &args, int timeout_ms) = 0;
};

class QProcessRunner final : public ProcessRunner {
public:
    QString run(const QString &program, const QStringList &args, int timeout_ms) override;
};

} // namespace zelvora
