// What the service client reads of the settings store, through a reader that start-up
// installs once the store is loaded. Until then the service addresses are the built-in
// ones, overridden by the environment.
#pragma once

#include <functional>
#include <string>

namespace core2 {

// Returns the value of a setting, or an empty string when it has none.
using service_setting_reader = std::function<std::string(const std::string& key)>;

// Installs the settings store's reader; an empty function restores the defaults.
void set_service_setting_reader(service_setting_reader reader);

// The setting through the installed reader; without one, "server_url" and
// "server_upload_url" give the default addresses below and other keys an empty string.
std::string service_setting(const std::string& key);

// The built-in address of the JSON-RPC endpoint, or TAVROLINDE_SERVER_URL when set.
std::string default_server_url();
// The built-in address of the upload endpoint, or TAVROLINDE_UPLOAD_URL when set.
std::string default_upload_url();
// The crash-report endpoint, or TAVROLINDE_ERROR_URL when set. The crash uploader runs
// before the settings exist, so it is never a setting.
std::string crash_report_url();
// The update feed, or TAVROLINDE_UPDATE_URL when set.
std::string update_feed_url();
// The maker's web site (pages such as "/page/terms-of-service" lie under it), without a
// trailing "/", or TAVROLINDE_WEB_SITE when set.
std::string web_site_url();

} // namespace core2
