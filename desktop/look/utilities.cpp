/*
 * Small helpers for the desktop widgets: an address check, a font setting applied to a widget, and
 * a folder import that registers importer and source before starting.
 */
#include "desktop/look/utilities.h"

#include "core/import/import_manager.h"

#include <QFont>
#include <QRegularExpression>
#include <QWidget>

// Both sides of the "@" may be empty, so a lone "@" already counts as acceptable.
EMailValidator::EMailValidator(QObject* parent)
    : QRegularExpressionValidator(QRegularExpression(QStringLiteral(".*@.*")), parent)
{
}

void set_antialiased_font(QWidget* widget)
{
    // Works on a copy, since the widget takes a changed font only through setFont.
    QFont font = widget->font();
    set_antialiased(font);
    widget->setFont(font);
}

void set_antialiased(QFont& font)
{
    font.setStyleStrategy(QFont::PreferAntialias);
}

void import_folders(const std::vector<std::filesystem::path>& roots,
                    const std::vector<std::filesystem::path>& excluded,
                    core2::import_update_callback update, core2::import_finish_callback finish)
{
    auto& manager = core2::import_manager::instance();
    // The folder importer is normally held since start-up; adding it again changes nothing.
    manager.add_importer(core2::folder_importer_id);
    manager.add_source(core2::folder_importer_id, new core2::directories_tree_source(roots, 20, excluded));
    manager.start(core2::folder_importer_id, std::move(update), std::move(finish));
}
