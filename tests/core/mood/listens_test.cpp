#include "core/db/dbo_manager.h"
#include "core/player/listens.h"
#include "core/service/service_test_support.h"
#include "database/library/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

orm::dbo& library()
{
    return *core2::dbo_manager::instance().dbo(0);
}

int listen_count()
{
    std::int32_t n = -1;
    library().query_int("SELECT COUNT(*) FROM song_listens", n);
    return n;
}

bool none_in_flight()
{
    std::vector<core2::song_listen_row> rows;
    library().query_all("SELECT * FROM song_listens", rows);
    return std::none_of(rows.begin(), rows.end(),
                        [](auto& r) { return core2::listen_uploads::instance().in_flight(r.listen_id); });
}

class Listens : public ::testing::Test
{
protected:
    void SetUp() override
    {
        service_test::use_stand_in(stand_in);
        core2::settings_store::instance().set("user_id", "user-1");
        ASSERT_TRUE(library().exec("DELETE FROM song_listens"));
    }

    void add(const std::string& song, int seconds, const std::string& action = "play")
    {
        core2::add_listen_command(song, seconds, "list", action, "ordered", -300, 0).execute();
    }

    // The listens of each upload request, in arrival order.
    std::vector<json_array> batches()
    {
        std::vector<json_array> out;
        for (const json_object& request : stand_in.received(6))
            out.push_back(service_test::params_of(request)["listens"].as_array());
        return out;
    }

    test_support::service_stand_in stand_in;
};

TEST_F(Listens, AnActionIsStoredUnlessTheSongHasNoServerId)
{
    add("srv-1", 42, "volume up");
    add("", 10);
    std::vector<core2::song_listen_row> rows;
    ASSERT_TRUE(library().query_all("SELECT * FROM song_listens", rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].listen_server_id, "srv-1");
    EXPECT_EQ(rows[0].listen_end_time, 42u);
    EXPECT_EQ(rows[0].listen_source, "list");
    EXPECT_EQ(rows[0].listen_action, "volume up");
    EXPECT_EQ(rows[0].listen_mode, "ordered");
    EXPECT_EQ(rows[0].listen_time_zone, -300);
    EXPECT_NEAR(double(rows[0].listen_date), double(std::time(nullptr)), 5.0);
}

TEST_F(Listens, RowsStayUntilTheServiceAcknowledgedThemAndAreNotSentTwiceMeanwhile)
{
    core2::upload_listens_command(0).execute(); // an empty table sends nothing
    for (int i = 0; i < 250; ++i)
        add("srv-" + std::to_string(i), i);
    ASSERT_TRUE(
        library().exec("UPDATE song_listens SET listen_date = 4294967301 WHERE listen_server_id = 'srv-7'"));

    stand_in.script_json(
        6, std::vector<test_support::stand_in_reply>(3, test_support::stand_in_reply::error(5, "busy")));
    core2::upload_listens_command(0).execute();
    ASSERT_TRUE(service_test::wait_until([&] { return stand_in.received(6).size() == 3; }));
    auto sent = batches();
    EXPECT_EQ(sent[0].size(), 100u);
    EXPECT_EQ(sent[1].size(), 100u);
    EXPECT_EQ(sent[2].size(), 50u);
    EXPECT_EQ(sent[0][7].as_object().at("date").as_number(), 5.0); // the low 32 bits
    EXPECT_EQ(sent[0][7].as_object().at("songId").as_string(), "srv-7");
    EXPECT_TRUE(stand_in.shape_errors().empty());
    // Failed: the rows stay and are sent again.
    ASSERT_TRUE(service_test::wait_until([&] { return none_in_flight(); }));
    EXPECT_EQ(listen_count(), 250);

    json_object accepted;
    accepted["uploadedListens"] = json_value(100);
    stand_in.reply_json(
        6, test_support::stand_in_reply::result(6, accepted).after(std::chrono::milliseconds(300)));
    core2::upload_listens_command(0).execute();
    core2::upload_listens_command(0).execute(); // while the first three are under way: nothing
    ASSERT_TRUE(service_test::wait_until([&] { return listen_count() == 0; }));
    EXPECT_EQ(stand_in.received(6).size(), 6u);
    core2::upload_listens_command(0).execute();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stand_in.received(6).size(), 6u);
}

// Listens the service acknowledged are deleted as the answer comes, not by a command that
// waits behind others in the library queue (and is dropped with them when the program ends).
TEST_F(Listens, AcknowledgedListensAreDeletedEvenWhileTheLibraryQueueIsBusy)
{
    for (int i = 0; i < 5; ++i)
        add("srv-" + std::to_string(i), i);
    struct blocker : core2::sequential_command
    {
        blocker(std::shared_future<void> release, std::promise<void>& started)
            : sequential_command(0, 0), release_(std::move(release)), started_(started)
        {
        }
        void execute() override
        {
            started_.set_value();
            release_.wait();
        }
        std::shared_future<void> release_;
        std::promise<void>& started_;
    };
    std::promise<void> release, started;
    core2::async_queue::instance().push(new blocker(release.get_future().share(), started));
    started.get_future().wait();

    json_object accepted;
    accepted["uploadedListens"] = json_value(5);
    stand_in.reply_json(6, test_support::stand_in_reply::result(6, accepted));
    core2::upload_listens_command(0).execute();
    const bool deleted = service_test::wait_until([&] { return listen_count() == 0; });
    release.set_value();
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(service_test::wait_until([&] { return none_in_flight(); }));
}

// The program ends while an upload of listens waits for its answer, with the request queue
// built before the first upload (as the artwork downloads build it at start-up): the queue's
// stop at exit still delivers the cut answer, which must find the table of listens in flight
// in place (an address sanitizer build reports the use of a destroyed one and fails).
TEST_F(Listens, AnUploadCutShortAtExitFindsItsTableOfListensInPlace)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            core2::communication_manager::instance();
            add("srv-1", 1);
            json_object accepted;
            accepted["uploadedListens"] = json_value(1);
            stand_in.reply_json(
                6, test_support::stand_in_reply::result(6, accepted).after(std::chrono::minutes(2)));
            core2::upload_listens_command(0).execute();
            const bool sent = service_test::wait_until([&] { return stand_in.received(6).size() == 1; });
            std::fprintf(stderr, "sent %d\n", sent ? 1 : 0);
            std::exit(sent ? 0 : 1);
        },
        testing::ExitedWithCode(0), "sent 1");
}

} // namespace
