// Per-user private folders (mode 0700) below $XDG_CACHE_HOME/Tavrolinde, for what must not
// lie in a shared folder: cookies and crash dumps.
#pragma once

#include <string>

// Whether `path` is a folder of the user's own: a real folder, not a symbolic link, that
// belongs to the user. Anything else in its place may lead elsewhere and is not written to.
bool own_folder(const std::string& path);

// Whether the folder `path` can hold files of ours that no other user may replace: a real
// folder of the user's own (as own_folder) that others cannot write to. One that group or
// others may write to is set to 0700. On a file system without modes of its own (FAT,
// exFAT, NTFS drives: every file shows the mode fixed at mount, and chmod fails or changes
// nothing) the mode says nothing about other users, and the folder is taken as it is.
bool keep_folder_private(const std::string& path);

// Whether the file `path` is missing or one that only the user can reach: a plain file (not
// a symbolic link) that belongs to the user and has no other name. A file of another user's,
// or one with a second link that may lie in a folder of another user's, can be written by
// someone else while it is in use. Judged on the file itself, through a descriptor opened
// without following a link. File systems that fix owners at mount (FAT, exFAT) show every
// file as the mounting user's with one link, so there the file is taken as it is.
bool own_file_or_missing(const std::string& path);

// Makes `path` a folder of ours with mode 0700: created if missing; an existing one must be
// a real folder (not a symbolic link) that belongs to the user, and is set to 0700.
bool make_private_folder(const std::string& path);

// $XDG_CACHE_HOME/Tavrolinde, or the sub-folder of it when `sub` is not empty, made private;
// missing folders of the cache home are made first. Empty, with a line on standard output,
// when a folder cannot be made or is refused.
std::string private_cache_folder(const std::string& sub = std::string());

// The path private_cache_folder(sub) makes, with nothing made or checked; empty without a
// home folder.
std::string private_cache_path(const std::string& sub = std::string());
