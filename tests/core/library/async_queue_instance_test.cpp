#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

struct probe : core2::sequential_command
{
    explicit probe(std::promise<bool>& answer) : sequential_command(0, 0), answer(answer) {}
    void execute() override
    {
        answer.set_value(core2::prepared_statements::instance().song_by_file_name(0) != nullptr);
    }
    std::promise<bool>& answer;
};

} // namespace

// The process-wide queue prepares the library's statement set on its worker before the
// first command; at exit the worker's set and connection are released in order.
TEST(AsyncQueueInstance, WorkerPreparesTheLibraryStatementsFirst)
{
    static tavrolinde_test::temp_dir folder;
    auto& settings = core2::settings_store::instance();
    settings.set("db_print_debug_info", "false");
    settings.set("db_file_name", folder.file("library.db"));

    std::promise<bool> answer;
    core2::async_queue::instance().push(new probe(answer));
    auto result = answer.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}
