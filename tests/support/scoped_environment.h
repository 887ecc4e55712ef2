// Unsets the named environment variables for a test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrolinde_test {

// The constructor saves and unsets each variable and the destructor puts the saved state back. The
// environment belongs to the whole process, so other threads should not read or change it while an
// object is made or destroyed.
class scoped_environment
{
public:
    scoped_environment(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer. An unset
            // variable is kept as nullopt, so it differs from one set to an empty text.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~scoped_environment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace tavrolinde_test
