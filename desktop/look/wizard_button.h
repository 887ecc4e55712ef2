// The push button of the wizards and of the storage-device dialog.
#pragma once

#include <QPushButton>

class TavrolindeWizardButton : public QPushButton
{
    Q_OBJECT

public:
    explicit TavrolindeWizardButton(QWidget* parent = nullptr);
};
