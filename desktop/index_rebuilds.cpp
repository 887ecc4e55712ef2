#include "desktop/index_rebuilds.h"

#include "core/import/import_manager.h"
#include "core/library/core.h"
#include "core/search_index/fuzzy_indexer.h"
#include "desktop/lists/main_thread_call.h"

#include <QPointer>
#include <QTimer>

IndexRebuilds::IndexRebuilds(core2::fuzzy_indexer_thread& indexer, QObject* parent)
    : QObject(parent), indexer_(indexer), quiet_(new QTimer(this))
{
    quiet_->setSingleShot(true);
    quiet_->setInterval(quietMs);
    connect(quiet_, &QTimer::timeout, this, &IndexRebuilds::onQuiet);
    // The edits report on the library's worker.
    core2::core::set_names_changed_listener([target = QPointer<IndexRebuilds>(this)] {
        callInInterfaceThread(target, [](IndexRebuilds& rebuilds) { rebuilds.onNamesChanged(); });
    });
    // The builds end on the indexer's thread.
    indexer_.set_built_listener([target = QPointer<IndexRebuilds>(this)] {
        callInInterfaceThread(target, [](IndexRebuilds& rebuilds) { emit rebuilds.indexRebuilt(); });
    });
}

IndexRebuilds::~IndexRebuilds()
{
    indexer_.set_built_listener({});
    core2::core::set_names_changed_listener({});
}

bool IndexRebuilds::isGathering() const
{
    return quiet_->isActive();
}

void IndexRebuilds::onImportFinished()
{
    if (core2::import_manager::instance().is_importing())
        return;
    indexer_.rebuild();
}

void IndexRebuilds::onNamesChanged()
{
    quiet_->start();
    emit namesChanged();
}

void IndexRebuilds::onQuiet()
{
    // The running import's end rebuilds with these edits in.
    if (core2::import_manager::instance().is_importing())
        return;
    indexer_.rebuild();
}
