// The engine's session with the service: signing in (resumed from the settings or anew) and
// the ordered shut-down of the engine's managers.
#pragma once

#include <atomic>

class core_session
{
public:
    static core_session& instance();

    core_session(const core_session&) = delete;
    core_session& operator=(const core_session&) = delete;

    // True once a sign-in was resumed or the service accepted a login, until stop() or an
    // account reset.
    bool is_logged_in() const { return logged_in_.load(); }
    void set_logged_in(bool logged_in) { logged_in_.store(logged_in); }

private:
    core_session() = default;

    std::atomic<bool> logged_in_{false};
};
