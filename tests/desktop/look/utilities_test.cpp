// The e-mail validator, the antialiased font setting and the import of chosen folders.
#include "desktop/look/utilities.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/import/import_manager.h"
#include "support/library_fixture.h"
#include "support/service_doubles.h"
#include "support/tagged_audio.h"
#include "support/temp_dir.h"

#include <QFont>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Only the presence of an at sign counts, so "@" alone and "two@@signs" pass. Text without one is
// Intermediate and not Invalid, because a line edit refuses input that is Invalid and nobody could
// then type the letters before the sign.
TEST(EMailValidator, AcceptsAnyTextWithAnAtSign)
{
    EMailValidator validator;
    const struct
    {
        const char* text;
        QValidator::State state;
    } cases[] = {
        {"", QValidator::Intermediate},
        {"abc", QValidator::Intermediate},
        {"abc.example.org", QValidator::Intermediate},
        {"@", QValidator::Acceptable},
        {"a@b", QValidator::Acceptable},
        {"first.last@example.org", QValidator::Acceptable},
        {"two@@signs", QValidator::Acceptable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // validate() takes both arguments by non-const reference, so they have to be named
        // variables.
        QString text = QString::fromLatin1(c.text);
        int position = 0;
        EXPECT_EQ(validator.validate(text, position), c.state);
    }
}

TEST(Antialiasing, TheFontPrefersAntialiasing)
{
    QFont font(QStringLiteral("Arial"), 13);
    // Starts from the opposite setting, so the check below can only pass if the call changed it.
    font.setStyleStrategy(QFont::NoAntialias);
    set_antialiased(font);
    EXPECT_EQ(font.styleStrategy(), QFont::PreferAntialias);

    QLabel label;
    QFont own(QStringLiteral("Arial"), 13);
    own.setBold(true);
    label.setFont(own);
    set_antialiased_font(&label);
    EXPECT_EQ(label.font().styleStrategy(), QFont::PreferAntialias);
    EXPECT_TRUE(label.font().bold()); // the rest of the widget's font is kept
}

// Two chosen folders, one with a folder left out, are imported by the folder importer; the
// callbacks given are the ones called.
TEST(ImportFolders, ImportsTheChosenFoldersThroughTheFolderImporter)
{
    libtest::use_temporary_library();
    tavrolinde_test::temp_dir folder;
    auto& settings = core2::settings_store::instance();
    settings.set("supported_extensions", ".mp3.flac.ogg.ape.wv.mpc.wav.tta.aac.m4a");
    settings.set("artworks_path", folder.file("artworks"));
    tavrolinde_test::recording_services services;

    const std::string base = folder.file("base.mp3");
    tavrolinde_test::tagged_audio spec;
    spec.seconds = 1;
    ASSERT_TRUE(tavrolinde_test::make_tagged_audio(base, spec));
    const fs::path one = folder.path() / "one", two = folder.path() / "two";
    // A failed ASSERT inside the lambda leaves only the lambda: the failure is recorded, but the
    // test goes on.
    const auto song = [&](const fs::path& path, const char* title) {
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(tavrolinde_test::copy_mp3_with_tags(base, path.string(), title, "Chosen", "Chosen", 1));
    };
    song(one / "a.mp3", "Chosen a");
    song(two / "b.mp3", "Chosen b");
    song(two / "left out" / "c.mp3", "Chosen c");

    // The callbacks may run on another thread than the test, hence the atomic counters and the
    // mutex around the pair.
    std::atomic<int> updates{0}, finishes{0};
    std::mutex lock;
    std::pair<int, int> finished_with{-1, -1};
    // The callbacks hold references to locals of this test, so the import must be over before the
    // test returns.
    import_folders({one, two}, {two / "left out"}, [&](int) { ++updates; },
                   [&](int imported, int total) {
                       std::lock_guard<std::mutex> guard(lock);
                       finished_with = {imported, total};
                       // Raised after the pair is stored, so a waiter that sees the count above 0
                       // finds the result in place.
                       ++finishes;
                   });
    ASSERT_TRUE(QTest::qWaitFor([&] { return finishes.load() > 0; }, 60000));
    {
        std::lock_guard<std::mutex> guard(lock);
        // Three files exist, but the one under "left out" counts neither as imported nor in the
        // total.
        EXPECT_EQ(finished_with, std::make_pair(2, 2));
    }
    EXPECT_GE(updates.load(), 1);
    // Starts at -1 so that a query that yields nothing cannot pass for a result. The pattern also
    // matches "Chosen c", which would make the count 3.
    std::int64_t count = -1;
    core2::dbo_manager::instance().dbo(0)->query_int64(
        "SELECT count(*) FROM songs WHERE song_title LIKE 'Chosen %'", count);
    EXPECT_EQ(count, 2);
    // Polls for up to 60 seconds (6000 times 10 ms). Only then is the finish count read again, to
    // catch a second call.
    for (int i = 0; i < 6000 && core2::import_manager::instance().is_importing(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(core2::import_manager::instance().is_importing());
    EXPECT_EQ(finishes.load(), 1);
}

} // namespace
