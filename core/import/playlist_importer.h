// The playlist importer (type id 5): brings the existing music files that playlist files
// list into the library, through the folder importer's per-file check and batches.
#pragma once

#include "core/import/directory_importer.h"

namespace core2 {

class playlist_importer : public file_check_importer
{
public:
    playlist_importer() : file_check_importer(playlist_importer_id) {}

    // One job: every playlist of the source, entry by entry.
    void import(playlists_source& source);

protected:
    void run() override;
};

} // namespace core2
