#include "shell/service_settings.h"

#include "clients/backend_endpoint.h"
#include "core/store.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace zelvora {

namespace {

struct Field {
    const char *key;
    const char *label;
    const char *placeholder;
    bool secret;
};
constexpr Field kFields[] = {
    {"anthropic_api_key", "Anthropic-Schlüssel", "leer: kein Claude", true},
    {"openai_api_key", "OpenAI-Schlüssel", "leer: kein OpenAI", true},
    {"openai_base_url", "OpenAI-kompatibel", "z. B. http://localhost:11434 (Ollama)", false},
    {"openai_model", "OpenAI-Modell", "gpt-4o-mini", false},
    {"deepgram_api_key", "Deepgram-Schlüssel", "leer: Spracherkennung hier", true},
    {"elevenlabs_api_key", "ElevenLabs-Schlüssel", "leer: Sprachausgabe hier", true},
};

QLabel *text_label(const QString &text, const char *object_name) {
    auto *l = new QLabel(text);
    l->setObjectName(QString::fromLatin1(object_name));
    l->setWordWrap(true);
    return l;
}

} // namespace

ServiceSettingsChanges &ServiceSettingsSection::changes() {
    static ServiceSettingsChanges instance;
    return instance;
}

ServiceSettingsSection::ServiceSettingsSection(DeviceStore &store, QWidget *parent)
    : QWidget(parent)
    , _store(store) {
    setObjectName(QStringLiteral("service_settings"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(text_label(QStringLiteral("ANTWORTEN VON"), "section"));
    layout->addWidget(text_label(
        QString::fromUtf8("Dieser Computer: zelvora startet seinen eigenen Dienst, mit den "
                          "Modellen in ~/.zelvora/models und den Schlüsseln hier. Die "
                          "Schlüssel liest nur dein Benutzer."),
        "info"));

    _where = new QComboBox;
    _where->setObjectName(QStringLiteral("backend_choice"));
    _where->addItem(QStringLiteral("Dieser Computer"));
    _where->addItem(QString::fromUtf8("Gehosteter Dienst"));
    layout->addWidget(_where);
    _address = new QLineEdit(_store.backend_url());
    _address->setObjectName(QStringLiteral("backend_url"));
    _address->setPlaceholderText(QStringLiteral("https://dienst.example"));
    layout->addWidget(_address);
    _state = text_label(QString(), "info");
    _state->setObjectName(QStringLiteral("service_settings_state"));
    layout->addWidget(_state);
    _where->setCurrentIndex(_store.backend_url().isEmpty() ? 0 : 1);
    _show_address_choice();
    connect(_where, &QComboBox::currentIndexChanged, this, [this](int index) {
        _show_address_choice();
        if (index == 0) {
            _address->clear();
            _keep_address();
        }
    });
    connect(_address, &QLineEdit::editingFinished, this, &ServiceSettingsSection::_keep_address);

    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    for (const Field &f : kFields) {
        auto *edit = new QLineEdit(_store.service_setting(f.key));
        edit->setObjectName(QString::fromLatin1(f.key));
        edit->setPlaceholderText(QString::fromUtf8(f.placeholder));
        if (f.secret)
            edit->setEchoMode(QLineEdit::Password);
        const char *key = f.key;
        connect(edit, &QLineEdit::editingFinished, this, [this, edit, key] {
            const QString value = edit->text().trimmed();
            if (value == _store.service_setting(key))
                return;
            _store.service_setting(key, value);
            emit changes().changed();
        });
        form->addRow(text_label(QString::fromUtf8(f.label), "info"), edit);
    }
    layout->addLayout(form);
}

void ServiceSettingsSection::_show_address_choice() {
    _address->setEnabled(_where->currentIndex() == 1);
}

// An address is kept only when it is one the program can use; it counts from the next start,
// when the clients are made.
void ServiceSettingsSection::_keep_address() {
    const QString address = _address->text().trimmed();
    if (const QString fault = check_backend_address(address); !fault.isEmpty()) {
        _state->setText(fault);
        return;
    }
    if (address == _store.backend_url())
        return;
    _store.backend_url(address);
    _state->setText(QString::fromUtf8("Gilt ab dem nächsten Start von zelvora."));
}

} // namespace zelvora
