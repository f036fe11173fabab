#pragma once
// The setup of the local engines: which engines are ready (speech-to-text German and English,
// answers, speech), the local models in the sizes that suit this machine with what each needs
// on the disk and in memory, and their download with its progress, cancel and resume, and the
// mirror to fetch from. The first start shows it while nothing is set up; "Einstellungen"
// opens it at any time.

#include "core/mailbox.h"
#include "core/model_catalogue.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace zelvora {

class DeviceStore;
class ModelDownload;
struct DownloadProgress;
struct DownloadResult;

struct ModelSetupOptions {
    QString dir = models_dir();
    Machine machine = this_machine();
    std::vector<ModelEntry> catalogue{MODEL_CATALOGUE.begin(), MODEL_CATALOGUE.end()};
    std::function<EngineSources(const QString &dir)> sources = engine_sources;
};

class ModelSetup : public QWidget {
    Q_OBJECT
public:
    explicit ModelSetup(DeviceStore &store, QWidget *parent = nullptr,
                        ModelSetupOptions options = ModelSetupOptions());
    // A download still running is cancelled (its .part stays for the next time) and joined.
    ~ModelSetup() override;

    // Reads the models folder again: the engines' states and each model's.
    void refresh();
    // Fetches a model of the catalogue; the recommended ones that are missing, speech first.
    void download(const QString &id);
    void download_recommended();
    bool downloading() const;

signals:
    // A model was fetched and checked into the models folder. The window hands this on to the
    // local service, which then reads its engines again: the user restarts nothing.
    void models_changed();

private:
    struct Row {
        const ModelEntry *entry = nullptr;
        QLabel *state = nullptr;
        QProgressBar *bar = nullptr;
        QPushButton *action = nullptr;
        QString failure;   // the last download's failure, until the next start
        QString installed; // what this setup fetched and checked
    };

    void _build_engines();
    void _build_models();
    void _build_mirror();
    void _on_action(const QString &id);
    void _start_next();
    void _on_progress(const QString &id, const DownloadProgress &progress);
    void _on_finished(const QString &id, const DownloadResult &result);
    void _on_mirror_edited();
    void _show_row(Row &row);
    bool _present(const ModelEntry &entry) const;
    bool _picked(const ModelEntry &entry) const;
    QString _part_path(const ModelEntry &entry) const;

    DeviceStore &_store;
    const ModelSetupOptions _options;
    const ModelPick _pick;
    std::map<QString, Row> _rows;
    QLabel *_engines[4] = {};
    QPushButton *_recommended = nullptr;
    QLineEdit *_mirror = nullptr;
    QLabel *_mirror_state = nullptr;
    QStringList _queue; // ids still to fetch after the running one
    QString _active_id; // the running download's model
    Mailbox _mailbox;   // the download's way back to the GUI thread; outlives _download
    std::unique_ptr<ModelDownload> _download; // joined before the mailbox goes
};

// The setup in a window of its own. Closing it cancels a download; it resumes next time.
class ModelSetupDialog : public QDialog {
    Q_OBJECT
public:
    explicit ModelSetupDialog(DeviceStore &store, QWidget *parent = nullptr,
                              ModelSetupOptions options = ModelSetupOptions());
    ModelSetup *setup() const { return _setup; }

private:
    ModelSetup *_setup = nullptr;
};

} // namespace zelvora
