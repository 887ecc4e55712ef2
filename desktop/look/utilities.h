// Small helpers of the desktop layer: the e-mail validator of the account forms, the
// antialiased font setting, and the import of folders the user chose.
#pragma once

#include "core/import/importer.h"

#include <QRegularExpressionValidator>

#include <filesystem>
#include <vector>

class QFont;
class QWidget;

// Accepts any text with an "@" in it; every other text is intermediate (it can still be
// typed, but does not count as acceptable).
class EMailValidator : public QRegularExpressionValidator
{
    Q_OBJECT

public:
    explicit EMailValidator(QObject* parent = nullptr);
};

// Gives the widget a copy of its font that prefers antialiasing.
void set_antialiased_font(QWidget* widget);
// Makes the font prefer antialiasing.
void set_antialiased(QFont& font);

// Starts one import of the given folders (without the excluded ones) with the folder
// importer; the callbacks are handed to the import manager unchanged.
void import_folders(const std::vector<std::filesystem::path>& roots,
                    const std::vector<std::filesystem::path>& excluded,
                    core2::import_update_callback update, core2::import_finish_callback finish);
