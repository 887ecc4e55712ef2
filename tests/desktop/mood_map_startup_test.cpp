#include "core/db/settings_store.h"
#include "core/player/mood_manager.h"
#include "desktop/startup.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// The first use of the process-wide manager meets a damaged file: it is reported and deleted,
// and the manager is built again, empty.
TEST(MoodMapStartUp, ADamagedFileIsReportedDeletedAndStartUpGoesOn)
{
    tavrolinde_test::temp_dir dir;
    const std::string path = dir.file("moodmap");
    core2::settings_store::instance().set("mood_map_file", path);
    std::string bytes = core2::write_mood_map({});
    bytes[26] = 8; // a newer archive version
    std::ofstream(path, std::ios::binary) << bytes;

    testing::internal::CaptureStdout();
    load_mood_map();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out,
                testing::HasSubstr("An evil force had corrupted our moodmap archive (mood map file: archive "
                                   "version 8 at byte 28) -  we are brave, deleting the corrupted file and "
                                   "continue (w/o moodmap)\n"));
    EXPECT_THAT(out, testing::EndsWith("moods: 0\n"));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(core2::mood_manager::instance().is_empty());
}

} // namespace
