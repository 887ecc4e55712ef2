#include "desktop/pages/song_info_view.h"
#include "support/desktop/picture_file.h"
#include "support/desktop/wait_until.h"
#include "support/temp_dir.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using desktop_test::save_picture;
using desktop_test::wait_until;

class SongInfoCover : public testing::Test
{
protected:
    static bool shows(const ArtworkWidget* artwork, const QColor& colour)
    {
        const QImage shown = artwork->pixmap().toImage();
        return !shown.isNull() && shown.pixel(shown.width() / 2, shown.height() / 2) == colour.rgb();
    }
    // Lets every decode asked for so far end and hand its result over.
    static void settle()
    {
        ASSERT_TRUE(ArtworkWidget::decoders().waitForDone(60000));
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    tavrolinde_test::temp_dir folder;
};

// The cover is decoded on the worker, not in the call, already scaled to the side shown with
// its proportions, and decoded again when the panel grows.
TEST_F(SongInfoCover, ALargeCoverIsDecodedAwayFromTheInterfaceAtTheSizeShown)
{
    const QString cover = save_picture(folder, "wide.png", QSize(2400, 1200), Qt::red);
    SongInfoView view;
    view.setSizeHint(150, 230);
    view.resize(150, 230);
    view.show();
    ArtworkWidget* artwork = view.artwork();
    view.setSongInfo(QStringLiteral("Wide"), {}, {}, cover);
    EXPECT_EQ(view.songButton()->text(), "Wide");
    EXPECT_FALSE(shows(artwork, Qt::red)) << "decoded while the interface waited";
    ASSERT_TRUE(wait_until([&] { return shows(artwork, Qt::red); }, 60000));
    const QSize small = artwork->pixmap().size();
    EXPECT_LE(small.width(), 300);
    EXPECT_NEAR(small.width(), 2 * small.height(), 2);
    EXPECT_EQ(artwork->grab().toImage().pixel(artwork->rect().center()), QColor(Qt::red).rgb());

    // The same file again keeps the picture; no fallback in between.
    view.setSongInfo(QStringLiteral("Wide"), {}, {}, cover);
    EXPECT_TRUE(shows(artwork, Qt::red));

    view.setSizeHint(600, 700);
    view.resize(600, 700);
    ASSERT_TRUE(wait_until([&] { return artwork->pixmap().width() > small.width() + 100; }, 60000))
        << artwork->pixmap().width();
    EXPECT_LE(artwork->pixmap().width(), 1200);
}

// Only the cover of the song now shown lands, whatever the order the decodes end in; a file
// that is no picture leaves the default picture.
TEST_F(SongInfoCover, AStaleOrUnreadableCoverNeverReplacesTheCurrentOne)
{
    const QString red = save_picture(folder, "red.png", QSize(1600, 1600), Qt::red);
    const QString blue = save_picture(folder, "blue.png", QSize(64, 64), Qt::blue);
    const QString broken = QString::fromStdString(folder.file("broken.jpg"));
    std::ofstream(broken.toStdString()) << "not a picture";
    SongInfoView view;
    view.resize(300, 400);
    view.show();
    ArtworkWidget* artwork = view.artwork();

    view.setSongInfo(QStringLiteral("Red"), {}, {}, red);
    view.setSongInfo(QStringLiteral("No cover"), {}, {}, QString());
    settle();
    EXPECT_FALSE(shows(artwork, Qt::red));
    EXPECT_FALSE(artwork->pixmap().isNull()); // the default picture

    view.setSongInfo(QStringLiteral("Red"), {}, {}, red);
    view.setSongInfo(QStringLiteral("Blue"), {}, {}, blue);
    ASSERT_TRUE(wait_until([&] { return shows(artwork, Qt::blue); }, 60000));
    settle();
    EXPECT_TRUE(shows(artwork, Qt::blue));

    view.setSongInfo(QStringLiteral("Broken"), {}, {}, broken);
    settle();
    EXPECT_FALSE(shows(artwork, Qt::blue));
    EXPECT_FALSE(artwork->pixmap().isNull());
}

// The page may go while its cover is decoded: the result is dropped with it.
TEST_F(SongInfoCover, ThePanelMayBeDeletedWhileItsCoverIsDecoded)
{
    const QString cover = save_picture(folder, "big.png", QSize(3000, 3000), Qt::red);
    QPointer<SongInfoView> view = new SongInfoView;
    view->resize(300, 400);
    view->show();
    view->setSongInfo(QStringLiteral("Gone"), {}, {}, cover);
    delete view.data();
    settle();
    EXPECT_TRUE(view.isNull());
}

// The panel goes (as the window does on the way out) while its cover is being read from a file
// that keeps the read waiting: the decode gives up at once, so the decoders the program waits for
// as it ends are free, with the file still held. A cover stating more pixels than any cover has
// is not decoded: the default picture stays, and a line says why.
TEST_F(SongInfoCover, AClosedPanelsCoverNoLongerHoldsTheDecodersAndAHugeOneIsNotDecoded)
{
    const std::string pipe = folder.file("cover.png");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Both ends held here: the decoder's open never waits for a writer, and it reads the head
    // of a picture at once, then waits for the rest.
    const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&buffer, "PNG"));
    }
    ASSERT_EQ(::write(fd, png.constData(), 40), 40);
    QPointer<SongInfoView> view = new SongInfoView;
    view->resize(300, 400);
    view->show();
    view->setSongInfo(QStringLiteral("Held"), {}, {}, QString::fromStdString(pipe));
    const bool reading = wait_until(
        [&] {
            int waiting = -1;
            return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
        },
        60000);
    delete view.data();
    const bool free = ArtworkWidget::decoders().waitForDone(60000);
    ::close(fd); // the end of the picture: a decode still reading it ends now
    EXPECT_TRUE(reading);
    EXPECT_TRUE(free) << "the decoders wait for the cover of a panel that is gone";
    settle();

    const QString huge = desktop_test::save_stated_picture(folder, "huge.png", QSize(60000, 60000), 10 << 20);
    SongInfoView shown;
    shown.resize(300, 400);
    shown.show();
    testing::internal::CaptureStdout();
    shown.setSongInfo(QStringLiteral("Huge"), {}, {}, huge);
    settle();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("ERROR: the cover " + huge.toStdString() + " is not read: it states 60000 x 60000 pixels"),
              std::string::npos)
        << said;
    EXPECT_FALSE(shown.artwork()->pixmap().isNull()); // the default picture
}

} // namespace
