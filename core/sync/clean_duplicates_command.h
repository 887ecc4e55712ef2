// Removes from one database the synchronised songs that duplicate a local song (same title
// and content hash), and the journal rows that removal made, so that the clean-up does not
// travel to other stores as deletions.
#pragma once

#include "core/library/command.h"

namespace core2 {

class clean_duplicates_from_sync_command : public sequential_command
{
public:
    explicit clean_duplicates_from_sync_command(int database_id) : sequential_command(database_id, 0) {}

    // All in one write transaction, so that journal rows other connections add meanwhile are
    // neither read nor removed. Failures are printed and leave the database unchanged.
    void execute() override;
};

} // namespace core2
