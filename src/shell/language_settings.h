#pragma once
// The languages beyond the one spoken, in "Einstellungen": the answer's own language, key
// points in a second one under it, and the language the other side of a call speaks. The
// window's language combo stays the one the user speaks. Every change is stored at once.

#include <QWidget>

class QComboBox;

namespace zelvora {

class DeviceStore;

class LanguageSettings : public QWidget {
    Q_OBJECT
public:
    explicit LanguageSettings(DeviceStore &store, QWidget *parent = nullptr);

private:
    // A combo of `first` (the empty setting's words) and the window's languages, on `stored`.
    QComboBox *_combo(const char *object_name, const QString &first, const QString &stored);

    DeviceStore &_store;
};

} // namespace zelvora
