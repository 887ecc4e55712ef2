/*
 * Each button sets the shared wizard sheet on itself when constructed.
 */
#include "desktop/look/wizard_button.h"

#include "desktop/look/styles.h"

TavrolindeWizardButton::TavrolindeWizardButton(QWidget* parent) : QPushButton(parent)
{
    setStyleSheet(look::wizard_button_sheet);
}
