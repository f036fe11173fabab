/*
 * Builds a small settings page of three language combos whose choices go straight into the device
 * store. Each combo is filled and set to the stored value first and connected afterwards; from
 * then on a change of index writes the selected entry's data back. There is no apply step and the
 * page keeps no copy of a choice of its own.
 */
#include "shell/language_settings.h"

#include "core/constants.h"
#include "core/store.h"
#include "shell/styles.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace zelvora {

LanguageSettings::LanguageSettings(DeviceStore &store, QWidget *parent)
    : QWidget(parent)
    , _store(store) {
    setStyleSheet(LANGUAGE_SETTINGS_STYLE);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *section = new QLabel(QStringLiteral("SPRACHEN"));
    section->setObjectName(QStringLiteral("section"));
    layout->addWidget(section);
    auto *info = new QLabel(QString::fromUtf8(
        "Gehört wird die Sprache im Fenster. Die Antwort kann in einer anderen kommen, mit "
        "ihren Stichpunkten in einer zweiten darunter; vorgelesen und gemerkt wird die Antwort."));
    info->setObjectName(QStringLiteral("info"));
    info->setWordWrap(true);
    layout->addWidget(info);

    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(10);
    QComboBox *answer =
        _combo("answer_language", QStringLiteral("wie gesprochen"), _store.answer_language());
    // Connected after _combo() has set the stored entry, so opening the page writes nothing.
    // Connected before, restoring the index would call the setter too.
    connect(answer, &QComboBox::currentIndexChanged, this,
            [this, answer] { _store.answer_language(answer->currentData().toString()); });
    form->addRow(QStringLiteral("Antwort auf"), answer);
    QComboBox *points =
        _combo("key_points_language", QStringLiteral("aus"), _store.key_points_language());
    connect(points, &QComboBox::currentIndexChanged, this,
            [this, points] { _store.key_points_language(points->currentData().toString()); });
    form->addRow(QString::fromUtf8("Stichpunkte zusätzlich auf …"), points);
    QComboBox *other = _combo("other_language", QStringLiteral("wie ich"), _store.other_language());
    connect(other, &QComboBox::currentIndexChanged, this,
            [this, other] { _store.other_language(other->currentData().toString()); });
    form->addRow(QString::fromUtf8("Gegenüber spricht"), other);
    // The form has no parent until here; adding it also makes the combos and their row labels
    // children of this widget, which then deletes them.
    layout->addLayout(form);
}

QComboBox *LanguageSettings::_combo(const char *object_name, const QString &first,
                                    const QString &stored) {
    auto *combo = new QComboBox;
    combo->setObjectName(QString::fromLatin1(object_name));
    // Index 0 carries an empty string as data, so choosing it stores the empty setting. For a
    // value that isn't in the list findData() gives -1, which max() turns into 0.
    combo->addItem(first, QString());
    for (const Option &o : LANGUAGES)
        combo->addItem(QString::fromUtf8(o.label), QString::fromUtf8(o.key));
    // The store reads anything but a language's code as empty: the first entry.
    combo->setCurrentIndex(std::max(0, combo->findData(stored)));
    return combo;
}

} // namespace zelvora
