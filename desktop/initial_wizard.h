#pragma once

// Whether start-up still has to greet the user with the first-run wizard: true unless the
// setting "initial-wizard-has-been-started" is exactly "true".
bool should_show_initial_wizard();
