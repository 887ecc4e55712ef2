/*
 * Answers setting lookups through a replaceable reader and supplies service addresses from the
 * environment or compiled-in macros. A lookup copies the shared reader under the mutex and calls
 * the copy. The built-in answers apply only when no reader is installed, so an empty result from a
 * reader is returned as it is. The address functions use neither the reader nor its mutex.
 */
#include "core/net/service_settings.h"

#include <cstdlib>
#include <mutex>

// The maker's service (the real addresses are set by the release build with these
// definitions; the fall-backs resolve nowhere).
#ifndef TAVROLINDE_DEFAULT_SERVER_URL
#define TAVROLINDE_DEFAULT_SERVER_URL "https://service.tavrolinde.invalid/service.php"
#endif
#ifndef TAVROLINDE_DEFAULT_UPLOAD_URL
#define TAVROLINDE_DEFAULT_UPLOAD_URL "https://upload.tavrolinde.invalid/upload_service.php"
#endif
#ifndef TAVROLINDE_DEFAULT_ERROR_URL
#define TAVROLINDE_DEFAULT_ERROR_URL "https://service.tavrolinde.invalid/error_service.php"
#endif
#ifndef TAVROLINDE_DEFAULT_WEB_SITE
#define TAVROLINDE_DEFAULT_WEB_SITE "https://www.tavrolinde.invalid"
#endif
#ifndef TAVROLINDE_DEFAULT_UPDATE_URL
#define TAVROLINDE_DEFAULT_UPDATE_URL "https://www.tavrolinde.invalid/_win/appcast.xml"
#endif

namespace core2 {

namespace {

std::mutex reader_mutex;
service_setting_reader installed_reader;

std::string from_environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset; getenv gives null for a missing name, so
    // that is tested first.
    return value && *value ? value : fallback;
}

} // namespace

void set_service_setting_reader(service_setting_reader reader)
{
    std::lock_guard<std::mutex> lock(reader_mutex);
    installed_reader = std::move(reader);
}

std::string service_setting(const std::string& key)
{
    // The reader runs as a copy outside the lock: one that calls service_setting or installs
    // another reader would otherwise lock this non-recursive mutex twice.
    service_setting_reader reader;
    {
        std::lock_guard<std::mutex> lock(reader_mutex);
        reader = installed_reader;
    }
    if (reader)
        return reader(key);
    if (key == "server_url")
        return default_server_url();
    if (key == "server_upload_url")
        return default_upload_url();
    return std::string();
}

std::string default_server_url()
{
    return from_environment("TAVROLINDE_SERVER_URL", TAVROLINDE_DEFAULT_SERVER_URL);
}

std::string default_upload_url()
{
    return from_environment("TAVROLINDE_UPLOAD_URL", TAVROLINDE_DEFAULT_UPLOAD_URL);
}

std::string crash_report_url()
{
    return from_environment("TAVROLINDE_ERROR_URL", TAVROLINDE_DEFAULT_ERROR_URL);
}

std::string update_feed_url()
{
    return from_environment("TAVROLINDE_UPDATE_URL", TAVROLINDE_DEFAULT_UPDATE_URL);
}

std::string web_site_url()
{
    std::string site = from_environment("TAVROLINDE_WEB_SITE", TAVROLINDE_DEFAULT_WEB_SITE);
    // Strips repeated slashes, so "host//" becomes "host"; the empty test guards back() when the
    // value holds nothing but slashes.
    while (!site.empty() && site.back() == '/')
        site.pop_back();
    return site;
}

} // namespace core2
