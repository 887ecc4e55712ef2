/*
 * Finds the user's folders from the environment, with the home folder and, for music,
 * user-dirs.dirs as fallbacks. Settings pass through absolute_env, which drops relative paths,
 * then xdg_base puts a default below the home folder when the variable gives nothing.
 * get_special_folder adds the check that the folder exists, and the music and Winamp functions go
 * through it. The temporary and home folder texts are computed once and kept, while the other
 * lookups read the environment again at every call.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to an empty text counts as unset, so a caller may look at the first character
    // of the result.
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// XDG ignores relative values of its variables.
std::optional<fs::path> absolute_env(const char* name)
{
    auto value = env(name);
    if (!value || (*value)[0] != '/')
        return std::nullopt;
    return fs::path(*value);
}

// The home folder as it is now: $HOME, else the password database's entry.
std::optional<fs::path> current_home()
{
    if (auto home = absolute_env("HOME"))
        return home;
    // Holds the strings that entry points into; the home path is copied out of it before it goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
    // checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// The variable's folder when it is absolute, else below_home under the home folder, else nothing.
// Existence is not checked here.
std::optional<fs::path> xdg_base(const char* variable, const char* below_home)
{
    if (auto value = absolute_env(variable))
        return value;
    if (auto home = current_home())
        return *home / below_home;
    return std::nullopt;
}

// Reads one entry of user-dirs.dirs: lines such as XDG_MUSIC_DIR="$HOME/Music", where the
// value is "$HOME/..." or an absolute path, with \" \\ \$ escapes.
std::optional<fs::path> user_dir_from_config(const std::string& key, const fs::path& home)
{
    auto config = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!config)
        return std::nullopt;
    // A missing file needs no check of its own: the first getline fails and the result stays
    // empty.
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    std::optional<fs::path> result;
    while (std::getline(in, line)) {
        std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line[at] == '#' || line.compare(at, key.size(), key) != 0)
            continue;
        at += key.size();
        at = line.find_first_not_of(" \t", at);
        // The comparison above matches just the start of the name; asking for the equals sign here
        // turns away longer names, such as XDG_MUSIC_DIR2 for the key XDG_MUSIC_DIR.
        if (at == std::string::npos || line[at] != '=')
            continue;
        at = line.find_first_not_of(" \t", at + 1);
        if (at == std::string::npos || line[at] != '"')
            continue;
        std::string value;
        bool closed = false;
        for (++at; at < line.size(); ++at) {
            // A backslash gives the next character as it is, so an escaped quote does not end the
            // value.
            if (line[at] == '\\' && at + 1 < line.size()) {
                value += line[++at];
            } else if (line[at] == '"') {
                closed = true;
                break;
            } else {
                value += line[at];
            }
        }
        // A line without its closing quote is ignored whole, and a result from an earlier line
        // stays.
        if (!closed)
            continue;
        // The slash after $HOME must go too, since joining an absolute path would replace home:
        // "$HOME/Music" is cut at 6 and leaves "Music", while a bare "$HOME" is cut at 5 and
        // leaves nothing. "$HOMES/x" matches neither branch.
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
            result = home / fs::path(value.substr(value.size() > 5 ? 6 : 5));
        else if (!value.empty() && value[0] == '/')
            result = fs::path(value);
        // the last valid line wins, as with the shell that sources the file
    }
    return result;
}

bool same_folder(const fs::path& a, const fs::path& b)
{
    // The empty component appended gives both paths a trailing slash, so /home/u and /home/u/
    // compare equal. The comparison is on text alone; symbolic links are not resolved.
    return (a / "").lexically_normal() == (b / "").lexically_normal();
}

std::optional<fs::path> music_folder()
{
    if (auto value = absolute_env("XDG_MUSIC_DIR"))
        return value;
    auto home = current_home();
    if (!home)
        return std::nullopt;
    if (auto configured = user_dir_from_config("XDG_MUSIC_DIR", *home)) {
        // A user folder set to the home folder itself means "disabled".
        if (same_folder(*configured, *home))
            return std::nullopt;
        return configured;
    }
    return *home / "Music";
}

bool is_existing_directory(const fs::path& path)
{
    // With an error code, a folder that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

} // namespace

const char* get_temp_dir()
{
    static const std::string temp = [] {
        for (const char* name : {"TMPDIR", "TEMP", "TMP"})
            if (auto value = env(name))
                return *value;
        return std::string("/tmp");
    }();
    return temp.c_str();
}

const char* get_home_dir()
{
    // Unlike current_home, this takes a relative $HOME as it is and does not ask the password
    // database.
    static const std::string home = [] {
        if (auto value = env("HOME"))
            return *value;
        return std::string(get_temp_dir());
    }();
    return home.c_str();
}

void get_local_app_data_dir(fs::path& out)
{
    // Never the shared temporary folder: what other users can write there is not ours.
    if (auto base = xdg_base("XDG_DATA_HOME", ".local/share"))
        out = *base;
    else
        out.clear();
}

void get_cache_dir(fs::path& out)
{
    if (auto base = xdg_base("XDG_CACHE_HOME", ".cache"))
        out = *base;
    else
        out.clear();
}

bool get_special_folder(fs::path& out, int csidl)
{
    std::optional<fs::path> folder;
    switch (csidl) {
    case csidl_my_music:
        folder = music_folder();
        break;
    case csidl_app_data:
        folder = xdg_base("XDG_CONFIG_HOME", ".config");
        break;
    case csidl_local_app_data:
        folder = xdg_base("XDG_DATA_HOME", ".local/share");
        break;
    default:
        break;
    }
    // An unknown id arrives here with no folder and fails like a missing one, before out is
    // touched.
    if (!folder || !is_existing_directory(*folder))
        return false;
    out = *folder;
    return true;
}

void get_my_music_dir(fs::path& out)
{
    get_special_folder(out, csidl_my_music);
}

void get_winamp_playlist_path(fs::path& out)
{
    // Cleared first because get_special_folder leaves out alone on failure, and an old path would
    // otherwise survive.
    out.clear();
    if (get_special_folder(out, csidl_app_data) && !out.empty())
        out /= "Winamp/winamp.m3u8";
}
