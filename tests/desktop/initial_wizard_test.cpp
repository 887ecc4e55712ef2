/*
 * Checks which stored values of one setting make should_show_initial_wizard() ask for the wizard.
 */
#include "core/db/settings_store.h"
#include "desktop/initial_wizard.h"

#include <gtest/gtest.h>

#include <utility>

TEST(InitialWizard, ShownUntilTheSettingIsExactlyTrue)
{
    // Near misses must still show it: other letter case, "1", an empty value and a trailing space.
    const std::pair<const char*, bool> cases[] = {
        {"true", false}, {"True", true}, {"TRUE", true}, {"1", true}, {"", true}, {"true ", true},
    };
    auto& settings = core2::settings_store::instance();
    for (const auto& [value, shown] : cases) {
        SCOPED_TRACE(value);
        settings.set("initial-wizard-has-been-started", value);
        EXPECT_EQ(should_show_initial_wizard(), shown);
    }
}
