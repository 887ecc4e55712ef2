// Temporary files named after the process that made them, so that a later start can tell
// (and remove) the leftovers of a process that crashed or was killed from the files of a
// process that still runs.
#pragma once

#include <string>

// "<prefix><pid>-XXXXXX" for this process: a pattern for mkstemp.
std::string owned_pattern(const std::string& prefix);

// True when `name` is "<prefix><pid>-<six characters>" and no process `pid` runs any more.
// The files of this process and of running processes are never leftovers.
bool left_by_ended_process(const std::string& name, const std::string& prefix);

// Removes the user's regular files of `folder` named "<prefix><pid>-XXXXXX" (with any text
// before the prefix when `any_name_before`) whose process no longer runs.
void remove_leftovers(const std::string& folder, const std::string& prefix, bool any_name_before);

// For a file written as "<path><prefix><pid>-XXXXXX" and renamed to `path` once whole:
// removes the leftovers of ended processes named so ("<any name><prefix><pid>-XXXXXX") in
// the folder of `path`, once per folder and prefix for the life of the process.
void remove_leftovers_beside(const std::string& path, const std::string& prefix);

// Creates "<path><prefix><pid>-XXXXXX" (mode 0600, closed on exec) for a file that is renamed
// or linked to `path` once whole, after the leftovers of ended processes beside `path` went
// (see remove_leftovers_beside). Returns the descriptor with its name in `partial`, or -1
// with errno set.
int create_owned_beside(const std::string& path, const std::string& prefix, std::string& partial);
