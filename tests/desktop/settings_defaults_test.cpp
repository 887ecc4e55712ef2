/*
 * Checks the settings that start-up works out before anything is stored: the built-in values and
 * their order, the environment variables that replace some of them, and the paths derived from a
 * data folder. The tests of the built-in values turn the returned list into a map to look values
 * up by key, and into a plain list of keys where the order matters. Environment variables belong
 * to the whole process, so the tests that set them share a fixture that puts them back. The folder
 * test needs no fixture, as it passes its base path in directly.
 */
#include "desktop/startup.h"
#include "support/scoped_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

class Defaults : public testing::Test
{
protected:
    // The map loses the order, and of two settings with one key it keeps the last; keys() is there
    // to check both points.
    static std::map<std::string, std::string> as_map(const std::vector<setting_value>& settings)
    {
        std::map<std::string, std::string> map;
        for (const auto& s : settings)
            map[s.key] = s.value;
        return map;
    }
    // A variable that a test of this fixture sets must be named here, or its value would leak into
    // the tests that follow.
    tavrolinde_test::scoped_environment environment_{"TAVROLINDE_SERVER_URL", "TAVROLINDE_UPLOAD_URL",
                                                     "TAVROLINDE_P2P_SERVER", "TAVROLINDE_P2P_SERVER_PORT"};
};

std::vector<std::string> keys(const std::vector<setting_value>& settings)
{
    std::vector<std::string> result;
    for (const auto& s : settings)
        result.push_back(s.key);
    return result;
}

} // namespace

TEST_F(Defaults, BuiltInValuesInStartUpOrder)
{
    const auto settings = default_settings();
    // ElementsAre wants exactly these keys in this order, so a setting added, dropped or moved at
    // start-up must be changed here too.
    EXPECT_THAT(keys(settings),
                ElementsAre("server_url", "server_upload_url", "p2p_server_name", "p2p_server_port",
                            "p2p_port", "supported_extensions", "product", "product_version", "api_version",
                            "db_print_debug_info", "importers_count"));
    // Not const, because operator[] inserts an empty string for a missing key.
    auto values = as_map(settings);
    EXPECT_THAT(values["server_url"], StartsWith("https://"));
    EXPECT_THAT(values["server_url"], EndsWith("/service.php"));
    EXPECT_THAT(values["server_upload_url"], EndsWith("/upload_service.php"));
    EXPECT_FALSE(values["p2p_server_name"].empty());
    EXPECT_EQ(values["p2p_server_port"], "42428");
    EXPECT_EQ(values["p2p_port"], "12345");
    EXPECT_EQ(values["supported_extensions"], ".mp3.flac.ogg.ape.wv.mpc.wav.tta.aac.m4a");
    EXPECT_EQ(values["product"], "desktop.windows");
    EXPECT_EQ(values["product_version"], "0");
    EXPECT_EQ(values["api_version"], "0");
    EXPECT_EQ(values["db_print_debug_info"], "false");
    EXPECT_EQ(values["importers_count"], "0");
}

TEST_F(Defaults, EnvironmentPointsTheServiceElsewhere)
{
    setenv("TAVROLINDE_SERVER_URL", "http://127.0.0.1:5000/service.php", 1);
    setenv("TAVROLINDE_UPLOAD_URL", "http://127.0.0.1:5000/upload_service.php", 1);
    setenv("TAVROLINDE_P2P_SERVER", "127.0.0.1", 1);
    setenv("TAVROLINDE_P2P_SERVER_PORT", "40001", 1);
    // Called after the variables are set, since the environment is read during the call.
    auto values = as_map(default_settings());
    EXPECT_EQ(values["server_url"], "http://127.0.0.1:5000/service.php");
    EXPECT_EQ(values["server_upload_url"], "http://127.0.0.1:5000/upload_service.php");
    EXPECT_EQ(values["p2p_server_name"], "127.0.0.1");
    EXPECT_EQ(values["p2p_server_port"], "40001");
}

TEST_F(Defaults, ABadRelayPortIsReportedAndTheBuiltInOneKept)
{
    // No number, just below and just above the valid ports 1 to 65535, a number with a letter
    // after it, and a negative number.
    for (const char* bad : {"abc", "0", "65536", "123x", "-5"}) {
        SCOPED_TRACE(bad);
        setenv("TAVROLINDE_P2P_SERVER_PORT", bad, 1);
        // The capture must begin before the settings are made, and GetCapturedStdout() ends it, so
        // each pass sees only its own message.
        testing::internal::CaptureStdout();
        auto values = as_map(default_settings());
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("ERROR: TAVROLINDE_P2P_SERVER_PORT"));
        EXPECT_EQ(values["p2p_server_port"], "42428");
    }
}

TEST(FolderSettings, EightPathsInStartUpOrder)
{
    const auto layout = data_folder_layout_below("/home/u/.local/share");
    // The file name of the index stands alone, without its folder, unlike db_file_name, which
    // holds a full path.
    const std::vector<setting_value> expected = {
        {"db_file_name", "/home/u/.local/share/Tavrolinde/tavrolinde.db"},
        {"mood_map_file", "/home/u/.local/share/Tavrolinde/moodmap"},
        {"artworks_path", "/home/u/.local/share/Tavrolinde/artworks"},
        {"tavrolinde_path", "/home/u/.local/share/Tavrolinde"},
        {"identify_path", "/home/u/.local/share/Tavrolinde/identify"},
        {"fuzzy_search_directory", "/home/u/.local/share/Tavrolinde/search"},
        {"fuzzy_search_filename", "fuzzy.dat"},
        {"p2p_path", "/home/u/.local/share/Tavrolinde/p2p"},
    };
    // Compares whole lists, so the order counts as well as each key and value.
    EXPECT_EQ(folder_settings(layout), expected);
}
