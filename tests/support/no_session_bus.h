// The tests never use a D-Bus session bus, whether or not one runs. With none running,
// libdbus starts one itself (autolaunch) by forking from Qt's D-Bus thread; a child forked
// from a threaded process under AddressSanitizer can deadlock, and the interface thread then
// waits for the bus for good (accessibility asks the bus as soon as a label's text is set).
// An address where nothing listens makes every look-up fail at once instead.
#pragma once

#include <cstdlib>

namespace test_support {

inline constexpr const char* unused_session_bus = "unix:path=/nonexistent/tavrolinde-tests/session-bus";

// Call before the application object and any thread exist; child processes inherit it.
inline void use_no_session_bus()
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", unused_session_bus, 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
}

} // namespace test_support
