#include "desktop/index_rebuilds.h"

#include "core/import/import_manager.h"
#include "core/library/core.h"
#include "core/search_index/fuzzy_indexer.h"
#include "core/service/fingerprinter.h"
#include "desktop/lists/main_thread_call.h"

#include <QPointer>
#include <QTimer>

IndexRebuilds::IndexRebuilds(core2::fuzzy_indexer_thread& indexer, QObject* parent)
    : QObject(parent), indexer_(indexer), quiet_(new QTimer(this))
{
    quiet_->setSingleShot(true);
    quiet_->setInterval(quietMs);
    connect(quiet_, &QTimer::timeout, this, &IndexRebuilds::onQuiet);
    recognizing_ = [] { return core2::fingerprinter::instance().recognizing(); };
    // The edits and answers report on the library's worker.
    core2::core::set_names_changed_listener([target = QPointer<IndexRebuilds>(this)](
                                                core2::core::names_change change) {
        callInInterfaceThread(target, [change](IndexRebuilds& rebuilds) {
            if (change == core2::core::names_change::service_answer)
                rebuilds.onAnswerChangedNames();
            else
                rebuilds.onNamesChanged();
        });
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

bool IndexRebuilds::isWaitingForRecognitions() const
{
    return heldForRecognitions_;
}

void IndexRebuilds::setRecognitionCheck(std::function<bool()> recognizing)
{
    recognizing_ = std::move(recognizing);
}

void IndexRebuilds::onImportFinished()
{
    if (core2::import_manager::instance().is_importing())
        return;
    indexer_.rebuild();
}

void IndexRebuilds::onNamesChanged()
{
    editsWaiting_ = true;
    quiet_->start();
    emit namesChanged();
}

void IndexRebuilds::onAnswerChangedNames()
{
    answersWaiting_ = true;
    heldForRecognitions_ = false;
    quiet_->start();
    emit namesChanged();
}

void IndexRebuilds::onQuiet()
{
    // The running import's end rebuilds with these changes in.
    if (core2::import_manager::instance().is_importing()) {
        editsWaiting_ = answersWaiting_ = heldForRecognitions_ = false;
        return;
    }
    // Answers alone wait for the end of their run, checked a moment later again; an edit is
    // built at once, with the answers so far.
    if (answersWaiting_ && !editsWaiting_) {
        if (recognizing_ && recognizing_()) {
            heldForRecognitions_ = true;
            quiet_->start();
            return;
        }
        if (heldForRecognitions_) {
            // The run has just ended: its last answer is on its way.
            heldForRecognitions_ = false;
            quiet_->start();
            return;
        }
    }
    editsWaiting_ = answersWaiting_ = heldForRecognitions_ = false;
    indexer_.rebuild();
}
