// The library, views and waits of the list model tests: one generated library per process
// (the real database and command queue), and list views shown offscreen (or under Xvfb for
// the screen run).
#pragma once

#include "core/db/dbo_manager.h"
#include "core/library/statement_cache.h"
#include "desktop/lists/item.h"
#include "desktop/lists/list_view.h"
#include "desktop/lists/song_items.h"
#include "desktop/look/styles.h"
#include "support/bridge_services_double.h"
#include "support/desktop/wait_until.h"
#include "support/library_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace list_models_test {

// 2000 songs, 30 artists, 80 albums, 30 playlists of 120 songs, 1200 recognised songs.
inline const libtest::library_ids& library()
{
    static const libtest::library_ids ids = [] {
        test_support::use_bridge_double();
        libtest::library_shape shape;
        shape.songs = 2000;
        shape.artists = 30;
        shape.albums = 80;
        shape.playlists = 30;
        shape.songs_per_playlist = 120;
        shape.recognized_songs = 1200;
        libtest::library_ids made = libtest::seed_library(*core2::dbo_manager::instance().dbo(0), shape);
        statement_cache::instance().reset(0);
        return made;
    }();
    return ids;
}

// The shared wait, with a longer bound for the large library.
inline bool wait_until(const std::function<bool()>& condition, int bound_ms = 60000)
{
    return desktop_test::wait_until(condition, bound_ms);
}

// Runs the event loop for a while.
inline void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QTest::qWait(10);
}

// Runs the event loop until the model has not been reset nor changed for half a second.
inline void quiet(QAbstractItemModel* model)
{
    int seen = -1, now = 0;
    auto connection = QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++now; });
    auto changes = QObject::connect(model, &QAbstractItemModel::dataChanged, [&] { ++now; });
    for (int round = 0; round < 120 && seen != now; ++round) {
        seen = now;
        spin(500);
    }
    QObject::disconnect(connection);
    QObject::disconnect(changes);
}

// The row the model builds for `row`, when it is a T; the caller owns it. A row of another
// kind is deleted here and null returned.
template <class T = Item> std::unique_ptr<T> item_at(QAbstractItemModel& model, int row)
{
    std::unique_ptr<QObject> built(model.data(model.index(row, 0), Qt::DisplayRole).value<QObject*>());
    T* typed = qobject_cast<T*>(built.get());
    if (typed != nullptr)
        built.release();
    return std::unique_ptr<T>(typed);
}

inline std::unique_ptr<SongItem> song_item(QAbstractItemModel* model, int row)
{
    return item_at<SongItem>(*model, row);
}

// A list page's view, `rows` rows of `rowHeight` visible, shown with the page's sheet.
inline std::unique_ptr<ListView> shown_view(int rowHeight, int rows = 10, int width = 480)
{
    auto view = std::make_unique<ListView>(width, rowHeight);
    view->setStyleSheet(look::list_page_sheet);
    view->resize(width, rowHeight * rows);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get(), 60000));
    return view;
}

} // namespace list_models_test
