/*
 * Checks the player's bottom bar by clicking its real buttons and comparing what it shows with
 * what the player, the bridge and the library then report. The playback tests start songs through
 * the shared player fixture and read the fixture's log of player calls. The playlist tests answer
 * modal dialogs, then count playlists through the library's command queue. Since some news comes
 * from other threads, a test has to wait or run the event loop before it looks at the bar.
 */
#include "core/library/core.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/look/styles.h"
#include "desktop/navigation/bc_elements.h"
#include "desktop/pages/bottom_view.h"
#include "player_fixture.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/screens.h"
#include "support/library_worker_gate.h"

#include <algorithm>
#include <memory>

#include <QInputDialog>
#include <QLabel>
#include <QTest>

#include <thread>

namespace {

using pagetest::PlayerFixture;
using pagetest::song;
using pagetest::wait_until;

// Holds one bar of fixed height for each test, with the player left without a source, so a test
// that needs a song calls start itself.
class BottomViewTest : public PlayerFixture
{
protected:
    BottomViewTest()
    {
        player().jump(nullptr); // no source
        bar.resize(600, 50);
        bar.setFixedHeight(50);
        bar.setStyleSheet(look::bottom_view_sheet);
    }
    // isHidden tells whether the button itself was hidden, so it answers correctly even while the
    // bar has not been shown; isVisible would be false for both buttons then. Both buttons are
    // tested, so a bar showing both or neither fails this helper and pause_shown alike.
    bool play_shown() const { return !bar.playButton()->isHidden() && bar.pauseButton()->isHidden(); }
    bool pause_shown() const { return bar.playButton()->isHidden() && !bar.pauseButton()->isHidden(); }
    void click(QWidget* button) { QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center()); }

    BottomView bar;
};

TEST_F(BottomViewTest, PlayWithoutASourceChangesNothing)
{
    EXPECT_TRUE(play_shown());
    click(bar.playButton());
    // Runs anything the click may have queued, so a late swap of the buttons would be caught by
    // the checks below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(play_shown());
    EXPECT_FALSE(player().is_playing());
}

TEST_F(BottomViewTest, PlayAndPauseSwapTheButtons)
{
    start({song(1, "One", 100000)}, false);
    click(bar.playButton());
    // No event loop runs between the click and this check: a play asked on the bar's own thread
    // has to swap the buttons before the click returns.
    EXPECT_TRUE(pause_shown());
    EXPECT_TRUE(player().is_playing());
    click(bar.pauseButton());
    EXPECT_TRUE(play_shown());
    EXPECT_FALSE(player().is_playing());
    // A track change shows what the player does.
    player().play();
    // The slot is called directly, with the player already playing, so Pause must come from the
    // player's state and not from a click.
    bar.onTrackChanged();
    EXPECT_TRUE(pause_shown());
}

// A song whose file has gone shows the player stopped, and play tries it again.
TEST_F(BottomViewTest, ASongThatDoesNotOpenLeavesPlayShownAndPlayTriesAgain)
{
    {
        std::lock_guard guard(log->mutex);
        // The list is changed under the log's mutex, and the block ends the lock before the player
        // is started.
        log->unopenable = {"song1.mp3"};
    }
    start({song(1, "One", 100000)}, false);
    // The second round proves that a failed play does not keep the next one from opening the file
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        click(bar.playButton());
        // The player's news of that play, handed on through the event loop.
        QCoreApplication::processEvents();
        EXPECT_TRUE(play_shown()) << attempt;
        EXPECT_FALSE(player().is_playing());
        // Taking the calls empties the log, so the "open song1.mp3" looked for in round 1 cannot
        // be the one left from round 0.
        const auto calls = log->take();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "open song1.mp3"), calls.end()) << attempt;
    }
    {
        std::lock_guard guard(log->mutex);
        log->unopenable.clear();
    }
    click(bar.playButton());
    QCoreApplication::processEvents();
    EXPECT_TRUE(pause_shown());
    EXPECT_TRUE(player().is_playing());
}

// While the sound devices are still being found the song does not sound yet: Play stays shown,
// at once, and Pause comes once the song plays.
TEST_F(BottomViewTest, PlayStaysShownUntilTheSongSounds)
{
    start({song(1, "One", 100000)}, false);
    // Must come before the click, so that the play finds the devices still missing.
    log->set_devices_pending();
    click(bar.playButton());
    QCoreApplication::processEvents();
    EXPECT_TRUE(play_shown());
    EXPECT_FALSE(player().is_playing());
    log->find_devices();
    // The song starts some time after the devices are found, so the swap is waited for and not
    // checked at once.
    EXPECT_TRUE(wait_until([&] { return pause_shown(); }));
    EXPECT_TRUE(player().is_playing());
}

TEST_F(BottomViewTest, PlayerNewsFromAnotherThreadSwapsTheButtonsInTheEventLoop)
{
    start({song(1, "One", 100000)}, false);
    // The join makes sure play() has returned before the next check. Play still showing then
    // proves that the news was queued for the bar's thread and that no widget was touched from the
    // other one.
    std::thread([] { core2::music_player::instance().play(); }).join();
    EXPECT_TRUE(play_shown()); // nothing changes before the event loop runs
    ASSERT_TRUE(wait_until([&] { return pause_shown(); }));
    std::thread([] { core2::music_player::instance().pause(); }).join();
    EXPECT_TRUE(pause_shown());
    ASSERT_TRUE(wait_until([&] { return play_shown(); }));
}

TEST_F(BottomViewTest, PreviousAndNextGoBackAndSkip)
{
    start({song(1, "One", 100000), song(2, "Two", 100000), song(3, "Three", 100000)});
    click(bar.nextButton());
    EXPECT_EQ(player().current_song().id, 2);
    click(bar.nextButton());
    EXPECT_EQ(player().current_song().id, 3);
    // Going back after 10 s restarts the song: the player's back was asked.
    log->take();
    // 20000 ms is 20 s, past the 10 s mark, so Previous seeks to 0 and song 3 stays current; it
    // does not go back to song 2.
    log->position = 20000;
    click(bar.prevButton());
    EXPECT_EQ(seeks(), std::vector<std::string>{"seek 0"});
    EXPECT_EQ(player().current_song().id, 3);
}

TEST_F(BottomViewTest, ShowingOneContextSetHidesTheOther)
{
    EXPECT_TRUE(bar.playlistsSet()->isHidden());
    EXPECT_TRUE(bar.playlistSet()->isHidden());
    bar.setVisiblePlaylistSongsMenu(true);
    EXPECT_FALSE(bar.playlistSet()->isHidden());
    // Nothing hides the songs set by hand here: showing one set must hide the other by itself, and
    // line by line the test does it in both directions.
    bar.setVisiblePlaylistsMenu(true);
    EXPECT_FALSE(bar.playlistsSet()->isHidden());
    EXPECT_TRUE(bar.playlistSet()->isHidden());
    bar.setVisiblePlaylistSongsMenu(true);
    EXPECT_TRUE(bar.playlistsSet()->isHidden());
    EXPECT_FALSE(bar.playlistSet()->isHidden());
    // Hiding the set on show leaves both hidden; the other set does not come back.
    bar.setVisiblePlaylistSongsMenu(false);
    EXPECT_TRUE(bar.playlistsSet()->isHidden());
    EXPECT_TRUE(bar.playlistSet()->isHidden());
}

TEST_F(BottomViewTest, PlaylistButtonsAskTheBridge)
{
    std::vector<std::string> asked;
    QCppCore& bridge = QCppCore::instance();
    // The connections are kept because the bridge is a single instance that outlives the test,
    // while the lambdas write to the local vector by reference. They have to be cut before that
    // vector goes.
    const QMetaObject::Connection connections[] = {
        QObject::connect(&bridge, &QCppCore::playlistCopy, [&] { asked.push_back("copy"); }),
        QObject::connect(&bridge, &QCppCore::playlistDelete, [&] { asked.push_back("delete"); }),
        QObject::connect(&bridge, &QCppCore::playlistRename, [&] { asked.push_back("rename"); }),
        QObject::connect(&bridge, &QCppCore::playlistDeleteSongs, [&] { asked.push_back("delete songs"); }),
        QObject::connect(&bridge, &QCppCore::playlistAddSongs, [&] { asked.push_back("add songs"); })};
    bar.setVisiblePlaylistSongsMenu(true);
    bar.show();
    std::vector<std::string> captions;
    for (BVButton* button : bar.playlistSet()->buttons()) {
        captions.push_back(button->caption()->text().toStdString());
        click(button);
    }
    for (const auto& c : connections)
        QObject::disconnect(c);
    // Order counts in both lists: the third button is captioned "Rename Playlist" and the third
    // request is "rename", which ties each caption to its signal.
    EXPECT_EQ(captions, (std::vector<std::string>{"Copy Playlist", "Delete Playlist", "Rename Playlist",
                                                  "Delete Songs", "Add Songs"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"copy", "delete", "rename", "delete songs", "add songs"}));
    EXPECT_EQ(bar.playlistsSet()->newPlaylistButton()->caption()->text(), "New Playlist");
}

// ---- New playlist ----

class NewPlaylistTest : public BottomViewTest
{
protected:
    NewPlaylistTest()
    {
        // Kept in a member so that the destructor can cut it: the bridge lives on after the test,
        // and the lambda uses this object.
        appended_ = QObject::connect(&QCppCore::instance(), &QCppCore::appendBreadCrumbElement,
                                     [this](BreadCrumb::BCType type, BCElement* element) {
                                         // The cast gives null for any other kind of element. Such
                                         // an element is recorded with id -1 and no name, so the
                                         // checks on id and name fail instead of crashing.
                                         auto* playlist = qobject_cast<BCPlaylistSongsElement*>(element);
                                         appended.push_back({type, playlist ? playlist->getId() : -1,
                                                             playlist ? playlist->getName() : QString()});
                                     });
        QObject::connect(&bar, &BottomView::playlistChanged, [this] { ++changed; });
        bar.setVisiblePlaylistsMenu(true);
        bar.show();
    }
    ~NewPlaylistTest() override { QObject::disconnect(appended_); }

    void ask_new_playlist() { click(bar.playlistsSet()->newPlaylistButton()); }
    // The number of playlists in the library, read through the command queue (which also
    // lets every edit posted before it finish).
    int playlist_count()
    {
        // A sequential read runs after every edit posted before it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The id and the answer do not matter, only that the read has run. The flag is shared with
        // the callback, so it still exists if the answer comes after the wait has given up.
        core2::core::instance().get_playlist_by_id(0, [done](int, std::vector<core2::playlist_metadata>) { *done = true; });
        wait_until([&] { return done->load(); });
        int count = -1;
        std::atomic<bool> counted{false};
        core2::core::instance().get_playlists_count(
            [&](int, int& c) {
                // The count is written before the flag is set, so whoever sees the flag also sees
                // the count, even when the callback runs on another thread.
                count = c;
                counted = true;
            },
            count);
        wait_until([&] { return counted.load(); });
        return count;
    }
    // Lets the queued answers through.
    void settle()
    {
        // Counting first makes the library finish its pending work; the event loop then delivers
        // the answers. Several rounds are run because handling one answer can queue another.
        playlist_count();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    struct append
    {
        BreadCrumb::BCType type;
        int id;
        QString name;
    };
    std::vector<append> appended;
    int changed = 0;
    QMetaObject::Connection appended_;
};

TEST_F(NewPlaylistTest, CancelOrAnEmptyNameSendsNothing)
{
    // Tests compare with a count taken at the start, so they do not depend on which playlists the
    // library already holds.
    const int before = playlist_count();
    {
        // The closer has to be ready before the click, because the dialog opens and is answered
        // inside it: the dialog is already in seen() when the click returns.
        desktop_test::modal_closer closer;
        closer.then_reject();
        ask_new_playlist();
        ASSERT_EQ(closer.seen().size(), 1u);
        EXPECT_EQ(closer.seen()[0].title, "New playlist");
        EXPECT_EQ(closer.seen()[0].text, "New playlist name:");
    }
    {
        desktop_test::modal_closer closer;
        closer.then_enter(QString());
        ask_new_playlist();
        EXPECT_EQ(closer.seen().size(), 1u);
    }
    // Gives a creation sent by mistake the time to arrive; without it the checks below could pass
    // too early.
    settle();
    EXPECT_EQ(playlist_count(), before);
    EXPECT_TRUE(appended.empty());
    EXPECT_EQ(changed, 0);
}

TEST_F(NewPlaylistTest, ANewNameOpensThePlaylistAndAnExistingOneWarns)
{
    const int before = playlist_count();
    {
        desktop_test::modal_closer closer;
        closer.then_enter(QStringLiteral("Road Trip"));
        ask_new_playlist();
        ASSERT_TRUE(wait_until([&] { return !appended.empty() && changed > 0; }));
    }
    // The wait above ends at the first signal. Settling lets a second one arrive too, so the exact
    // counts below would catch it.
    settle();
    ASSERT_EQ(appended.size(), 1u);
    EXPECT_EQ(appended[0].type, BreadCrumb::LibraryRow);
    EXPECT_GT(appended[0].id, 0);
    EXPECT_EQ(appended[0].name, "Road Trip");
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(playlist_count(), before + 1);

    desktop_test::modal_closer closer;
    // Two answers are lined up: the name for the input dialog, then the acceptance of the warning
    // that follows.
    closer.then_enter(QStringLiteral("Road Trip")).then_accept();
    ask_new_playlist();
    // Also waits until no modal widget is left, so the warning is really closed before the checks
    // go on.
    ASSERT_TRUE(wait_until([&] { return closer.seen().size() == 2 && QApplication::activeModalWidget() == nullptr; }));
    EXPECT_EQ(closer.seen()[1].class_name, "QMessageBox");
    EXPECT_EQ(closer.seen()[1].title, "Playlist create failed");
    EXPECT_EQ(closer.seen()[1].text, "Playlist with this name already exists.");
    settle();
    EXPECT_EQ(appended.size(), 1u);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(playlist_count(), before + 1);
}

// A name goes trimmed: one of spaces alone is refused as an empty one is, and a name with spaces
// around it is the name without them, taken once.
TEST_F(NewPlaylistTest, NamesAreTrimmedAndSpacesAloneAreNoName)
{
    const int before = playlist_count();
    // The rows build on each other and their order matters. " Rock" creates the playlist as
    // "Rock"; "Rock " and "Rock" then find the name taken, so made stays 1 for them.
    const struct
    {
        const char* entered;
        bool warned; // the name is taken
        int made;    // playlists in all, counted from before
        const char* state; // the name of the dialog's screen, if any
    } cases[] = {
        {"   ", false, 0, "spaces"},
        {" Rock", false, 1, "leading-space"},
        {"Rock ", true, 1, nullptr},
        {"Rock", true, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entered);
        desktop_test::modal_closer closer;
        closer
            .then([&](QWidget* modal) {
                // A failed ASSERT leaves only this lambda, not the test.
                auto* input = qobject_cast<QInputDialog*>(modal);
                ASSERT_NE(input, nullptr);
                input->setTextValue(QString::fromUtf8(c.entered));
                // The dialog as the user leaves it, in the screen run.
                if (c.state != nullptr) {
                    // Saved before accept(), while the dialog is still open with the entered text.
                    EXPECT_TRUE(desktop_test::save_screen(input, QStringLiteral("ui5-newplaylistdialog-%1x%2-%3")
                                                                     .arg(input->width())
                                                                     .arg(input->height())
                                                                     .arg(QLatin1String(c.state))));
                }
                input->accept();
            })
            .then_accept();
        ask_new_playlist();
        if (c.warned) {
            ASSERT_TRUE(wait_until([&] { return closer.seen().size() == 2; }));
            EXPECT_EQ(closer.seen()[1].text, "Playlist with this name already exists.");
        } else {
            // For the spaces row made is 0, so this is true at once; it is the settle below that
            // would let a wrong creation show itself.
            ASSERT_TRUE(wait_until([&] { return appended.size() == static_cast<std::size_t>(c.made); }));
        }
        settle();
        // Without a warning the second answer stays unused and one dialog was seen; with it there
        // are two.
        EXPECT_EQ(closer.seen().size(), c.warned ? 2u : 1u);
        EXPECT_EQ(playlist_count(), before + c.made);
        EXPECT_EQ(appended.size(), static_cast<std::size_t>(c.made));
    }
    ASSERT_EQ(appended.size(), 1u);
    EXPECT_EQ(appended[0].name, "Rock"); // the trail's element, read back from the library
    EXPECT_EQ(changed, 1);
}

// A list page's read, posted while the new playlist's record is asked for, must not cost the
// user the opening of the playlist.
TEST_F(NewPlaylistTest, AListPagesReadRightAfterTheCreationStillOpensThePlaylist)
{
    // Made on the library's worker when the creation is announced, so the worker is held while the
    // two reads line up behind it: first the set's read of the new record, then the list page's
    // read.
    std::unique_ptr<test_support::library_worker_gate> gate;
    std::vector<core2::playlist_metadata> page;
    PlaylistsBottomWidget* set = bar.playlistsSet();
    // On the worker, as the creation answers: hold the worker before the record is asked for.
    QObject::connect(
        set, &PlaylistsBottomWidget::playlistCreated, set,
        [&](int) { gate = std::make_unique<test_support::library_worker_gate>(test_support::library_worker_gate::no_wait); },
        Qt::DirectConnection);
    // In the event loop, right after the set asked for the record: a list page's read.
    QObject::connect(set, &PlaylistsBottomWidget::playlistCreated, set, [&](int) {
        core2::core::instance().get_playlists_by_interval(0, 10, [](int, auto&) {}, page);
        // Released only after the page's read is posted. Earlier, the record could be answered
        // before the page's read was in the queue, and the case would not be tested.
        gate->release();
    });
    desktop_test::modal_closer closer;
    closer.then_enter(QStringLiteral("Night Drive"));
    ask_new_playlist();
    ASSERT_TRUE(wait_until([&] { return !appended.empty() && changed > 0; }));
    EXPECT_EQ(appended[0].name, "Night Drive");
    // Lets the page's read finish as well, so that a second change it might cause would be
    // counted.
    settle();
    EXPECT_EQ(changed, 1);
}

TEST_F(BottomViewTest, Screens)
{
    if (!desktop_test::screens_wanted())
        GTEST_SKIP() << "screens are written only when TAVROLINDE_SCREENS names a folder";
    bar.show();
    // Waits up to 60 s for the window to be on screen, as a picture taken earlier could miss its
    // contents.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar, 60000));
    QTest::qWait(50);
    EXPECT_TRUE(desktop_test::save_screen(&bar, QStringLiteral("ui5-bottomview-600x50-stopped")));
    start({song(1, "One", 100000)}, false);
    click(bar.playButton());
    QTest::qWait(50);
    EXPECT_TRUE(desktop_test::save_screen(&bar, QStringLiteral("ui5-bottomview-600x50-playing")));
    bar.setVisiblePlaylistsMenu(true);
    QTest::qWait(50);
    EXPECT_TRUE(desktop_test::save_screen(&bar, QStringLiteral("ui5-bottomview-600x50-playlists")));
    // Replaces the playlists set with the songs set, so the last picture shows that one alone.
    bar.setVisiblePlaylistSongsMenu(true);
    QTest::qWait(50);
    EXPECT_TRUE(desktop_test::save_screen(&bar, QStringLiteral("ui5-bottomview-600x50-playlist")));
}

} // namespace
