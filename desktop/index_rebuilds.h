// When the fuzzy name index is rebuilt: when the last running import ends, and after edits
// that change names it holds (playlists made, renamed or deleted). Edits are gathered: a
// build starts once no edit came for a moment, so a burst of edits costs one build; while an
// import runs they start none, as the import's end rebuilds anyway. A build asked for while one
// runs follows it. It tells what searches the names (the search page) when names changed and
// when a new index is in place.
#pragma once

#include <QObject>

class QTimer;

namespace core2 {
class fuzzy_indexer_thread;
}

class IndexRebuilds : public QObject
{
    Q_OBJECT

public:
    // How long the edits of a burst are gathered.
    static constexpr int quietMs = 500;

    // Listens to the library's name edits and to the indexer's builds until destroyed;
    // `indexer` must outlive it.
    explicit IndexRebuilds(core2::fuzzy_indexer_thread& indexer, QObject* parent = nullptr);
    ~IndexRebuilds() override;

    // True while edits are gathered and their build has not been asked for yet.
    bool isGathering() const;

signals:
    // An edit changed names in the library; the index does not know yet.
    void namesChanged();
    // A build has put a new index in place.
    void indexRebuilt();

public slots:
    // An import or a merge ended.
    void onImportFinished();
    // An edit changed names in the library.
    void onNamesChanged();

private:
    void onQuiet();

    core2::fuzzy_indexer_thread& indexer_;
    QTimer* quiet_;
};
