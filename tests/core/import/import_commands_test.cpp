#include "core/import/directory_importer.h"
#include "core/service/upload_messages.h"
#include "import_test_support.h"
#include "support/service_doubles.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace importtest;
using tavrolinde_test::tagged_audio;

namespace {

std::string song_file(const std::string& name, const std::string& title, const std::string& artist = "Cmd Artist")
{
    std::string path = music(name);
    if (!std::filesystem::exists(path)) {
        tagged_audio t;
        t.seconds = 1;
        t.metadata = {{"title", title}, {"artist", artist}, {"album", "Cmd Album"}};
        EXPECT_TRUE(tavrolinde_test::make_tagged_audio(path, t));
    }
    return path;
}

// The rows of the files as the tag reader fills them for a batch.
std::vector<core2::song_row> read_rows(const std::vector<std::string>& files)
{
    std::vector<core2::song_row> rows(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        rows[i].song_filename = files[i];
    core2::taglib_fill_song_tags(0).fill_all(rows);
    return rows;
}

// Runs the check for a file on this thread: (result, new rows, changed rows).
struct check_result
{
    int result = -1;
    std::vector<core2::song_row> fresh, changed;
};
check_result check(const std::string& file, std::int64_t mtime)
{
    check_result r;
    core2::is_mod_time_different_command command([&r](int result) { r.result = result; }, file, mtime, &r.fresh,
                                                 &r.changed, 0);
    command.execute();
    return r;
}

std::vector<std::string> local_ids(const core2::upload_songs_request& request)
{
    std::vector<std::string> ids;
    for (const auto& song : request.songs)
        ids.push_back(song.localId);
    return ids;
}

TEST(ImportCommands, CheckSortsFilesIntoNewAndChanged)
{
    std::string file = song_file("check.mp3", "Checked");
    ASSERT_EQ(import_files({file}), 0);
    stored_song s = stored(file);
    ASSERT_TRUE(s.found);
    const std::int64_t written = count_of("SELECT song_last_modify_date FROM songs WHERE song_id = " +
                                          std::to_string(s.id));

    check_result same = check(file, written);
    EXPECT_EQ(same.result, 0);
    EXPECT_TRUE(same.fresh.empty() && same.changed.empty());

    check_result newer = check(file, written + 1);
    EXPECT_EQ(newer.result, 2);
    ASSERT_EQ(newer.changed.size(), 1u);
    EXPECT_EQ(newer.changed[0].song_id, s.id);
    EXPECT_EQ(newer.changed[0].song_title, "Checked");
    ASSERT_NE(newer.changed[0].artist(), nullptr);
    EXPECT_EQ(newer.changed[0].artist()->artist_name, "Cmd Artist");

    // Names match exactly: another case is another file.
    std::string other = file.substr(0, file.size() - 4) + ".MP3";
    check_result unknown = check(other, written);
    EXPECT_EQ(unknown.result, 1);
    ASSERT_EQ(unknown.fresh.size(), 1u);
    EXPECT_EQ(unknown.fresh[0].song_filename, other);
    EXPECT_EQ(unknown.fresh[0].song_id, 0);
    EXPECT_TRUE(unknown.fresh[0].song_title.empty());
}

// Only rows really written are offered, updated rows first; signed out nothing is sent, and
// songs without a title go to recognition either way.
TEST(ImportCommands, WrittenRowsGoToUploadOrRecognition)
{
    tavrolinde_test::recording_services services;
    orm::dbo& db = library();
    std::string old1 = song_file("up-old1.mp3", "Old one"), old2 = song_file("up-old2.mp3", "Old two");
    ASSERT_EQ(import_files({old1, old2}), 0);
    // The rows no longer hold what their files say, so reading them again writes them.
    ASSERT_TRUE(db.exec("UPDATE songs SET song_genre = 'Edited' WHERE song_title LIKE 'Old %'"));
    services.clear();
    services.logged_in = true;

    std::vector<core2::song_row> changed = {check(old1, INT64_MAX).changed.at(0), check(old2, INT64_MAX).changed.at(0)};
    std::string new1 = song_file("up-new1.mp3", "New one"), blank = song_file("up-blank.mp3", "   "),
                new2 = song_file("up-new2.mp3", "New two");
    ASSERT_EQ(import_files({new1, blank, new2, new1}, changed), 0);

    auto requests = services.pushed_of<core2::upload_songs_request>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->userId, "user-7");
    EXPECT_EQ(requests[0]->tag, 0);
    std::vector<std::string> expected = {std::to_string(stored(old1).id), std::to_string(stored(old2).id),
                                         std::to_string(stored(new1).id), std::to_string(stored(new2).id)};
    ASSERT_EQ(local_ids(*requests[0]), expected);
    EXPECT_EQ(requests[0]->songs[2].title, "New one");
    EXPECT_EQ(requests[0]->songs[2].artist, "Cmd Artist");
    EXPECT_EQ(requests[0]->songs[2].album, "Cmd Album");
    auto recognized = services.recognized();
    ASSERT_EQ(recognized.size(), 1u);
    EXPECT_EQ(recognized[0].first, stored(blank).id);
    EXPECT_EQ(recognized[0].second, blank);

    services.clear();
    services.logged_in = false;
    ASSERT_EQ(import_files({song_file("up-out.mp3", "Signed out")}), 0);
    EXPECT_TRUE(services.pushed().empty());
    EXPECT_TRUE(services.recognized().empty());
}

TEST(ImportCommands, UploadRecordOfARowWithoutAlbum)
{
    tavrolinde_test::recording_services services;
    services.logged_in = true;
    orm::dbo& db = library();
    core2::artist_row artist;
    artist.artist_name = "Record Artist";
    ASSERT_TRUE(db.insert(artist));
    core2::song_row row;
    row.song_filename = music("not-read.mp3");
    row.song_title = "Long";
    row.song_duration = (std::int64_t(1) << 32) + 5;
    row.song_track = 4;
    row.song_genre = "Jazz";
    row.song_composer = "Composer";
    row.song_copyright = "(c)";
    row.set_artist(db, artist, true);
    int status = -100;
    core2::insert_songs_command command({row}, [&status](int s) { status = s; }, 0);
    command.execute();
    EXPECT_EQ(status, 0);
    auto requests = services.pushed_of<core2::upload_songs_request>();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0]->songs.size(), 1u);
    const auto& song = requests[0]->songs[0];
    EXPECT_EQ(song.duration, 5);
    EXPECT_EQ(song.album, "");
    EXPECT_EQ(song.trackCount, 0);
    EXPECT_EQ(song.discCount, 0);
    EXPECT_EQ(song.artist, "Record Artist");
    EXPECT_EQ(song.composer, "Composer");
    EXPECT_EQ(song.copyright, "(c)");
    EXPECT_EQ(song.genre, "Jazz");
    EXPECT_EQ(song.track, 4);
}

TEST(ImportCommands, AFileIsInsertedOnce)
{
    std::string file = song_file("twice.mp3", "Twice");
    ASSERT_EQ(import_files({file, file}), 0);
    ASSERT_EQ(import_files({file}), 0);
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_title = 'Twice'"), 1);
}

// A refused insert stops its group: the rows before it stay, `done` reports the failure and
// only the written rows are offered for upload.
TEST(ImportCommands, FailedWritesAreReportedAndNotUploaded)
{
    tavrolinde_test::recording_services services;
    services.logged_in = true;
    orm::dbo& db = library();
    std::string a = song_file("fail-a.mp3", "Fail A"), refused = song_file("fail-refused.mp3", "Fail refused"),
                c = song_file("fail-c.mp3", "Fail C");
    ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse_song BEFORE INSERT ON songs WHEN new.song_title = "
                        "'Fail refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_EQ(import_files({a, refused, c}), -1);
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse_song"));
    EXPECT_TRUE(stored(a).found);
    EXPECT_FALSE(stored(refused).found);
    EXPECT_FALSE(stored(c).found);
    auto requests = services.pushed_of<core2::upload_songs_request>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(local_ids(*requests[0]), std::vector<std::string>{std::to_string(stored(a).id)});

    // A new artist is added by the batch, in the song's transaction: when that fails, the
    // song is not written either.
    std::string lonely = song_file("fail-artist.mp3", "Fail artist", "Refused artist");
    ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse_artist BEFORE INSERT ON artists WHEN new.artist_name = "
                        "'Refused artist' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_EQ(import_files({lonely}), -1);
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse_artist"));
    EXPECT_FALSE(stored(lonely).found);
    EXPECT_EQ(import_files({lonely}), 0);
    EXPECT_EQ(stored(lonely).artist, "Refused artist");

    // Updates: the third fails, the first two stay written, the new rows are still inserted.
    std::vector<std::string> olds = {song_file("upd1.mp3", "Upd 1"), song_file("upd2.mp3", "Upd 2"),
                                     song_file("upd3.mp3", "Upd 3"), song_file("upd4.mp3", "Upd 4")};
    ASSERT_EQ(import_files(olds), 0);
    std::vector<core2::song_row> changed;
    for (const auto& file : olds)
        changed.push_back(check(file, INT64_MAX).changed.at(0));
    ASSERT_TRUE(db.exec("UPDATE songs SET song_genre = 'before' WHERE song_title LIKE 'Upd %'"));
    ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON songs WHEN old.song_title = "
                        "'Upd 3' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    std::string fresh = song_file("upd-new.mp3", "Upd new");
    EXPECT_EQ(import_files({fresh}, changed), -1);
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse_update"));
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_title IN ('Upd 1', 'Upd 2') AND song_genre IS NULL"), 2);
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_title IN ('Upd 3', 'Upd 4') AND song_genre = 'before'"), 2);
    EXPECT_TRUE(stored(fresh).found);
}

// The upload answer and an artwork assignment run between a changed file's check and its
// batch: the batch writes what it read from the file and keeps what was written meanwhile.
TEST(ImportCommands, AChangedFileKeepsWhatWasWrittenSinceItsCheck)
{
    orm::dbo& db = library();
    std::string file = song_file("kept-ids.mp3", "Kept before");
    ASSERT_EQ(import_files({file}), 0);
    const std::string id = std::to_string(stored(file).id);

    core2::import_job job(10, 0);
    core2::is_mod_time_different_command(nullptr, file, INT64_MAX, &job.new_songs, &job.changed_songs, 0).execute();
    ASSERT_EQ(job.changed_songs.size(), 1u);
    ASSERT_TRUE(db.exec("INSERT INTO artworks (artwork_filename) VALUES ('assigned-meanwhile.jpg')"));
    ASSERT_TRUE(db.exec("UPDATE songs SET song_server_id = 'srv-9', song_upload_id = 'up-9', song_artwork_id = "
                        "(SELECT artwork_id FROM artworks WHERE artwork_filename = 'assigned-meanwhile.jpg') "
                        "WHERE song_id = " + id));
    ASSERT_TRUE(tavrolinde_test::copy_mp3_with_tags(file, file + ".new", "Kept after", "Cmd Artist", "Cmd Album", 2));
    std::filesystem::rename(file + ".new", file);

    int status = -100;
    job.queue_batch([&status](int s) { status = s; });
    drain_queue();
    EXPECT_EQ(status, 0);
    stored_song after = stored(file);
    EXPECT_EQ(after.title, "Kept after");
    EXPECT_EQ(after.track, 2);
    EXPECT_EQ(after.artwork, "assigned-meanwhile.jpg");
    EXPECT_EQ(count_of("SELECT count(*) FROM songs WHERE song_id = " + id +
                       " AND song_server_id = 'srv-9' AND song_upload_id = 'up-9'"),
              1);
}

// A file read again whose row differs from it in any one field the batch writes gets that field
// written back, not its new time alone: with the new time in its row, the file would never be
// read again, and the row would keep what it held for good.
TEST(ImportCommands, ARowThatDiffersInAnyOneFieldIsWrittenWhole)
{
    orm::dbo& db = library();
    const std::string picture = music("fields-cover.jpg");
    ASSERT_TRUE(tavrolinde_test::make_cover_image(picture));
    const std::string file = music("fields.mp3");
    tagged_audio spec;
    spec.seconds = 1;
    spec.metadata = {{"title", "Every field"}, {"artist", "Field Artist"},       {"album", "Field Album"},
                     {"genre", "Field Genre"}, {"copyright", "Field Copyright"}, {"track", "7"},
                     {"date", "1987"}};
    spec.cover = picture;
    ASSERT_TRUE(tavrolinde_test::make_tagged_audio(file, spec));
    ASSERT_EQ(import_files({file}), 0);
    const std::string id = std::to_string(stored(file).id);
    ASSERT_TRUE(db.exec("INSERT INTO artists (artist_name) VALUES ('Another artist')"));
    ASSERT_TRUE(db.exec("INSERT INTO albums (album_name) VALUES ('Another album')"));
    ASSERT_TRUE(db.exec("INSERT INTO artworks (artwork_filename) VALUES ('another.jpg')"));
    const auto field = [&](const std::string& column) {
        std::string value;
        db.query_string("SELECT quote(" + column + ") FROM songs WHERE song_id = " + id, value);
        return value;
    };
    struct
    {
        const char* column;
        // What the row holds instead of the file's value.
        const char* other;
    } cases[] = {
        {"song_duration", "song_duration + 1000"},
        {"song_content_hash", "song_content_hash + 1"},
        {"song_title", "'Another title'"},
        {"song_genre", "'Another genre'"},
        {"song_copyright", "'Another copyright'"},
        {"song_track", "song_track + 1"},
        {"song_year", "song_year + 1"},
        {"song_artist_id", "(SELECT artist_id FROM artists WHERE artist_name = 'Another artist')"},
        {"song_album_id", "(SELECT album_id FROM albums WHERE album_name = 'Another album')"},
        {"song_artwork_id", "(SELECT artwork_id FROM artworks WHERE artwork_filename = 'another.jpg')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        const std::string from_the_file = field(c.column);
        ASSERT_NE(from_the_file, "NULL");
        ASSERT_TRUE(db.exec(std::string("UPDATE songs SET ") + c.column + " = " + c.other +
                            ", song_last_modify_date = 1 WHERE song_id = " + id));
        ASSERT_NE(field(c.column), from_the_file);
        std::vector<core2::song_row> changed = check(file, INT64_MAX).changed;
        ASSERT_EQ(changed.size(), 1u);
        ASSERT_EQ(import_files({}, changed), 0);
        EXPECT_EQ(field(c.column), from_the_file);
        EXPECT_NE(field("song_last_modify_date"), "1");
    }
}

// An import's command that throws on the library's worker answers once: as failed when it threw
// before its answer (handing a song to recognition), not again when the importer's callback threw
// at the answer. Unanswered, the importer would wait for it; answered twice, it would count one
// batch or file twice.
TEST(ImportCommands, ACommandThatThrowsAnswersOnce)
{
    library();
    struct
    {
        const char* name;
        std::function<core2::sequential_command*(const std::string& file, core2::import_callback)> make;
        // Whether the command hands a song to recognition before its answer.
        bool recognizes;
    } cases[] = {
        {"a batch of new songs",
         [](const std::string& file, core2::import_callback done) {
             return new core2::insert_songs_command(read_rows({file}), std::move(done), 0);
         },
         true},
        {"a batch of changed and new songs",
         [](const std::string& file, core2::import_callback done) {
             return new core2::update_and_insert_songs_command({}, read_rows({file}), std::move(done), 0);
         },
         true},
        {"a file's check",
         [](const std::string& file, core2::import_callback done) {
             auto fresh = std::make_shared<std::vector<core2::song_row>>();
             auto changed = std::make_shared<std::vector<core2::song_row>>();
             // The lists live as long as the callback that the command keeps.
             return new core2::is_mod_time_different_command(
                 [done = std::move(done), fresh, changed](int result) { done(result); }, file, 1, fresh.get(),
                 changed.get(), 0);
         },
         false},
    };
    int file_number = 0;
    for (const auto& c : cases) {
        for (const bool at_the_answer : {false, true}) {
            if (!c.recognizes && !at_the_answer)
                continue;
            SCOPED_TRACE(std::string(c.name) +
                         (at_the_answer ? ", the callback throws" : ", recognition throws"));
            tavrolinde_test::recording_services services;
            std::atomic<int> thrown{0};
            if (!at_the_answer)
                core2::import_upload_targets::replace({[] { return false; },
                                                       {},
                                                       [&thrown](core2::song_row&, int) {
                                                           ++thrown;
                                                           throw std::runtime_error("no fingerprinter");
                                                       }});
            std::mutex mutex;
            std::vector<int> answers;
            // Without a title, the file's song goes to recognition once it is written.
            const std::string file = song_file("thrown-" + std::to_string(++file_number) + ".mp3", "   ");
            core2::async_queue::instance().push(c.make(file, [&, at_the_answer](int status) {
                {
                    std::lock_guard lock(mutex);
                    answers.push_back(status);
                }
                if (at_the_answer)
                    throw std::runtime_error("the importer failed");
            }));
            drain_queue();
            std::lock_guard lock(mutex);
            ASSERT_EQ(answers.size(), 1u);
            if (!at_the_answer) {
                EXPECT_EQ(thrown, 1);
                EXPECT_EQ(answers[0], -1);
            } else
                EXPECT_GE(answers[0], 0);
        }
    }
}

} // namespace
