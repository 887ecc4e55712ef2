/*
 * Holds the process's one table of links, built on first use.
 */
#include "core/service/service_links.h"

namespace core2 {

service_links& service_links::instance()
{
    static service_links links;
    return links;
}

} // namespace core2
