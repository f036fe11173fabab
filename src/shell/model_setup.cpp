/*
 * Shows which engines are ready and lets the user fetch model files one at a time. The constructor
 * builds the engine lines, a row per catalogue entry and the mirror field; refresh() then redraws
 * engines and rows from the disk, _queue, _active_id and the rows' own texts. download() queues an
 * id, _start_next() takes the first and runs it, and _on_finished() goes on to the next or, on
 * failure, clears the queue. The download's thread reaches this state through _mailbox, so the
 * widgets are touched on their own thread. A dialog puts the page in a scroll area.
 */
#include "shell/model_setup.h"

#include "clients/model_download.h"
#include "core/logging.h"
#include "core/store.h"
#include "shell/styles.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zelvora {

namespace {

// The bar counts in thousandths: a model's bytes don't fit its int.
constexpr int kBarSteps = 1000;

QLabel *label(const QString &text, const char *object_name, bool wrap = true) {
    auto *l = new QLabel(text);
    l->setObjectName(QString::fromLatin1(object_name));
    l->setWordWrap(wrap);
    return l;
}

// Counts in units of 1024 * 1024 * 1024 bytes and rounds to whole ones: 16,500,000,000 bytes are
// about 15.4 such units and read "15 GB".
QString gigabytes(qint64 bytes) {
    return QLocale(QLocale::German).toString(bytes / (1024.0 * 1024 * 1024), 'f', 0) +
           QStringLiteral(" GB");
}

} // namespace

// _pick is worked out from _options, so the class must declare _options before it. refresh() comes
// last because it writes into labels and buttons the three builders create.
ModelSetup::ModelSetup(DeviceStore &store, QWidget *parent, ModelSetupOptions options)
    : QWidget(parent)
    , _store(store)
    , _options(std::move(options))
    , _pick(pick_models(_options.machine)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    _build_engines();
    _build_models();
    _build_mirror();
    refresh();
}

ModelSetup::~ModelSetup() {
    _download.reset(); // cancels and joins: nothing posts to the mailbox after this
}

void ModelSetup::_build_engines() {
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    layout->addWidget(label(QStringLiteral("ENGINES"), "section", false));
    // The order must match the array in refresh(), which fills _engines by the same index.
    const char *names[] = {"engine_stt_de", "engine_stt_en", "engine_answers", "engine_speech"};
    for (int i = 0; i < 4; ++i) {
        _engines[i] = label({}, "state");
        _engines[i]->setObjectName(QString::fromLatin1(names[i]));
        layout->addWidget(_engines[i]);
    }
}

void ModelSetup::_build_models() {
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    layout->addSpacing(12);
    layout->addWidget(label(QStringLiteral("LOKALE MODELLE"), "section", false));
    const Machine &m = _options.machine;
    layout->addWidget(label(
        QString::fromUtf8("Dieser Rechner: %1 Arbeitsspeicher, %2 Kerne. Die Modelle laufen "
                          "hier; nichts verlässt den Rechner. Schließen hält das Laden an, es "
                          "setzt beim nächsten Mal fort.")
            .arg(gigabytes(m.memory_bytes))
            .arg(m.cores),
        "info"));
    _recommended = new QPushButton(QString::fromUtf8("Empfohlene laden"));
    _recommended->setObjectName(QStringLiteral("models_recommended"));
    _recommended->setCursor(Qt::PointingHandCursor);
    connect(_recommended, &QPushButton::clicked, this, &ModelSetup::download_recommended);
    layout->addWidget(_recommended, 0, Qt::AlignLeft);

    for (const ModelEntry &entry : _options.catalogue) {
        const QString id = QString::fromLatin1(entry.id);
        Row &row = _rows[id];
        // The row keeps a pointer into the catalogue, and refresh() and the download use it later,
        // so the catalogue's entries must stay where they are.
        row.entry = &entry;
        layout->addSpacing(6);
        auto *title = label(QString::fromUtf8("%1 — %2").arg(QString::fromUtf8(entry.name),
                                                             QString::fromUtf8(entry.purpose)),
                            "heading_small");
        title->setObjectName(QStringLiteral("model_%1").arg(id));
        title->setStyleSheet(MODEL_TITLE_STYLE);
        layout->addWidget(title);
        const bool picked = _picked(entry);
        QString needs = QString::fromUtf8("%1 Download und auf dem Datenträger, %2 "
                                          "Arbeitsspeicher · %3")
                            .arg(size_text(entry.bytes), size_text(entry.memory_bytes),
                                 QString::fromLatin1(entry.licence));
        // One hint at most: a recommendation comes first, then too little memory, then too few
        // cores. A model short of both shows the memory hint alone. The hint blocks nothing; the
        // row still offers the download.
        if (picked)
            needs += QString::fromUtf8(" · empfohlen für diesen Rechner");
        else if (!fits_in_memory(entry, _options.machine))
            needs += QString::fromUtf8(" · zu groß für diesen Rechner");
        else if (_options.machine.cores < entry.min_cores)
            needs += QString::fromUtf8(" · für diesen Rechner zu langsam");
        auto *info = label(needs, "info");
        info->setObjectName(QStringLiteral("model_%1_needs").arg(id));
        layout->addWidget(info);
        auto *line = new QHBoxLayout;
        row.bar = new QProgressBar;
        row.bar->setObjectName(QStringLiteral("model_%1_progress").arg(id));
        row.bar->setRange(0, kBarSteps);
        row.bar->setTextVisible(false);
        row.bar->setFixedHeight(8);
        line->addWidget(row.bar, 1);
        row.action = new QPushButton;
        row.action->setObjectName(QStringLiteral("model_%1_action").arg(id));
        row.action->setCursor(Qt::PointingHandCursor);
        connect(row.action, &QPushButton::clicked, this, [this, id] { _on_action(id); });
        row.action->setMinimumWidth(100);
        line->addWidget(row.action, 0, Qt::AlignRight);
        layout->addLayout(line);
        row.state = label({}, "state");
        row.state->setObjectName(QStringLiteral("model_%1_state").arg(id));
        layout->addWidget(row.state);
    }
}

void ModelSetup::_build_mirror() {
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    layout->addSpacing(12);
    layout->addWidget(label(QStringLiteral("MIRROR"), "section", false));
    layout->addWidget(label(QString::fromUtf8("Woher die Modelle kommen: leer für %1, sonst ein "
                                              "Mirror mit denselben Pfaden.")
                                .arg(QString::fromLatin1(DEFAULT_MODELS_MIRROR)),
                            "info"));
    _mirror = new QLineEdit(_store.models_mirror());
    _mirror->setObjectName(QStringLiteral("models_mirror"));
    _mirror->setPlaceholderText(QString::fromLatin1(DEFAULT_MODELS_MIRROR));
    connect(_mirror, &QLineEdit::editingFinished, this, &ModelSetup::_on_mirror_edited);
    layout->addWidget(_mirror);
    _mirror_state = label({}, "state");
    _mirror_state->setObjectName(QStringLiteral("models_mirror_state"));
    layout->addWidget(_mirror_state);
}

// A bad address is said and not kept: the download keeps the last good one.
void ModelSetup::_on_mirror_edited() {
    const QString text = _mirror->text().trimmed();
    const QString problem = mirror_problem(text);
    if (!problem.isEmpty()) {
        _mirror_state->setText(QString::fromUtf8("Nicht übernommen: %1.").arg(problem));
        return;
    }
    // editingFinished also comes when the field merely loses focus, so an unchanged address isn't
    // written again. A running download keeps the address it started with; the next one in the
    // queue reads the new one.
    if (text != _store.models_mirror())
        _store.models_mirror(text);
    _mirror_state->setText(
        QString::fromUtf8("Die Modelle kommen von %1.")
            .arg(text.isEmpty() ? QString::fromLatin1(DEFAULT_MODELS_MIRROR) : text));
}

// The suggested sizes, by the file the service looks for.
bool ModelSetup::_picked(const ModelEntry &entry) const {
    // Compares the characters of the file names, not their addresses, so the pick needn't point to
    // the same entries as the catalogue.
    const QLatin1String file(entry.file);
    return file == QLatin1String(_pick.speech_to_text->file) ||
           file == QLatin1String(_pick.answers->file);
}

// Looks for the finished file. A partial one has another name, see _part_path(), and so doesn't
// count as present.
bool ModelSetup::_present(const ModelEntry &entry) const {
    return QFileInfo(_options.dir + u'/' + QLatin1String(entry.file)).isFile();
}

QString ModelSetup::_part_path(const ModelEntry &entry) const {
    return _options.dir + u'/' + QLatin1String(entry.file) + QStringLiteral(".part");
}

// Reads readiness and files anew on each call, so a file added or removed by hand shows up at the
// next refresh. The button for the recommended models shows while at least one of them is absent,
// and is disabled during a download.
void ModelSetup::refresh() {
    const EngineReadiness r = engine_readiness(_options.sources(_options.dir));
    const std::pair<const char *, const EngineState *> engines[] = {
        {"Spracherkennung Deutsch", &r.speech_to_text_de},
        {"Spracherkennung Englisch", &r.speech_to_text_en},
        {"Antworten", &r.answers},
        {"Sprachausgabe", &r.speech},
    };
    for (int i = 0; i < 4; ++i) {
        _engines[i]->setText(QString::fromUtf8("%1: %2").arg(QString::fromUtf8(engines[i].first),
                                                             engines[i].second->text));
        _engines[i]->setProperty("ready", engines[i].second->ready);
    }
    bool missing_recommended = false;
    for (auto &[id, row] : _rows) {
        _show_row(row);
        missing_recommended |= _picked(*row.entry) && !_present(*row.entry);
    }
    _recommended->setVisible(missing_recommended);
    _recommended->setEnabled(!downloading());
}

void ModelSetup::_show_row(Row &row) {
    const QString id = QString::fromLatin1(row.entry->id);
    const bool active = id == _active_id;
    if (active) {
        row.bar->setVisible(true);
        row.action->setText(QStringLiteral("Abbrechen"));
        row.action->setVisible(true);
        row.action->setEnabled(true);
        return; // the state line shows the progress
    }
    const bool queued = _queue.contains(id);
    row.bar->setVisible(false);
    // During a download the other rows' buttons are disabled, so clicks on them can't add to the
    // queue; it fills through download_recommended() or another call of download().
    row.action->setEnabled(!downloading());
    if (_present(*row.entry)) {
        row.action->setVisible(false);
        row.state->setText(row.installed.isEmpty()
                               ? QString::fromUtf8("Vorhanden in %1").arg(_options.dir)
                               : row.installed);
        return;
    }
    row.action->setVisible(!queued);
    const QFileInfo part(_part_path(*row.entry));
    // A part larger than the whole model can't be its beginning and counts as nothing. With 1000
    // bytes expected, a part of 300 offers "Fortsetzen", one of 1200 offers "Laden".
    const qint64 have = part.isFile() && part.size() <= row.entry->bytes ? part.size() : 0;
    row.action->setText(have > 0 ? QStringLiteral("Fortsetzen") : QStringLiteral("Laden"));
    QString state;
    if (queued)
        state = QString::fromUtf8("Wartet, bis das laufende Laden fertig ist.");
    else if (have > 0)
        state = QString::fromUtf8("Teilweise geladen: %1 von %2")
                    .arg(size_text(have), size_text(row.entry->bytes));
    else
        state = QString::fromUtf8("Nicht geladen");
    if (!row.failure.isEmpty())
        state = row.failure + u'\n' + state;
    row.state->setText(state);
}

// The id decides, not _download: that object stays in place after its run until the next replaces
// it.
bool ModelSetup::downloading() const {
    return !_active_id.isEmpty();
}

void ModelSetup::_on_action(const QString &id) {
    if (id == _active_id) {
        _queue.clear(); // a cancel stops what would follow too
        // Only asks for the stop. The row stays active until a result comes through the mailbox to
        // _on_finished().
        _download->cancel();
        return;
    }
    download(id);
}

// Ignores an id that is unknown, already on the disk, queued or running, so a repeated call adds
// nothing. When idle it starts at once; otherwise the refresh shows the row as waiting.
void ModelSetup::download(const QString &id) {
    auto it = _rows.find(id);
    if (it == _rows.end() || _present(*it->second.entry) || _queue.contains(id) || id == _active_id)
        return;
    _queue << id;
    if (!downloading())
        _start_next();
    else
        refresh();
}

// Speech first: German works as soon as its model is there, while the answers still load.
void ModelSetup::download_recommended() {
    for (const ModelEntry *entry : {_pick.speech_to_text, _pick.answers})
        for (auto &[id, row] : _rows)
            if (QLatin1String(row.entry->file) == QLatin1String(entry->file) &&
                !_present(*row.entry)) {
                // The first call starts at once and makes downloading() true, so the second model
                // waits in the queue. If the speech model is already there, the answers start
                // directly.
                download(id);
                break;
            }
}

void ModelSetup::_start_next() {
    if (_queue.isEmpty()) {
        refresh();
        return;
    }
    const QString mirror = _store.models_mirror();
    if (const QString problem = mirror_problem(mirror); !problem.isEmpty()) {
        // Written by hand into the settings file: said, not tried.
        Row &row = _rows.at(_queue.first());
        _queue.clear();
        row.failure = QString::fromUtf8("Die Mirror-Adresse taugt nicht: %1.").arg(problem);
        refresh();
        return;
    }
    // Set before the download starts, because _on_progress() and _on_finished() drop whatever
    // carries another id.
    _active_id = _queue.takeFirst();
    Row &row = _rows.at(_active_id);
    row.failure.clear();
    row.bar->setValue(0);
    row.state->setText(QString::fromUtf8("Verbindet…"));
    const QString id = _active_id;
    ModelDownload::Callbacks callbacks;
    // Both run on the download's thread; the mailbox brings them to this one.
    callbacks.progress = [this, id](const DownloadProgress &p) {
        // p is captured by value: the reference belongs to the callback, and the posted call runs
        // later on the window's thread.
        _mailbox.post([this, id, p] { _on_progress(id, p); });
    };
    callbacks.finished = [this, id](const DownloadResult &r) {
        _mailbox.post([this, id, r] { _on_finished(id, r); });
    };
    // Replaces the previous download, whose destruction joins its thread. That works because this
    // code runs on the window's thread; called straight from the download's own callback, the
    // thread would wait for itself.
    _download = std::make_unique<ModelDownload>(download_target(*row.entry, mirror, _options.dir),
                                                std::move(callbacks));
    _download->start();
    refresh();
}

void ModelSetup::_on_progress(const QString &id, const DownloadProgress &progress) {
    if (id != _active_id)
        return;
    Row &row = _rows.at(id);
    // 3 GB of 4 GB gives 750 of the 1000 steps. Multiplying first keeps the fraction that
    // whole-number division would lose; a total of 0 leaves the bar at 0.
    row.bar->setValue(
        progress.total > 0 ? static_cast<int>(progress.received * kBarSteps / progress.total) : 0);
    row.state->setText(progress_text(progress));
}

void ModelSetup::_on_finished(const QString &id, const DownloadResult &result) {
    if (id != _active_id)
        return;
    Row &row = _rows.at(id);
    // Cleared before the signal, _start_next() and refresh(), since downloading() would otherwise
    // still be true in them. id is the posted call's own copy and stays valid.
    _active_id.clear();
    if (result.failure == DownloadFailure::none) {
        row.installed = QString::fromUtf8("Geladen und geprüft: %1")
                            .arg(_options.dir + u'/' + QLatin1String(row.entry->file));
        // Sent for each finished model, before the next one starts, so a receiver can use this one
        // while the rest still load.
        emit models_changed();
        _start_next();
        return;
    }
    // After a failure what was queued waits for the user: the same cause would stop it too.
    _queue.clear();
    row.failure = result.message;
    refresh();
}

ModelSetupDialog::ModelSetupDialog(DeviceStore &store, QWidget *parent, ModelSetupOptions options)
    : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("zelvora — Modelle"));
    setFixedWidth(460);
    setMinimumHeight(420);
    setStyleSheet(SETTINGS_DIALOG_STYLE);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(SCROLL_AREA_STYLE);
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(label(QString::fromUtf8("Modelle einrichten"), "heading", false));
    layout->addSpacing(8);
    _setup = new ModelSetup(store, content, std::move(options));
    layout->addWidget(_setup);
    layout->addStretch();
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget(), which switches the content's own background filling on.
    content->setAutoFillBackground(false);
    outer->addWidget(scroll);
    resize(460, 640);
}

} // namespace zelvora
