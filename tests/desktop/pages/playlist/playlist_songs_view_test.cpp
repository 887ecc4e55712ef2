#include "core/db/dbo_manager.h"
#include "core/library/core.h"
#include "desktop/lists/list_model.h"
#include "desktop/lists/song_items.h"
#include "desktop/lists/song_lists.h"
#include "desktop/pages/playlist_songs_view.h"
#include "support/bridge_services_double.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/qt_print.h"
#include "support/desktop/screens.h"
#include "support/library_fixture.h"
#include "support/library_worker_gate.h"
#include "support/desktop/wait_until.h"

#include <QDrag>
#include <QDropEvent>
#include <QInputDialog>
#include <QMimeData>
#include <QProcess>
#include <QPointer>
#include <QSplitter>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using desktop_test::wait_until;

// The library of every test: the bridge's stand-in over a temporary library, seeded once.
const libtest::library_ids& library()
{
    static const libtest::library_ids ids = [] {
        test_support::use_bridge_double();
        return libtest::seed_library(*core2::dbo_manager::instance().dbo(0), libtest::shape_of(30, 3, 4, 2, 5));
    }();
    return ids;
}

// Runs an edit through the facade and waits for its answer.
int run_edit(const std::function<void(const core2::core::edit_callback&)>& post)
{
    auto result = std::make_shared<std::atomic<int>>(-1000);
    post([result](int status, int) { *result = status; });
    wait_until([&] { return result->load() != -1000; });
    return result->load();
}

using entry = std::pair<std::int64_t, std::int64_t>; // song id, stored order

class PlaylistPageTest : public ::testing::Test
{
protected:
    PlaylistPageTest() : ids(library())
    {
        static int made = 0;
        name = QStringLiteral("Page list %1").arg(++made);
        playlist = run_edit([&](auto callback) { core2::core::instance().create_playlist(name.toStdString(), 0, callback); });
        EXPECT_GT(playlist, 0);
        const core2::core::id_list first_five(ids.songs.begin(), ids.songs.begin() + 5);
        EXPECT_GE(run_edit([&](auto callback) {
                      core2::core::instance().insert_songs_to_playlist(first_five, -1, playlist, 0, callback);
                  }),
                  0);
        page.hide(); // as the window builds it
        page.resize(503, 417);
        page.setPlaylist(playlist, name);
        page.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&page, 60000));
        EXPECT_TRUE(wait_until([&] { return loaded(5); }));
        QObject::connect(&page, &PlaylistSongsView::playlistChanged, [this] { ++changed; });
        QObject::connect(&page, &PlaylistSongsView::playlistGone, [this](int id) { gone.push_back(id); });
        QObject::connect(&page, &PlaylistSongsView::playlistNameChanged,
                         [this](int id, QString text) { renamed.emplace_back(id, text); });
    }
    // The songs list shows that many rows, all of them read (a page arriving later would
    // reset the list and its selection).
    bool loaded(int count) const
    {
        auto* model = qobject_cast<PlaylistSongsModel*>(page.songsList()->model());
        if (model == nullptr || model->rowCount() != count)
            return false;
        for (int row = 0; row < count; ++row)
            std::unique_ptr<QObject>(model->data(model->index(row, 0)).value<QObject*>());
        if (count > 0 && !model->pages().contains(count - 1))
            return false;
        for (const auto& p : model->pages().pages())
            if (!p.loaded)
                return false;
        return true;
    }
    int rows() const
    {
        QAbstractItemModel* model = page.songsList()->model();
        return model ? model->rowCount() : -1;
    }
    // The playlist's songs with their stored order, as the table holds them.
    std::vector<entry> entries() const
    {
        std::vector<entry> out;
        orm::statement st(core2::dbo_manager::instance().dbo(0)->connection(),
                          "SELECT pls_song_id, pls_song_order FROM playlist_songs WHERE pls_playlist_id = ? "
                          "ORDER BY pls_song_order");
        st.bind_int64(1, playlist);
        while (st.step() == SQLITE_ROW)
            out.emplace_back(st.column_int64(0), st.column_int64(1));
        return out;
    }
    std::vector<entry> first_five() const
    {
        std::vector<entry> out;
        for (int i = 0; i < 5; ++i)
            out.emplace_back(ids.songs[static_cast<std::size_t>(i)], i + 1);
        return out;
    }
    std::string playlist_name() const { return name_of(playlist); }
    static std::string name_of(std::int64_t id)
    {
        std::string text;
        orm::statement st(core2::dbo_manager::instance().dbo(0)->connection(),
                          "SELECT playlist_name FROM playlists WHERE playlist_id = ?");
        st.bind_int64(1, id);
        if (st.step() == SQLITE_ROW)
            text = st.column_text(0);
        return text;
    }
    // A plain-text drop on the songs list at that point; whether the list took the drag in.
    bool drop(const QString& text, QPoint at)
    {
        QMimeData mime;
        mime.setText(text);
        QWidget* target = page.songsList()->viewport();
        QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QDropEvent dropped(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &dropped);
        return enter.isAccepted();
    }
    // The playlist's songs in their order.
    std::vector<std::int64_t> songs() const
    {
        std::vector<std::int64_t> out;
        for (const auto& e : entries())
            out.push_back(e.first);
        return out;
    }
    // The song the songs list shows at that row; 0 when not read.
    std::int64_t song_at(int row) const
    {
        QAbstractItemModel* model = page.songsList()->model();
        std::unique_ptr<QObject> item(model->data(model->index(row, 0)).value<QObject*>());
        auto* song = qobject_cast<PlaylistSongItem*>(item.get());
        return song ? song->song().id : 0;
    }
    // Shows a new playlist of these songs, its rows read unless `read` is false.
    void show_new_playlist(const core2::core::id_list& songs, bool read = true)
    {
        static int made = 0;
        name = QStringLiteral("Case list %1").arg(++made);
        playlist = run_edit([&](auto callback) { core2::core::instance().create_playlist(name.toStdString(), 0, callback); });
        ASSERT_GT(playlist, 0);
        ASSERT_GE(run_edit([&](auto callback) {
                      core2::core::instance().insert_songs_to_playlist(songs, -1, playlist, 0, callback);
                  }),
                  0);
        page.setPlaylist(playlist, name);
        if (read) {
            ASSERT_TRUE(wait_until([&] { return loaded(static_cast<int>(songs.size())); }));
        }
    }
    // The warnings a closer has seen.
    static int failures(const desktop_test::modal_closer& closer)
    {
        return static_cast<int>(std::count_if(closer.seen().begin(), closer.seen().end(), [](const auto& seen) {
            return seen.title.endsWith(QStringLiteral("failed"));
        }));
    }
    QPoint row_centre(int row) const
    {
        return page.songsList()->visualRect(page.songsList()->model()->index(row, 0)).center();
    }
    // Lets every edit posted so far finish and its answer through.
    void settle()
    {
        run_edit([&](auto callback) { core2::core::instance().rename_playlist(-1, "", 0, callback); });
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    const libtest::library_ids& ids;
    QString name;
    int playlist = 0;
    PlaylistSongsView page{480, 63};
    int changed = 0;
    // The playlists the page reported deleted, and renamed with their new names.
    std::vector<int> gone;
    std::vector<std::pair<int, QString>> renamed;
};

// The page's two first reads wait behind a busy library and the all-songs count replaces the
// playlist's record read: both lists still fill.
TEST_F(PlaylistPageTest, BothListsFillWhenTheirFirstReadsReplaceEachOther)
{
    {
        test_support::library_worker_gate gate;
        page.setPlaylist(playlist, name);
    }
    page.onAddSongs();
    EXPECT_TRUE(wait_until([&] { return loaded(5); }));
    EXPECT_TRUE(wait_until([&] { return page.allSongsList()->model()->rowCount() == static_cast<int>(ids.songs.size()); }));
}

TEST_F(PlaylistPageTest, DropsInsertAtTheRowOrAppend)
{
    const std::int64_t song = ids.songs[20];
    // The third row is row 2; the table stores it as order 3, ahead of the song that held it.
    EXPECT_TRUE(drop(QString::number(song), row_centre(2)));
    ASSERT_TRUE(wait_until([&] { return changed == 1; }));
    auto expected = first_five();
    expected.insert(expected.begin() + 2, {song, 3});
    for (std::size_t i = 3; i < expected.size(); ++i)
        expected[i].second = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(entries(), expected);
    ASSERT_TRUE(wait_until([&] { return loaded(6); }));

    // Below the last row: appended.
    const std::int64_t other = ids.songs[21];
    EXPECT_TRUE(drop(QString::number(other), QPoint(20, page.songsList()->viewport()->height() - 5)));
    ASSERT_TRUE(wait_until([&] { return changed == 2; }));
    expected.emplace_back(other, 7);
    EXPECT_EQ(entries(), expected);

    // Text that is no number: nothing.
    int dropped = 0;
    QObject::connect(page.songsList(), &DragDropListView::indexDropped, [&] { ++dropped; });
    drop(QStringLiteral("abc"), row_centre(1));
    drop(QStringLiteral("12abc"), row_centre(1));
    settle();
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(changed, 2);
}

// Notes the children a list gets: a drag is one of its source's children while it runs (the
// notice comes while the drag is being built, so its kind is looked at later).
class drag_watch : public QObject
{
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ChildAdded)
            children.emplace_back(static_cast<QChildEvent*>(event)->child());
        return false;
    }
    QDrag* drag() const
    {
        for (const QPointer<QObject>& child : children)
            if (auto* found = qobject_cast<QDrag*>(child.data()))
                return found;
        return nullptr;
    }
    std::vector<QPointer<QObject>> children;
};

// A drag carries the song id as plain text, and only the all-songs list starts one.
TEST_F(PlaylistPageTest, OnlyTheAllSongsListStartsADragOfTheSongId)
{
    page.onAddSongs();
    ASSERT_TRUE(page.allSongsList()->isVisible());
    EXPECT_EQ(std::unique_ptr<QMimeData>(DragDropListView::songMimeData(42))->text(), "42");

    // On a platform with real drags, ends each as soon as it runs (its text noted first).
    QString carried;
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        for (auto* list : {page.songsList(), page.allSongsList()})
            for (QDrag* drag : list->findChildren<QDrag*>())
                if (drag->mimeData() != nullptr) {
                    carried = drag->mimeData()->text();
                    QDrag::cancel();
                }
    });
    cancel.start(20);
    // Selects row 1, then drags it 40 px down; returns the drag the list started, if any.
    auto drag_from = [&](DragDropListView* list) -> QPointer<QDrag> {
        drag_watch watch;
        list->installEventFilter(&watch);
        EXPECT_TRUE(wait_until([&] { return list->model() != nullptr && list->model()->rowCount() > 3; }));
        const QPoint start = list->visualRect(list->model()->index(1, 0)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, start);
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, start);
        const QPoint end = start + QPoint(0, 40);
        QMouseEvent move(QEvent::MouseMove, QPointF(end), list->viewport()->mapToGlobal(QPointF(end)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list->viewport(), &move);
        list->removeEventFilter(&watch);
        QPointer<QDrag> started = watch.drag();
        if (started && started->mimeData() != nullptr)
            carried = started->mimeData()->text();
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, end);
        return started;
    };
    EXPECT_TRUE(drag_from(page.songsList()).isNull());
    EXPECT_TRUE(carried.isEmpty());

    QAbstractItemModel* all = page.allSongsList()->model();
    ASSERT_TRUE(wait_until([&] { return all != nullptr && all->rowCount() > 3; }));
    std::int64_t expected = 0;
    ASSERT_TRUE(wait_until([&] {
        std::unique_ptr<QObject> item(all->data(all->index(1, 0)).value<QObject*>());
        auto* song = qobject_cast<PlaylistSelectSongItem*>(item.get());
        expected = song ? song->song().id : 0;
        return expected != 0;
    }));
    drag_from(page.allSongsList());
    EXPECT_EQ(carried.toStdString(), std::to_string(expected));
}

// A drag by the X server's own pointer, driven by xdotool: only on an X display (the screen
// run), where Qt runs its real drag loop.
TEST_F(PlaylistPageTest, ARealDragFromAllSongsOntoTheThirdRowInsertsTheSongThere)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (QGuiApplication::platformName() != QLatin1String("xcb") || qEnvironmentVariableIsEmpty("DISPLAY") ||
        xdotool.isEmpty())
        GTEST_SKIP() << "a real drag needs an X display and xdotool";
    page.onAddSongs();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page, 60000));
    DragDropListView* all = page.allSongsList();
    std::int64_t song = 0;
    ASSERT_TRUE(wait_until([&] {
        std::unique_ptr<QObject> item(all->model()->data(all->model()->index(1, 0)).value<QObject*>());
        auto* record = qobject_cast<PlaylistSelectSongItem*>(item.get());
        song = record ? record->song().id : 0;
        return song != 0;
    }));
    // Rows are wider than each half of the page: the points are near the rows' left ends.
    auto row_point = [](DragDropListView* list, int row) {
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        return list->viewport()->mapToGlobal(QPoint(rect.left() + 40, rect.center().y()));
    };
    const QPoint from = row_point(all, 1), to = row_point(page.songsList(), 2);

    // Pressed on the row, moved past the drag distance in small steps, released on the target;
    // the pauses let the program see each step while the drag loop runs.
    QStringList steps{QStringLiteral("set -e"),
                      QStringLiteral("x=%1").arg(xdotool),
                      QStringLiteral("$x mousemove --sync %1 %2").arg(from.x()).arg(from.y()),
                      QStringLiteral("sleep 0.3"),
                      QStringLiteral("$x mousedown 1"),
                      QStringLiteral("sleep 0.3")};
    for (int i = 1; i <= 8; ++i) {
        const QPoint at = from + (to - from) * i / 8;
        steps << QStringLiteral("$x mousemove %1 %2").arg(at.x()).arg(at.y()) << QStringLiteral("sleep 0.15");
    }
    steps << QStringLiteral("sleep 0.5") << QStringLiteral("$x mouseup 1");
    QProcess driver;
    driver.start(QStringLiteral("sh"), {QStringLiteral("-c"), steps.join(QLatin1Char('\n'))});
    ASSERT_TRUE(driver.waitForStarted(60000));
    EXPECT_TRUE(wait_until([&] { return driver.state() == QProcess::NotRunning && changed == 1; }, 60000))
        << driver.readAllStandardError().toStdString();

    auto expected = first_five();
    expected.insert(expected.begin() + 2, {song, 3});
    for (std::size_t i = 3; i < expected.size(); ++i)
        expected[i].second = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(entries(), expected);
}

TEST_F(PlaylistPageTest, DeletingThreeSelectedSongsSendsOneCommandAndReloadsOnce)
{
    QItemSelectionModel* selection = page.songsList()->selectionModel();
    for (int row : {4, 0, 2})
        selection->select(page.songsList()->model()->index(row, 0), QItemSelectionModel::Select);
    QAbstractItemModel* before = page.songsList()->model();
    {
        desktop_test::modal_closer closer;
        closer.then_press(QStringLiteral("&Yes"));
        page.onDeleteSongs();
        ASSERT_EQ(closer.seen().size(), 1u);
        EXPECT_EQ(closer.seen()[0].title, "Delete songs from playlist");
        EXPECT_EQ(closer.seen()[0].text, "Do you want to delete selected songs from playlist?");
    }
    ASSERT_TRUE(wait_until([&] { return changed == 1; }));
    settle();
    EXPECT_EQ(changed, 1);
    EXPECT_NE(page.songsList()->model(), before); // reloaded
    const auto five = first_five();
    EXPECT_EQ(entries(), (std::vector<entry>{{five[1].first, 1}, {five[3].first, 2}}));
    ASSERT_TRUE(wait_until([&] { return loaded(2); }));

    // "No" sends nothing.
    selection = page.songsList()->selectionModel();
    selection->select(page.songsList()->model()->index(0, 0), QItemSelectionModel::Select);
    desktop_test::modal_closer closer;
    closer.then_press(QStringLiteral("&No"));
    page.onDeleteSongs();
    settle();
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(changed, 1);
}

// One edit a user makes on the songs list: a deletion of the rows (answered Yes) or a drop of
// the song on a row (-1: below the last one).
struct user_edit
{
    std::vector<int> deleted_rows;
    std::int64_t dropped = 0;
    int row = -1;
};

// Edits made while the library is busy on an earlier one are each carried out on the song the
// user saw at its row when acting, whatever the edits before it did to the rows; an edit that
// cannot be is reported.
TEST_F(PlaylistPageTest, EditsWhileAnEarlierOneWaitsActOnTheSongsTheUserSaw)
{
    const std::int64_t x = ids.songs[20];
    // The songs of the expected list: 'a' + row for the song the row showed, 'X' for the
    // dropped song.
    const struct
    {
        const char* name;
        std::vector<user_edit> edits;
        std::string expected;
        int refused_drops;
    } cases[] = {
        {"delete row 2, then row 5, then a drop on row 4", {{{2}}, {{5}}, {{}, x, 4}}, "abdXeghij", 0},
        {"a drop on row 4, then delete row 6", {{{}, x, 4}, {{6}}}, "abcdXefhij", 0},
        {"deletions that overlap", {{{2, 3}}, {{3, 4}}}, "abfghij", 0},
        {"a drop on a row being deleted", {{{4}}, {{}, x, 4}}, "abcdfghij", 1},
        {"a drop at the end, then delete the last row", {{{}, x, -1}, {{9}}}, "abcdefghiX", 0},
        {"a drop past the end is refused, the next deletion stands", {{{}, x, 99}, {{5}}}, "abcdeghij", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> before(ids.songs.begin(), ids.songs.begin() + 10);
        show_new_playlist(before);
        changed = 0;
        int deletions = 0;
        desktop_test::modal_closer closer;
        {
            test_support::library_worker_gate gate;
            for (const user_edit& edit : c.edits) {
                if (edit.deleted_rows.empty()) {
                    if (edit.row >= 0 && edit.row < 6)
                        drop(QString::number(edit.dropped), row_centre(edit.row));
                    else
                        page.onIndexDropped(static_cast<int>(edit.dropped), edit.row);
                    continue;
                }
                QItemSelectionModel* selection = page.songsList()->selectionModel();
                selection->clearSelection();
                for (int row : edit.deleted_rows)
                    selection->select(page.songsList()->model()->index(row, 0), QItemSelectionModel::Select);
                closer.then_press(QStringLiteral("&Yes"));
                page.onDeleteSongs();
                ++deletions;
            }
            ASSERT_EQ(closer.seen().size(), static_cast<std::size_t>(deletions)); // the questions only
        }
        // Each edit is carried out or refused, one after the other.
        const int edits = static_cast<int>(c.edits.size());
        ASSERT_TRUE(wait_until([&] { return changed + failures(closer) == edits; }));
        settle();
        EXPECT_EQ(failures(closer), c.refused_drops);
        for (const auto& seen : closer.seen()) {
            if (seen.title.endsWith(QStringLiteral("failed"))) {
                EXPECT_EQ(seen.text, "Cannot add songs to playlist");
            }
        }
        std::vector<std::int64_t> expected;
        for (char song : c.expected)
            expected.push_back(song == 'X' ? x : before[static_cast<std::size_t>(song - 'a')]);
        EXPECT_EQ(songs(), expected);
    }
}

// The deletion names the songs that were selected when the user asked for it, whatever
// happens to the list while the question is open.
TEST_F(PlaylistPageTest, ADeletionTakesTheSelectedSongsBeforeItAsks)
{
    const std::vector<std::int64_t> before(ids.songs.begin(), ids.songs.begin() + 10);
    show_new_playlist(before);

    // The list is read again meanwhile (its selection goes).
    QItemSelectionModel* selection = page.songsList()->selectionModel();
    selection->select(page.songsList()->model()->index(3, 0), QItemSelectionModel::ClearAndSelect);
    {
        desktop_test::modal_closer closer;
        closer.then([&](QWidget* box) {
            page.reloadSongs(playlist, name);
            desktop_test::modal_closer::press(box, QStringLiteral("&Yes"));
        });
        page.onDeleteSongs();
    }
    ASSERT_TRUE(wait_until([&] { return changed == 1; }));
    auto expected = before;
    expected.erase(expected.begin() + 3);
    EXPECT_EQ(songs(), expected);
    ASSERT_TRUE(wait_until([&] { return loaded(9); }));

    // An earlier drop on row 0 is answered meanwhile: the rows below it moved down by one.
    const std::int64_t x = ids.songs[20];
    auto gate = std::make_unique<test_support::library_worker_gate>();
    drop(QString::number(x), row_centre(0));
    selection = page.songsList()->selectionModel();
    selection->select(page.songsList()->model()->index(4, 0), QItemSelectionModel::ClearAndSelect);
    {
        desktop_test::modal_closer closer;
        std::function<void(QWidget*)> yes_once_answered = [&](QWidget* box) {
            gate.reset();
            if (changed == 2)
                desktop_test::modal_closer::press(box, QStringLiteral("&Yes"));
            else
                closer.then(yes_once_answered);
        };
        closer.then(yes_once_answered);
        page.onDeleteSongs();
    }
    ASSERT_TRUE(wait_until([&] { return changed == 3; }));
    expected.erase(expected.begin() + 4);
    expected.insert(expected.begin(), x);
    EXPECT_EQ(songs(), expected);
}

// A deletion that names no song ends after the question, with no failure reported and nothing
// sent; a selected row not read yet goes by its place.
TEST_F(PlaylistPageTest, ADeletionOfNoSongEndsQuietlyAndRowsNotReadYetGoByTheirPlace)
{
    // More entries than one page holds: the rows far below the first page are not read until
    // they are shown.
    core2::core::id_list many;
    for (int i = 0; i < 18; ++i)
        many.insert(many.end(), ids.songs.begin(), ids.songs.begin() + 30);
    show_new_playlist(many, false);
    auto* model = qobject_cast<PlaylistSongsModel*>(page.songsList()->model());
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == 540 && model->pages().record(0).id != 0; }));
    QItemSelectionModel* selection = page.songsList()->selectionModel();
    {
        SCOPED_TRACE("nothing selected");
        selection->clearSelection();
        desktop_test::modal_closer closer;
        closer.then_press(QStringLiteral("&Yes"));
        page.onDeleteSongs();
        settle();
        ASSERT_EQ(closer.seen().size(), 1u);
        EXPECT_EQ(closer.seen()[0].title, "Delete songs from playlist");
        EXPECT_EQ(closer.seen()[0].text, "Do you want to delete selected songs from playlist?");
        EXPECT_EQ(entries().size(), 540u);
        EXPECT_EQ(changed, 0);
    }
    {
        SCOPED_TRACE("a row not read yet");
        const auto before = entries();
        selection->clearSelection();
        for (int row : {0, 530})
            selection->select(model->index(row, 0), QItemSelectionModel::Select);
        ASSERT_FALSE(model->pages().contains(530));
        desktop_test::modal_closer closer;
        closer.then_press(QStringLiteral("&Yes"));
        page.onDeleteSongs();
        ASSERT_TRUE(wait_until([&] { return changed == 1; }));
        ASSERT_EQ(closer.seen().size(), 1u);
        auto expected = before;
        expected.erase(expected.begin() + 530);
        expected.erase(expected.begin());
        std::vector<std::int64_t> expected_songs;
        for (const auto& e : expected)
            expected_songs.push_back(e.first);
        EXPECT_EQ(songs(), expected_songs);
    }
}

// A deletion refused because the list changed behind the page's back (a sync, a merge) reads
// the list again: the next try names the songs as they stand.
TEST_F(PlaylistPageTest, ARefusedDeletionReadsTheListAgain)
{
    const auto five = first_five();
    // The first song moves to the end; the page is not told.
    ASSERT_EQ(run_edit([&](auto callback) {
                  core2::core::instance().move_playlist_entry(playlist, {0, five[0].first}, -1, 0, callback);
              }),
              0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        page.songsList()->selectionModel()->select(page.songsList()->model()->index(0, 0),
                                                   QItemSelectionModel::ClearAndSelect);
        desktop_test::modal_closer closer;
        closer.then_press(QStringLiteral("&Yes"));
        page.onDeleteSongs();
        ASSERT_TRUE(wait_until([&] { return changed == attempt; }));
        if (attempt == 0) {
            // Refused: the row no longer holds the song it showed.
            ASSERT_TRUE(wait_until([&] { return closer.seen().size() == 2; }));
            EXPECT_EQ(closer.seen()[1].text, "Cannot delete songs from playlist");
            EXPECT_TRUE(wait_until([&] { return loaded(5) && song_at(0) == five[1].first; }));
        }
    }
    ASSERT_TRUE(wait_until([&] { return changed == 1; }));
    EXPECT_EQ(songs(), (std::vector<std::int64_t>{five[2].first, five[3].first, five[4].first, five[0].first}));
}

TEST_F(PlaylistPageTest, RenameSendsOnlyANewNameAndProposesTheLastOne)
{
    {
        desktop_test::modal_closer closer;
        closer.then_enter(name).then_reject();
        page.onRenamePlaylist(); // the same name
        page.onRenamePlaylist(); // cancelled
        ASSERT_EQ(closer.seen().size(), 2u);
        EXPECT_EQ(closer.seen()[0].title, "Rename playlist");
        EXPECT_EQ(closer.seen()[0].text, "New playlist name:");
    }
    settle();
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(renamed.empty());

    const QString first = name + QStringLiteral(" renamed");
    QString proposed;
    {
        desktop_test::modal_closer closer;
        closer.then_enter(first);
        page.onRenamePlaylist();
    }
    ASSERT_TRUE(wait_until([&] { return changed == 1; }));
    EXPECT_EQ(playlist_name(), first.toStdString());
    EXPECT_EQ(renamed, (std::vector<std::pair<int, QString>>{{playlist, first}}));
    EXPECT_EQ(page.name(), first);
    {
        desktop_test::modal_closer closer;
        closer.then([&](QWidget* modal) {
            auto* input = qobject_cast<QInputDialog*>(modal);
            ASSERT_NE(input, nullptr);
            proposed = input->textValue();
            input->reject();
        });
        page.onRenamePlaylist();
    }
    EXPECT_EQ(proposed, first);
}

// A new name goes trimmed: one of spaces alone is refused as an empty one is, and a name that
// differs from the current one, or from another playlist's, only by spaces around it is that
// same name.
TEST_F(PlaylistPageTest, RenameTrimsTheNameAndRefusesSpacesAlone)
{
    const std::string other = "Jazz " + name.toStdString();
    ASSERT_GT(run_edit([&](auto callback) { core2::core::instance().create_playlist(other, 0, callback); }), 0);
    const QString rock = QStringLiteral("Rock ") + name;
    const struct
    {
        QString entered;
        bool sent;
        bool warned; // another playlist has the name
        QString after;
        const char* state; // the name of the dialog's screen, if any
    } cases[] = {
        {QStringLiteral("   "), false, false, name, "spaces"},
        {QStringLiteral(" ") + QString::fromStdString(other) + QStringLiteral(" "), true, true, name, nullptr},
        {QStringLiteral(" ") + rock, true, false, rock, "leading-space"},
        {rock + QStringLiteral(" "), false, false, rock, nullptr},
        {rock, false, false, rock, nullptr},
    };
    int renames = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entered.toStdString());
        desktop_test::modal_closer closer;
        closer
            .then([&](QWidget* modal) {
                auto* input = qobject_cast<QInputDialog*>(modal);
                ASSERT_NE(input, nullptr);
                input->setTextValue(c.entered);
                // The dialog as the user leaves it, in the screen run.
                if (c.state != nullptr) {
                    EXPECT_TRUE(desktop_test::save_screen(input, QStringLiteral("ui5-renameplaylistdialog-%1x%2-%3")
                                                                     .arg(input->width())
                                                                     .arg(input->height())
                                                                     .arg(QLatin1String(c.state))));
                }
                input->accept();
            })
            .then_accept();
        page.onRenamePlaylist();
        if (c.warned) {
            ASSERT_TRUE(wait_until([&] { return closer.seen().size() == 2; }));
            EXPECT_EQ(closer.seen()[1].text, "Cannot rename playlist");
        } else if (c.sent) {
            ASSERT_TRUE(wait_until([&] { return changed == renames + 1; }));
            ++renames;
        }
        settle();
        EXPECT_EQ(closer.seen().size(), c.warned ? 2u : 1u);
        EXPECT_EQ(changed, renames);
        EXPECT_EQ(page.name(), c.after);
        EXPECT_EQ(playlist_name(), c.after.toStdString());
    }
    EXPECT_EQ(renamed, (std::vector<std::pair<int, QString>>{{playlist, rock}}));
}

TEST_F(PlaylistPageTest, FailedEditsWarnAndKeepThePage)
{
    // A name another playlist has.
    const std::string taken = "Taken " + name.toStdString();
    ASSERT_GT(run_edit([&](auto callback) { core2::core::instance().create_playlist(taken, 0, callback); }), 0);
    {
        desktop_test::modal_closer closer;
        closer.then_enter(QString::fromStdString(taken)).then_accept();
        page.onRenamePlaylist();
        ASSERT_TRUE(wait_until([&] { return closer.seen().size() == 2; }));
        EXPECT_EQ(closer.seen()[1].title, "Playlist rename failed");
        EXPECT_EQ(closer.seen()[1].text, "Cannot rename playlist");
    }
    EXPECT_EQ(page.name(), name);
    EXPECT_TRUE(renamed.empty());

    // A position past the end of the playlist.
    {
        desktop_test::modal_closer closer;
        closer.then_accept();
        page.onIndexDropped(static_cast<int>(ids.songs[9]), 99);
        ASSERT_TRUE(wait_until([&] { return closer.seen().size() == 1; }));
        EXPECT_EQ(closer.seen()[0].title, "Playlist add songs failed");
        EXPECT_EQ(closer.seen()[0].text, "Cannot add songs to playlist");
    }
    // Read again after the refusal.
    ASSERT_TRUE(wait_until([&] { return loaded(5); }));

    // The playlist went away behind the page's back.
    ASSERT_GE(run_edit([&](auto callback) { core2::core::instance().delete_playlist(playlist, 0, callback); }), 0);
    page.songsList()->selectionModel()->select(page.songsList()->model()->index(0, 0), QItemSelectionModel::Select);
    {
        desktop_test::modal_closer closer;
        closer.then_press(QStringLiteral("&Yes")).then_accept();
        page.onDeleteSongs();
        ASSERT_TRUE(wait_until([&] { return closer.seen().size() == 2; }));
        EXPECT_EQ(closer.seen()[1].title, "Playlist delete songs failed");
        EXPECT_EQ(closer.seen()[1].text, "Cannot delete songs from playlist");
    }
    settle();
    EXPECT_EQ(changed, 0);
}

// A rename or a deletion acts on the playlist shown when the user asked, and its answer speaks
// of that playlist alone: another playlist opened while the question is open, or while a busy
// library has not answered yet, keeps its name, its page and the name Rename proposes.
TEST_F(PlaylistPageTest, ARenameOrDeletionActsOnThePlaylistShownWhenTheUserAsked)
{
    enum class act { rename, remove };
    enum class moved { during_question, before_answer };
    const struct
    {
        act action;
        moved when;
    } cases[] = {
        {act::rename, moved::during_question},
        {act::rename, moved::before_answer},
        {act::remove, moved::during_question},
        {act::remove, moved::before_answer},
    };
    const QString base = name;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(++round);
        // The page shows Alpha; the user opens Beta meanwhile.
        const int alpha = playlist;
        const QString renamedTo = name + QStringLiteral(" renamed");
        const QString betaName = QStringLiteral("Beta %1 of %2").arg(round).arg(base);
        const int beta = run_edit(
            [&](auto callback) { core2::core::instance().create_playlist(betaName.toStdString(), 0, callback); });
        ASSERT_GT(beta, 0);
        gone.clear();
        renamed.clear();
        changed = 0;
        std::unique_ptr<test_support::library_worker_gate> gate;
        if (c.when == moved::before_answer)
            gate = std::make_unique<test_support::library_worker_gate>();
        {
            desktop_test::modal_closer closer;
            closer.then([&](QWidget* modal) {
                if (c.when == moved::during_question)
                    page.setPlaylist(beta, betaName);
                if (auto* input = qobject_cast<QInputDialog*>(modal)) {
                    input->setTextValue(renamedTo);
                    input->accept();
                } else {
                    EXPECT_TRUE(desktop_test::modal_closer::press(modal, QStringLiteral("Yes")));
                }
            });
            if (c.action == act::rename)
                page.onRenamePlaylist();
            else
                page.onDeletePlaylist();
            ASSERT_EQ(closer.seen().size(), 1u);
        }
        if (gate) {
            page.setPlaylist(beta, betaName);
            gate.reset();
        }
        ASSERT_TRUE(wait_until([&] { return changed == 1; }));
        EXPECT_EQ(page.playlistId(), beta);
        EXPECT_EQ(page.name(), betaName);
        EXPECT_EQ(name_of(beta), betaName.toStdString());
        if (c.action == act::rename) {
            EXPECT_EQ(name_of(alpha), renamedTo.toStdString());
            EXPECT_EQ(renamed, (std::vector<std::pair<int, QString>>{{alpha, renamedTo}}));
            EXPECT_TRUE(gone.empty());
            QString proposed;
            desktop_test::modal_closer closer;
            closer.then([&](QWidget* modal) {
                if (auto* input = qobject_cast<QInputDialog*>(modal))
                    proposed = input->textValue();
                modal->close();
            });
            page.onRenamePlaylist();
            EXPECT_EQ(proposed, betaName);
        } else {
            EXPECT_TRUE(name_of(alpha).empty()) << "still in the library";
            EXPECT_EQ(gone, std::vector<int>{alpha});
            EXPECT_TRUE(renamed.empty());
        }
        // The next case starts on Beta.
        playlist = beta;
        name = betaName;
        ASSERT_TRUE(wait_until([&] { return loaded(0); }));
    }
}

TEST_F(PlaylistPageTest, CopyDoesNothingAndRefusedDeletionSendsNothing)
{
    desktop_test::modal_closer closer;
    page.onCopyPlaylist();
    closer.then_press(QStringLiteral("&No"));
    page.onDeletePlaylist();
    settle();
    EXPECT_EQ(closer.seen().size(), 1u); // only the question of the deletion
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(entries(), first_five());
}

TEST_F(PlaylistPageTest, AllSongsListFollowsAddSongsAndHidesWithThePage)
{
    std::vector<bool> reported;
    QObject::connect(&page, &PlaylistSongsView::visibleStatus, [&](bool v) { reported.push_back(v); });
    EXPECT_FALSE(page.allSongsList()->isVisible());
    page.onAddSongs();
    EXPECT_TRUE(page.allSongsList()->isVisible());
    page.onToggleAllSongsView();
    EXPECT_FALSE(page.allSongsList()->isVisible());
    page.onAddSongs();
    page.hide();
    page.show();
    EXPECT_FALSE(page.allSongsList()->isVisible());
    EXPECT_EQ(reported, (std::vector<bool>{false, true}));
}

TEST_F(PlaylistPageTest, SplitterHandleIsOneGreyPixel)
{
    page.onAddSongs();
    QTest::qWait(50);
    QSplitter* splitter = page.splitter();
    ASSERT_EQ(splitter->count(), 2);
    // A handle of 1 px keeps a wider grab area around its one visible column.
    QSplitterHandle* handle = splitter->handle(1);
    const int x = handle->geometry().x() + handle->contentsRect().x();
    EXPECT_EQ(handle->contentsRect().width(), 1);
    const QImage shot = page.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(x, 200)), QColor(0xB4, 0xB4, 0xB4));
    if (desktop_test::screens_wanted()) {
        // The picture waits for the all-songs rows it shows: their count and first page come
        // after the list is shown.
        DragDropListView* all = page.allSongsList();
        EXPECT_TRUE(wait_until([&] {
            if (all->model() == nullptr || all->model()->rowCount() == 0)
                return false;
            for (int row = 0; row < 7 && row < all->model()->rowCount(); ++row) {
                std::unique_ptr<QObject> item(all->model()->data(all->model()->index(row, 0)).value<QObject*>());
                auto* song = qobject_cast<PlaylistSelectSongItem*>(item.get());
                if (song == nullptr || song->song().id == 0)
                    return false;
            }
            return true;
        }));
        all->viewport()->repaint();
        EXPECT_TRUE(desktop_test::save_screen(&page, QStringLiteral("ui5-playlistsongsview-503x417-allsongs")));
        page.onAddSongs();
        QTest::qWait(50);
        EXPECT_TRUE(desktop_test::save_screen(&page, QStringLiteral("ui5-playlistsongsview-503x417-songs")));
    }
}

} // namespace
