/*
 * Reads and sets one stored flag; both functions must spell its key alike to agree.
 */
#include "desktop/initial_wizard.h"

#include "core/db/settings_store.h"

bool should_show_initial_wizard()
{
    return core2::settings_store::instance().get("initial-wizard-has-been-started") != "true";
}

void mark_initial_wizard_started()
{
    core2::settings_store::instance().set("initial-wizard-has-been-started", "true", true);
}
