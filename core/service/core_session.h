// Placeholder of the session controller until it lands: nobody is signed in yet.
#pragma once

class core_session
{
public:
    static core_session& instance()
    {
        static core_session session;
        return session;
    }
    bool is_logged_in() const { return false; }
};
