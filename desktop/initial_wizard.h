#pragma once

// Whether start-up still has to greet the user with the first-run wizard: true unless the
// setting "initial-wizard-has-been-started" is exactly "true".
bool should_show_initial_wizard();

// Records that the first-run wizard has been shown: stores "true" under
// "initial-wizard-has-been-started" and writes it to the database at once.
void mark_initial_wizard_started();
