// The bridge: what it starts, its account commands against an account manager whose replies
// come from another thread, its cover lookups and its stop.
#include "core/net/communication_manager.h"
#include "desktop/bridge/artwork_cache.h"
#include "support/desktop/wait_until.h"
#include "desktop/bridge/qcppcore.h"
#include "support/bridge_services_double.h"
#include "support/temp_dir.h"
#include "support/desktop/picture_file.h"

#include <QImage>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The core is one instance for the whole process, so what a test leaves behind, such as a pending
// account command or a queued cover, is still there for the next. Tests therefore compare with
// counts taken at their start, or bring the core back to idle before they end.
class Bridge : public testing::Test
{
protected:
    void SetUp() override
    {
        // The double comes first: instance() may create the core right here, and the starts the
        // first test counts have to land in the record.
        record = test_support::use_bridge_double();
        core = &QCppCore::instance();
        // A null loader is the mark stop() leaves. The core does not start again after it, so a
        // repeated run in the same process skips instead of failing.
        if (core->artworkLoader() == nullptr)
            GTEST_SKIP() << "the bridge was stopped by an earlier test of this process";
    }

    std::shared_ptr<test_support::bridge_record> record;
    QCppCore* core = nullptr;
};

TEST_F(Bridge, StartsTheSessionTheLibraryAndRecorderOne)
{
    // The double may be called from another thread, so the record's fields are read under its
    // mutex.
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->session_starts, 1);
    EXPECT_TRUE(record->require_trusted);
    EXPECT_EQ(record->library_opens, 1);
    // One entry, of value 1: a second start of the recorder would give {1, 1} and fail.
    EXPECT_EQ(record->recorders, std::vector<int>{1});
}

// One command, the reply the account manager gives to it, and the number the failure signal must
// then carry.
struct account_case
{
    const char* command;
    int code;
    const char* text;
    int failure; // 0: the success signal
};

TEST_F(Bridge, AccountResultsBecomeSuccessOrFailureSignals)
{
    // The same code means different things per command: 1 is a refusal for signIn, -1 for
    // changePassword. The text counts too, to the letter: "Account not found" gives 6, but with a
    // full stop it gives 7. The order of the rows matters, as the checks on the sent commands
    // index them.
    const account_case cases[] = {
        {"signIn", 0, "me", 0},
        {"signIn", 1, "Wrong password", 6},
        {"signIn", -1, "", 7},
        {"createAccount", 0, "me", 0},
        {"createAccount", 1, "Account exists", 6},
        {"createAccount", -1, "", 7},
        {"changePassword", 0, "me", 0},
        {"changePassword", -1, "Wrong password", 6},
        {"changePassword", -2, "", 7},
        {"forgottenPassword", 0, "me", 0},
        {"forgottenPassword", -1, "Account not found", 6},
        {"forgottenPassword", -1, "Account not found.", 7},
        {"forgottenPassword", -2, "", 7},
    };
    // Only the failure spy is cleared for each row. The success spies add up over the whole table,
    // so the totals can be checked after the loop.
    QSignalSpy failures(core, &QCppCore::unsuccessfulAccountCommand);
    QSignalSpy signIns(core, &QCppCore::successfulSignIn);
    QSignalSpy creations(core, &QCppCore::successfulCreateAccount);
    QSignalSpy changes(core, &QCppCore::successfulChangePassword);
    QSignalSpy resets(core, &QCppCore::successfulResetPassword);
    // A listener connected directly still sees the command's state, so it cannot start a
    // new command from inside the signal.
    std::vector<int> seen_states;
    // The core outlives this test and the connected lambda refers to seen_states. The listener is
    // declared after that vector, so it is destroyed, and its connections with it, while the
    // vector still exists.
    QObject listener; // the connections end with the test
    auto seen = [&] { seen_states.push_back(core->accountState()); };
    QObject::connect(core, &QCppCore::unsuccessfulAccountCommand, &listener, seen);
    QObject::connect(core, &QCppCore::successfulSignIn, &listener, seen);

    for (const account_case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.code) + " " + c.text);
        failures.clear();
        seen_states.clear();
        // The sum over all four success signals also catches a success reported through a second,
        // wrong signal.
        const int successes_before = signIns.count() + creations.count() + changes.count() + resets.count();
        const std::string command = c.command;
        bool accepted = false;
        if (command == "signIn")
            accepted = core->signIn("me", "secret");
        else if (command == "createAccount")
            accepted = core->createAccount("me", "secret", "me@example.org");
        else if (command == "changePassword")
            accepted = core->changePassword("old", "new");
        else
            accepted = core->forgottenPassword("me");
        // Acceptance also shows that the row before left the core idle, as a pending command would
        // make this one refused.
        ASSERT_TRUE(accepted);
        // No race with the reply: the double answers only when told to, on the next line.
        EXPECT_EQ(core->accountState(), QCppCore::AccountPending);
        ASSERT_TRUE(record->answer(c.code, c.text));
        // Waits for the idle state rather than for a signal. The core turns idle only after its
        // result signal has been handled, so the counts below are final by then.
        desktop_test::wait_until([&] { return core->accountState() == int(QCppCore::AccountIdle); }, 60000);
        ASSERT_EQ(core->accountState(), int(QCppCore::AccountIdle));
        if (c.failure == 0) {
            EXPECT_EQ(failures.count(), 0);
            EXPECT_EQ(signIns.count() + creations.count() + changes.count() + resets.count(), successes_before + 1);
        } else {
            ASSERT_EQ(failures.count(), 1);
            EXPECT_EQ(failures.at(0).at(0).toInt(), c.failure);
            EXPECT_EQ(signIns.count() + creations.count() + changes.count() + resets.count(), successes_before);
        }
        // The listener hears failures and sign-ins only, so the other successes are left out.
        // During the signal the state is the result itself: 5 for a success, otherwise the failure
        // number, so a wrong password gives {6}. A single entry also shows that the signal came
        // once.
        if (command == "signIn" || c.failure != 0)
            EXPECT_EQ(seen_states, std::vector<int>{c.failure == 0 ? 5 : c.failure});
    }
    // The table has one success row per command. With the sums above, a count of 1 in each spy
    // means that no command used another's signal.
    EXPECT_EQ(signIns.count(), 1);
    EXPECT_EQ(creations.count(), 1);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(resets.count(), 1);
    const std::vector<std::string> sent = record->commands_sent();
    // The indexes are table rows: signIn fills 0 to 2, createAccount 3 to 5, changePassword 6 to
    // 8, and forgottenPassword begins at 9. This needs a record without earlier commands.
    EXPECT_EQ(sent.at(0), "signIn me secret");
    EXPECT_EQ(sent.at(3), "createAccount me secret me@example.org");
    // The two spaces enclose an empty field before the old password.
    EXPECT_EQ(sent.at(6), "changePassword  old new");
    EXPECT_EQ(sent.at(9), "resetPassword me");
}

TEST_F(Bridge, ASecondAccountCommandWhileOneIsPendingIsRefused)
{
    const size_t sent_before = record->commands_sent().size();
    ASSERT_TRUE(core->signIn("me", "secret"));
    // The first command is not answered yet, so all four kinds must be turned away, not just
    // another signIn.
    EXPECT_FALSE(core->signIn("me", "secret"));
    EXPECT_FALSE(core->createAccount("me", "secret", "me@example.org"));
    EXPECT_FALSE(core->changePassword("old", "new"));
    EXPECT_FALSE(core->forgottenPassword("me"));
    // One more command than before: the refused ones never reached the account manager.
    EXPECT_EQ(record->commands_sent().size(), sent_before + 1);
    EXPECT_EQ(core->accountState(), QCppCore::AccountPending);

    QSignalSpy signIns(core, &QCppCore::successfulSignIn);
    ASSERT_TRUE(record->answer(0, "me"));
    desktop_test::wait_until([&] { return signIns.count() == 1; }, 60000);
    ASSERT_EQ(signIns.count(), 1);
    // Once the result has been handled, a new command goes out.
    EXPECT_TRUE(core->forgottenPassword("me"));
    ASSERT_TRUE(record->answer(0, "me"));
    // Left pending, this command would make the next test's account commands refused.
    desktop_test::wait_until([&] { return core->accountState() == int(QCppCore::AccountIdle); }, 60000);
    ASSERT_EQ(core->accountState(), int(QCppCore::AccountIdle));
}

// Adds a folder of pictures that is new for each test, so the long-lived core has not seen their
// paths before.
class BridgeArtwork : public Bridge
{
protected:
    QString picture(const QString& name, QSize size)
    {
        return desktop_test::save_picture(folder, name, size, Qt::darkGreen);
    }

    tavrolinde_test::temp_dir folder;
};

TEST_F(BridgeArtwork, AnEmptyPathGivesTheDefaultAndQueuesNothing)
{
    ASSERT_FALSE(core->defaultArtwork().isNull());
    EXPECT_EQ(core->defaultArtwork().size(), QSize(50, 50));
    // The loader is shared with earlier tests and may still hold their requests, so the count is
    // compared with itself and not with zero.
    const int pending = core->artworkLoader()->pending().size();
    // Equal cache keys mean the very same pixmap data, which equal sizes would not show.
    EXPECT_EQ(core->artwork(QString()).cacheKey(), core->defaultArtwork().cacheKey());
    EXPECT_EQ(core->artworkLoader()->pending().size(), pending);
}

TEST_F(BridgeArtwork, ANewCoverShowsTheDefaultUntilItIsLoaded)
{
    const QString wide = picture("wide.png", QSize(200, 100));
    const QString small = picture("small.png", QSize(10, 10));
    EXPECT_EQ(core->artwork(wide).cacheKey(), core->defaultArtwork().cacheKey());
    EXPECT_EQ(core->artwork(small).cacheKey(), core->defaultArtwork().cacheKey());
    // At least two, since requests from before may still be queued.
    EXPECT_GE(core->artworkLoader()->pending().size(), 2);
    // Every lookup of a cover not loaded yet asks for it again and so postpones the loading:
    // look again only once the loader has told the views.
    QSignalSpy updates(core, &QCppCore::updateView);
    // One signal stands for both covers: they are loaded together, and the views are told once.
    desktop_test::wait_until([&] { return updates.count() == 1; }, 60000);
    ASSERT_EQ(updates.count(), 1);
    // Scaled to fit 50 by 50 with its shape kept: 200 becomes 50, a quarter, so 100 becomes 25.
    EXPECT_EQ(core->artwork(wide).size(), QSize(50, 25));
    // A small picture is enlarged, from 10 by 10. It then has the default's size, so only the
    // cache key can tell the two apart.
    EXPECT_EQ(core->artwork(small).size(), QSize(50, 50));
    EXPECT_NE(core->artwork(small).cacheKey(), core->defaultArtwork().cacheKey());
}

// Last in this program (a suite of its own, run after the others): the bridge does not
// start again in this process.
using BridgeShutdown = Bridge;

TEST_F(BridgeShutdown, StopsTheSessionAndTheLoaderOnce)
{
    // A QPointer turns null when its object is destroyed, so this shows the loader deleted and not
    // merely dropped by the core.
    QPointer<ArtworkCache> loader = core->artworkLoader();
    core->stop();
    // The second call must do nothing: the count of session stops stays at 1.
    core->stop();
    EXPECT_TRUE(loader.isNull());
    EXPECT_EQ(core->artworkLoader(), nullptr);
    // As the real session's stop: no answer reaches the core while the process ends.
    EXPECT_TRUE(core2::communication_manager::instance().is_stopped());
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->session_stops, 1);
}

} // namespace
