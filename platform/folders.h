#pragma once

#include <filesystem>

// The user's well-known folders on Linux, after the XDG base directory and user
// directory conventions. Paths are narrow UTF-8.

// Ids of the special folders that get_special_folder knows.
enum special_folder_id : int {
    csidl_my_music = 13,       // the XDG music folder
    csidl_app_data = 26,       // $XDG_CONFIG_HOME, else ~/.config
    csidl_local_app_data = 28, // $XDG_DATA_HOME, else ~/.local/share
};

// The temporary folder: $TMPDIR, else $TEMP, else $TMP, else "/tmp". The environment is
// read once per process; the text stays valid for the process.
const char* get_temp_dir();

// The home folder: $HOME, else get_temp_dir(). Read once per process.
const char* get_home_dir();

// Replaces out with the local application-data folder: $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share, else (no home folder known) an empty path. The folder
// may not exist yet. The environment is read at every call.
void get_local_app_data_dir(std::filesystem::path& out);

// Replaces out with the user's cache folder: $XDG_CACHE_HOME when it is an absolute path,
// else ~/.cache, else (no home folder known) an empty path. The environment is read at
// every call.
void get_cache_dir(std::filesystem::path& out);

// Replaces out with the special folder of the given id when the folder is known and
// exists; otherwise leaves out as it was and returns false.
bool get_special_folder(std::filesystem::path& out, int csidl);

// The user's music folder ($XDG_MUSIC_DIR, else the one of user-dirs.dirs, else ~/Music);
// out is left as it was when there is none.
void get_my_music_dir(std::filesystem::path& out);

// out = the application-data folder + "Winamp/winamp.m3u8", or empty when that folder is
// unknown.
void get_winamp_playlist_path(std::filesystem::path& out);
