// The cover loader on its own: the bounded waiting list, the gathering timer, the loader's
// wake-ups and its start and stop.
#include "desktop/bridge/artwork_cache.h"
#include "support/desktop/wait_until.h"
#include "desktop/bridge/callback_object.h"
#include "desktop/bridge/cover_reader.h"
#include "desktop/bridge/expiring_timer.h"
#include "desktop/bridge/waiting_list.h"
#include "support/temp_dir.h"
#include "support/desktop/picture_file.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QSignalSpy>
#include <QTest>
#include <QTimerEvent>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(WaitingList, AFullListDropsItsOldestEntry)
{
    WaitingList<QString> list(1000);
    for (int i = 0; i < 1000; ++i)
        list.push(QString::number(i));
    const std::list<QString> entries = list.entries();
    ASSERT_EQ(entries.size(), 999u);
    EXPECT_EQ(entries.front(), "1");
    EXPECT_EQ(entries.back(), "999");

    WaitingList<QString> empty(3);
    QString out = "untouched";
    EXPECT_FALSE(empty.pop(out));
    EXPECT_EQ(out, "untouched");
    empty.push("a");
    empty.push("a"); // duplicates are kept
    ASSERT_TRUE(empty.pop(out));
    EXPECT_EQ(out, "a");
    EXPECT_EQ(empty.size(), 1);
}

TEST(ExpiringTimer, FiresOnceAfterItsLastResetAndIgnoresOtherTimers)
{
    ExpiringTimer timer(50);
    QSignalSpy expired(&timer, &ExpiringTimer::expired);
    timer.reset();
    timer.reset();
    QTimerEvent other(timer.startTimer(100000));
    QCoreApplication::sendEvent(&timer, &other);
    EXPECT_EQ(expired.count(), 0);
    EXPECT_TRUE(timer.isActive());
    desktop_test::wait_until([&] { return expired.count() == 1; }, 60000);
    ASSERT_EQ(expired.count(), 1);
    QTest::qWait(200);
    EXPECT_EQ(expired.count(), 1);
    EXPECT_FALSE(timer.isActive());
}

TEST(CallbackObject, RelaysAnEngineThreadsCallback)
{
    CallbackObject relay;
    QSignalSpy finished(&relay, &CallbackObject::finished);
    QSignalSpy updated(&relay, &CallbackObject::updated);
    EXPECT_FALSE(relay.isFinished());
    std::thread([&] {
        relay.onUpdated(3);
        relay.onFinished(0);
    }).join();
    EXPECT_TRUE(relay.isFinished());
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(updated.count(), 1);
}

class Loader : public testing::Test
{
protected:
    QString picture(const QString& name, QSize size)
    {
        return desktop_test::save_picture(folder, name, size, Qt::red);
    }

    tavrolinde_test::temp_dir folder;
};

TEST_F(Loader, RequestsThatKeepComingWakeTheLoaderOnceAfterTheLast)
{
    const QString path = picture("cover.png", QSize(200, 100));
    ArtworkCache cache(50, 50);
    // Requests gather for half a second. Here the wait is stretched so that a busy machine,
    // which can lengthen the 100 ms gaps below, never lets it run out between two requests.
    EXPECT_EQ(cache.timer().interval(), 500);
    cache.timer().setInterval(5000);
    QStringList events;
    QObject::connect(&cache.timer(), &ExpiringTimer::expired, [&] { events << "expired"; });
    // The loader emits from its own thread: the test records in the interface thread, in the
    // order the events reach it there.
    QObject::connect(&cache, &ArtworkCache::convertImage, &cache, [&](const QString&, const QImage& image) {
        events << "image";
        EXPECT_EQ(image.size(), QSize(50, 25));
    });
    QObject::connect(&cache, &ArtworkCache::updateView, &cache, [&] { events << "updateView"; });
    cache.start();
    QTest::qWait(200); // the loader has gone to sleep

    cache.request(QString()); // nothing: no entry, no timer
    EXPECT_EQ(cache.pending().size(), 0);
    EXPECT_FALSE(cache.timer().isActive());
    for (int i = 0; i < 10; ++i) {
        cache.request(path);
        events << "request";
        QTest::qWait(100);
    }
    desktop_test::wait_until([&] { return events.count("updateView") == 1; }, 60000);
    ASSERT_EQ(events.count("updateView"), 1);
    // The same path asked ten times is loaded ten times, all after one wake-up.
    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected << "request";
    expected << "expired";
    for (int i = 0; i < 10; ++i)
        expected << "image";
    expected << "updateView";
    EXPECT_EQ(events, expected);
    cache.stop();
    EXPECT_TRUE(cache.wait(60000));
}

TEST_F(Loader, PicturesAreScaledIntoTheTargetKeepingTheirShape)
{
    const QString small = picture("small.png", QSize(10, 10));
    // Signals are recorded in this thread (queued to `here`), never from the loader's own.
    QObject here;
    QList<std::pair<QString, QImage>> images;
    ArtworkCache cache(50, 50);
    QObject::connect(&cache, &ArtworkCache::convertImage, &here,
                     [&](const QString& name, const QImage& image) { images.append({name, image}); });
    cache.start();
    cache.request(small);
    desktop_test::wait_until([&] { return images.size() == 1; }, 60000);
    ASSERT_EQ(images.size(), 1);
    EXPECT_EQ(images.at(0).first, small);
    EXPECT_EQ(images.at(0).second.size(), QSize(50, 50));
}

TEST_F(Loader, AnUnreadableCoverIsNotAskedForAgainUntilItsFileChanges)
{
    const QString broken = QString::fromStdString(folder.file("broken.png"));
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
    }
    QObject here; // records the loader's signals in this thread
    int updates = 0, images = 0;
    ArtworkCache cache(50, 50);
    QObject::connect(&cache, &ArtworkCache::updateView, &here, [&] { ++updates; });
    QObject::connect(&cache, &ArtworkCache::convertImage, &here, [&] { ++images; });
    cache.start();
    cache.request(broken);
    ASSERT_TRUE(desktop_test::wait_until([&] { return cache.hasFailed(broken); }, 60000));
    cache.request(broken);
    EXPECT_EQ(cache.pending().size(), 0);
    // Nothing was converted: the views are not told to repaint.
    QTest::qWait(300);
    EXPECT_EQ(updates, 0);

    // Once a real picture is written there, it is loaded.
    QTest::qWait(1100); // a new modification time
    QImage(20, 20, QImage::Format_RGB32).save(broken, "PNG");
    cache.request(broken);
    desktop_test::wait_until([&] { return images == 1; }, 60000);
    ASSERT_EQ(images, 1);
    desktop_test::wait_until([&] { return updates == 1; }, 60000);
    ASSERT_EQ(updates, 1);
}

// A cover is decoded at the size it is shown: one whose whole picture is more than the image
// reader may allocate still gives its thumbnail, kept in shape.
TEST_F(Loader, ALargeCoverIsDecodedAtTheSizeShown)
{
    QImage whole(1600, 800, QImage::Format_RGB32); // 5 MB as a whole picture
    whole.fill(Qt::blue);
    const QString path = QString::fromStdString(folder.file("large.jpg"));
    ASSERT_TRUE(whole.save(path, "JPEG"));
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(2);
    struct restore
    {
        int megabytes;
        ~restore() { QImageReader::setAllocationLimit(megabytes); }
    } restored{limit};

    QObject here;
    QList<QImage> images;
    ArtworkCache cache(50, 50);
    QObject::connect(&cache, &ArtworkCache::convertImage, &here,
                     [&](const QString&, const QImage& image) { images.append(image); });
    cache.start();
    cache.request(path);
    cache.onTimerExpired();
    ASSERT_TRUE(desktop_test::wait_until([&] { return !images.isEmpty() || cache.hasFailed(path); }, 60000));
    ASSERT_EQ(images.size(), 1) << "the cover was not read";
    EXPECT_EQ(images.at(0).size(), QSize(50, 25));
    EXPECT_GT(images.at(0).pixelColor(25, 12).blue(), 200);
}

// A cover is decoded only when the size it states is one a cover may have: a picture stating
// 60,000 x 60,000 pixels (a 10 MB PNG may), or more pixels than 8192 x 8192, is refused from its
// header alone, with a line that says so; one of 2000 x 2000 is read. Through the loader, a
// refused cover is an unreadable one.
TEST_F(Loader, ACoverStatingASizePastAnyCoversIsRefusedBeforeItIsDecoded)
{
    const struct
    {
        QSize stated;
        bool refused;
    } cases[] = {{{60000, 60000}, true}, {{8193, 8192}, true}, {{2000, 2000}, false}};
    for (const auto& c : cases) {
        const QString name = QStringLiteral("%1x%2.png").arg(c.stated.width()).arg(c.stated.height());
        const QString path = desktop_test::save_stated_picture(folder, name, c.stated, 10 << 20);
        int reads = 0;
        testing::internal::CaptureStdout();
        const cover_reader::Cover cover = cover_reader::read(path, QSize(50, 50), [&reads] {
            ++reads;
            return true;
        });
        const std::string said = testing::internal::GetCapturedStdout();
        const std::string line = "ERROR: the cover " + path.toStdString() + " is not read: it states " +
                                 std::to_string(c.stated.width()) + " x " + std::to_string(c.stated.height()) +
                                 " pixels";
        EXPECT_EQ(said.find(line) != std::string::npos, c.refused) << name.toStdString() << ": " << said;
        if (c.refused) {
            EXPECT_TRUE(cover.image.isNull()) << name.toStdString();
            EXPECT_LT(reads, 10) << name.toStdString() << ": read past its header";
        } else {
            EXPECT_GT(reads, 100) << name.toStdString() << ": not decoded";
        }
    }

    const QString huge = QString::fromStdString(folder.file("60000x60000.png"));
    QObject here;
    int images = 0;
    ArtworkCache cache(50, 50);
    QObject::connect(&cache, &ArtworkCache::convertImage, &here, [&] { ++images; });
    testing::internal::CaptureStdout();
    cache.start();
    cache.request(huge);
    cache.onTimerExpired();
    const bool failed = desktop_test::wait_until([&] { return cache.hasFailed(huge); }, 60000);
    cache.stop();
    EXPECT_TRUE(cache.wait(60000));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed);
    QCoreApplication::processEvents();
    EXPECT_EQ(images, 0);
    EXPECT_NE(said.find("is not read: it states 60000 x 60000 pixels"), std::string::npos) << said;
}

// A stop does not wait for a cover being read, and nothing comes of that cover. Here the
// cover comes through a pipe that holds its first part only: the rest never comes before the
// stop has returned.
TEST_F(Loader, AStopDoesNotWaitForACoverBeingRead)
{
    QImage noise(300, 300, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, qRgb((x * 7 + y * 13) & 255, (x * y) & 255, (x ^ y) & 255));
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(noise.save(&buffer, "JPEG", 95));
    }
    ASSERT_GT(jpeg.size(), 16384);
    const std::string pipe = folder.file("cover.jpg");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Both ends held here: the loader's open never waits for a writer, and it reads the first
    // part at once.
    const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, jpeg.constData(), 8192), 8192);

    QObject here;
    int images = 0;
    ArtworkCache cache(50, 50);
    QObject::connect(&cache, &ArtworkCache::convertImage, &here, [&] { ++images; });
    cache.start();
    const QString path = QString::fromStdString(pipe);
    cache.request(path);
    cache.onTimerExpired();
    // The loader has taken all the pipe held: it is reading the picture and waits for more.
    const bool readIt = desktop_test::wait_until(
        [&] {
            int waiting = -1;
            return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
        },
        60000);
    cache.stop();
    const bool stopped = cache.wait(60000);
    ::close(fd); // the end of the picture: a loader still reading it goes on now
    ASSERT_TRUE(readIt);
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(cache.wait(60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(images, 0);
    EXPECT_FALSE(cache.hasFailed(path));
}

TEST(LoaderThread, StartsAndStopsAtOnceEveryTime)
{
    // A stop that falls between the loader's checks and its wait must still end the loop;
    // and a loader deleted right after its stop waits for its thread (deleting a running
    // thread aborts the process).
    for (int i = 0; i < 500; ++i) {
        auto cache = std::make_unique<ArtworkCache>(50, 50);
        cache->start();
        if (i % 2 == 1)
            QThread::usleep(50);
        cache->stop();
        if (i % 4 < 2)
            ASSERT_TRUE(cache->wait(60000)) << "cycle " << i;
        cache.reset();
    }
}

} // namespace
