#pragma once
// The settings' section "ANTWORTEN VON": where answers come from, the backend's address
// (this computer's own service, or a hosted one) and the providers' keys and settings that
// this user's own service starts with. Each field is kept when its editing ends; a key is
// shown as dots and never logged.

#include <QObject>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;

namespace zelvora {

class DeviceStore;

// Says that a provider's setting changed, so that the service chooses its engines again.
class ServiceSettingsChanges : public QObject {
    Q_OBJECT
signals:
    void changed();
};

class ServiceSettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit ServiceSettingsSection(DeviceStore &store, QWidget *parent = nullptr);

    // The one place a change is said (GUI thread): the program's own service listens.
    static ServiceSettingsChanges &changes();

private:
    void _keep_address();
    void _show_address_choice();

    DeviceStore &_store;
    QComboBox *_where = nullptr;
    QLineEdit *_address = nullptr;
    QLabel *_state = nullptr;
};

} // namespace zelvora
