// The microphone clips of the identify page. A clip is sound of the user's room: it is private
// to the user (the folder 0700, each clip 0600) and lies on disk only while its identification
// runs. Clips a run could not remove (it was killed, or crashed) are removed by the next start.
#pragma once

#include <filesystem>
#include <string>

namespace identify_clips {

// Makes the clip folder when it is missing, private; an existing one must be a real folder (no
// link) of the user's own, and is made private. False, with an "ERROR: " line, otherwise.
bool make_folder(const std::filesystem::path& folder);

// Creates a new, empty clip file only the user can read and write; never through a link nor over
// a file that is there. False, with an "ERROR: " line, otherwise.
bool create_clip(const std::filesystem::path& path);

// Removes a clip; one that is gone already is no error.
void remove_clip(const std::string& path);

// Whether a file name is a clip's: 32 lower-case hexadecimal digits and ".raw".
bool is_clip_name(const std::string& name);

// Taken by the player as it starts and held until the process ends: it marks the folder as used
// by a running player. When no other running player holds it, the clips found in the folder are
// left from a run that ended without removing them, and are removed; the clips of a player that
// runs are kept. Makes the folder private. Returns the number of clips removed.
int claim_folder(const std::filesystem::path& folder);

} // namespace identify_clips
