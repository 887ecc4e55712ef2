// The details page: the record of a recognised song, "Not recognized" for a negative id, a
// late answer for a song shown before, a read the library discarded, the service's artwork
// notifications and the size the page gives its song information.
#include "core/db/dbo_manager.h"
#include "core/library/statement_cache.h"
#include "core/service/sink.h"
#include "database/library/tables.h"
#include "desktop/pages/details_view.h"
#include "desktop/pages/song_info_view.h"
#include "support/bridge_services_double.h"
#include "support/desktop/qt_print.h"
#include "support/desktop/screens.h"
#include "support/desktop/wait_until.h"
#include "support/library_fixture.h"
#include "support/library_worker_gate.h"
#include "support/temp_dir.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

namespace {

struct recognised
{
    int with_cover = 0;    // title, artist, album and a cover file that exists
    int without_cover = 0; // a cover file name that does not exist
    int bare = 0;          // no artist, album or cover
};

// The library with three recognised songs of our own, made once per process.
const recognised& songs()
{
    static tavrolinde_test::temp_dir covers;
    static const recognised made = [] {
        test_support::use_bridge_double();
        const QString cover = QString::fromStdString(covers.file("cover.png"));
        QImage picture(300, 300, QImage::Format_RGB32);
        picture.fill(QColor(0x2f, 0x6d, 0x9a));
        QPainter painter(&picture);
        painter.setBrush(QColor(0xf2, 0xb1, 0x34));
        painter.drawEllipse(QPoint(150, 150), 90, 90);
        painter.end();
        picture.save(cover);

        orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
        recognised ids;
        orm::transaction_guard transaction(db);
        orm::inserter<core2::recognized_song_row> writer(db, false);
        auto add = [&](const char* title, const char* artist, const char* album, const std::string& artwork) {
            core2::recognized_song_row row;
            row.rs_server_id = std::string("srv-") + title;
            row.rs_title = title;
            row.rs_artist_name = artist;
            row.rs_album_name = album;
            row.rs_file_name = std::string(title) + ".raw";
            row.rs_artwork_file_name = artwork;
            db.insert(writer, row);
            return static_cast<int>(row.rs_id);
        };
        ids.with_cover = add("Harbour Lights", "The Quayside Band", "Low Tide", cover.toStdString());
        ids.without_cover = add("Paper Moon", "Nina Holt", "Evenings", "/nonexistent/cover.jpg");
        ids.bare = add("Untold", "", "", "");
        transaction.commit();
        statement_cache::instance().reset(0);
        return ids;
    }();
    return made;
}

class Details : public testing::Test
{
protected:
    void SetUp() override
    {
        view.resize(503, 417);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 60000));
    }

    QString title() const { return view.infoView()->songButton()->text(); }
    bool labelShown() const { return view.label()->isVisibleTo(&view); }
    bool infoShown() const { return view.infoView()->isVisibleTo(&view); }

    // What the service's report on downloaded artworks of identified songs does, from its
    // own thread.
    static void notifyArtworks()
    {
        std::thread([] { core2::core::sink::instance().identified_artwork_ready(1, 0, {}); }).join();
    }

    // The library and the bridge come before the page.
    recognised ids = songs();
    DetailsView view;
};

TEST_F(Details, NegativeIdShowsTheLabelAloneAndASongHidesItAgain)
{
    EXPECT_FALSE(labelShown());
    view.showSong(-1);
    EXPECT_TRUE(labelShown());
    EXPECT_FALSE(infoShown());
    EXPECT_EQ(view.label()->text(), QStringLiteral("Not recognized"));

    view.showSong(ids.with_cover);
    EXPECT_FALSE(labelShown());
    ASSERT_TRUE(desktop_test::wait_until([&] { return infoShown() && title() == QStringLiteral("Harbour Lights"); }));
    EXPECT_EQ(view.infoView()->artistButton()->text(), QStringLiteral("The Quayside Band"));
    EXPECT_EQ(view.infoView()->albumButton()->text(), QStringLiteral("Low Tide"));
    EXPECT_FALSE(view.infoView()->artistButton()->isClickable());
    EXPECT_FALSE(view.infoView()->albumButton()->isClickable());
}

TEST_F(Details, EmptyFieldsReadUnknown)
{
    view.showSong(ids.bare);
    ASSERT_TRUE(desktop_test::wait_until([&] { return title() == QStringLiteral("Untold"); }));
    EXPECT_EQ(view.infoView()->artistButton()->text(), QStringLiteral("<unknown>"));
    EXPECT_EQ(view.infoView()->albumButton()->text(), QStringLiteral("<unknown>"));
}

// The song opened last is the one shown, whatever the library does with the reads: a late
// answer for a song opened before is not shown, and quick changes of song end on the last one.
TEST_F(Details, AnAnswerForASongShownBeforeIsNotShown)
{
    view.showSong(ids.without_cover);
    ASSERT_TRUE(desktop_test::wait_until([&] { return title() == QStringLiteral("Paper Moon"); }));
    auto earlier = std::make_shared<std::vector<core2::recognized_song_metadata>>(1);
    earlier->front().id = ids.with_cover;
    earlier->front().title = "Harbour Lights";
    emit view.dataReceived(0, ids.with_cover, earlier);
    QCoreApplication::processEvents();
    EXPECT_EQ(title(), QStringLiteral("Paper Moon"));

    for (int i = 0; i < 40; ++i)
        view.showSong(i % 2 ? ids.with_cover : ids.bare);
    view.showSong(ids.without_cover);
    QTest::qWait(200);
    ASSERT_TRUE(desktop_test::wait_until([&] { return title() == QStringLiteral("Paper Moon"); }));
}

// While the library is busy (an import, a sync), another read discards the page's read of the
// song opened: the page shows nothing of the song shown before, and the opened one once the
// library answers.
TEST_F(Details, ASongWhoseReadAnotherReadDiscardedIsShownAllTheSame)
{
    view.showSong(ids.with_cover);
    ASSERT_TRUE(desktop_test::wait_until([&] { return infoShown() && title() == QStringLiteral("Harbour Lights"); }));
    {
        test_support::library_worker_gate gate;
        view.showSong(ids.without_cover);
        EXPECT_FALSE(infoShown()) << "the song shown before is still on the page";
        // A list's read takes the place of the page's.
        auto count = std::make_shared<int>(0);
        core2::core::instance().get_recognized_songs_count([count](int, int&) {}, *count);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(desktop_test::wait_until([&] { return infoShown() && title() == QStringLiteral("Paper Moon"); }));
    EXPECT_EQ(view.infoView()->artistButton()->text(), QStringLiteral("Nina Holt"));
}

TEST_F(Details, ArtworkNotificationReadsTheSameSongAgain)
{
    view.showSong(ids.with_cover);
    ASSERT_TRUE(desktop_test::wait_until([&] { return title() == QStringLiteral("Harbour Lights"); }));
    view.infoView()->setSongInfo(QStringLiteral("before the download"), {}, {}, {});
    notifyArtworks();
    ASSERT_TRUE(desktop_test::wait_until([&] { return title() == QStringLiteral("Harbour Lights"); }));
    EXPECT_EQ(view.shownId(), ids.with_cover);
}

TEST(DetailsPage, ArtworkNotificationBeforeAnySongShowsTheLabel)
{
    songs();
    DetailsView view;
    view.show();
    EXPECT_EQ(view.shownId(), -1);
    EXPECT_FALSE(view.label()->isVisibleTo(&view));
    std::thread([] { core2::core::sink::instance().identified_artwork_ready(1, 0, {}); }).join();
    ASSERT_TRUE(desktop_test::wait_until([&] { return view.label()->isVisibleTo(&view); }));
    EXPECT_FALSE(view.infoView()->isVisibleTo(&view));
}

TEST(DetailsPage, DeletedPageLeavesTheServiceSignal)
{
    songs();
    auto& signal = core2::core::sink::instance().identified_artwork_ready;
    const auto before = signal.num_slots();
    {
        DetailsView view;
        EXPECT_EQ(signal.num_slots(), before + 1);
        view.showSong(songs().with_cover);
    }
    EXPECT_EQ(signal.num_slots(), before);
    std::thread([&] { signal(1, 0, {}); }).join();
    QTest::qWait(100);
}

TEST(DetailsPage, SongInformationSizeFollowsThePage)
{
    songs();
    struct size_case
    {
        QSize page;
        QSize info;
    };
    const size_case cases[] = {
        {{600, 400}, {270, 400}}, // 400 x 0.614 x 1.1 = 270
        {{300, 148}, {100, 100}}, // 99: below the minimum
        {{149, 300}, {100, 300}}, // exactly 100
        {{903, 597}, {403, 597}},
    };
    DetailsView view;
    view.show();
    for (const auto& c : cases) {
        view.resize(c.page);
        QCoreApplication::processEvents();
        EXPECT_EQ(view.infoView()->size(), c.info) << c.page.width() << "x" << c.page.height();
        EXPECT_EQ(view.infoView()->minimumSize(), c.info);
        EXPECT_EQ(view.infoView()->maximumSize(), c.info);
    }
}

TEST(DetailsPage, Screens)
{
    if (!desktop_test::screens_wanted())
        GTEST_SKIP() << "screens are written only in the screen run";
    const recognised& ids = songs();
    for (const QSize size : {QSize(503, 417), QSize(903, 597)}) {
        DetailsView view;
        view.resize(size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 60000));
        auto save = [&](int id, const QString& title, const QString& state) {
            view.showSong(id);
            if (!title.isEmpty()) {
                ASSERT_TRUE(desktop_test::wait_until([&] { return view.infoView()->songButton()->text() == title; }));
            }
            QTest::qWait(100);
            view.repaint();
            EXPECT_TRUE(desktop_test::save_screen(
                &view, QStringLiteral("ui6-details-%1x%2-%3").arg(size.width()).arg(size.height()).arg(state)));
        };
        save(ids.with_cover, QStringLiteral("Harbour Lights"), QStringLiteral("cover"));
        save(ids.without_cover, QStringLiteral("Paper Moon"), QStringLiteral("no-cover"));
        save(-1, {}, QStringLiteral("not-recognized"));
    }
}

} // namespace
