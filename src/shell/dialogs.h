#pragma once
// The built-in guide: how to use the overlay, tips and frequent questions, in German.

#include <QDialog>

namespace zelvora {

class GuideDialog : public QDialog {
    Q_OBJECT
public:
    explicit GuideDialog(QWidget *parent = nullptr);
};

} // namespace zelvora
