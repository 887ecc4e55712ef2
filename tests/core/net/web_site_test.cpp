/*
 * Checks that web_site_url() gives the built-in address when the variable is unset or empty, and
 * otherwise the variable's value without its trailing slash.
 */
#include "core/net/service_settings.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(WebSite, BuiltInAddressOrTheEnvironmentsWithoutTrailingSlash)
{
    tavrolinde_test::scoped_environment clean({"TAVROLINDE_WEB_SITE"});
    EXPECT_EQ(core2::web_site_url(), "https://www.tavrolinde.invalid");
    setenv("TAVROLINDE_WEB_SITE", "http://127.0.0.1:8080/", 1);
    // Callers append paths that begin with a slash, so a kept one would double it.
    EXPECT_EQ(core2::web_site_url() + "/page/terms-of-service", "http://127.0.0.1:8080/page/terms-of-service");
    setenv("TAVROLINDE_WEB_SITE", "", 1);
    EXPECT_EQ(core2::web_site_url(), "https://www.tavrolinde.invalid");
}
