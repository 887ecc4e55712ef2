#include "core/service/core_session.h"

core_session& core_session::instance()
{
    static core_session session;
    return session;
}
