// Two seeded libraries from one import, for the sync tests of this folder.
#pragma once

#include "support/diverging_libraries.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>

namespace synctest {

using namespace libtest;

struct two_libraries
{
    tavrolinde_test::temp_dir dir;
    std::unique_ptr<library_db> a = open_library(dir.file("a.db"));
    std::unique_ptr<library_db> b = open_library(dir.file("b.db"));
    // Edits are stamped after the import and after every merge of this run.
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

    two_libraries()
    {
        library_shape shape = small_shape(90, 4, 10);
        for (orm::dbo* db : {static_cast<orm::dbo*>(a.get()), static_cast<orm::dbo*>(b.get())}) {
            seed_library(*db, shape);
            stamp_journal(*db, 0, now - 100000);
        }
    }

    // Both ways: b into a, then a into b.
    void sync_both(const char* what)
    {
        SCOPED_TRACE(what);
        sync_result into_a = sync_into(*b, *a, dir.file("diff.db"));
        EXPECT_GE(into_a.diff, 0);
        if (into_a.diff > 0)
            EXPECT_TRUE(into_a.merged);
        sync_result into_b = sync_into(*a, *b, dir.file("diff.db"));
        EXPECT_GE(into_b.diff, 0);
        if (into_b.diff > 0)
            EXPECT_TRUE(into_b.merged);
    }

    void expect_same()
    {
        EXPECT_EQ(library_picture(*a), library_picture(*b));
        EXPECT_TRUE(playlists_with_gaps(*a).empty());
        EXPECT_TRUE(playlists_with_gaps(*b).empty());
    }

    static void expect_gone(orm::dbo& db, const change_record& changes)
    {
        std::vector<std::string> picture = library_picture(db);
        for (const std::string& song : changes.deleted)
            for (const std::string& line : picture)
                EXPECT_NE(line.rfind("song " + song + "|", 0), 0u) << song << " is still there";
    }
};

} // namespace synctest
