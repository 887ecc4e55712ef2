// When the fuzzy name index is rebuilt: when the last running import ends, after edits that
// change names it holds (playlists made, renamed or deleted), and after the service's answers
// that write a song's names (a recognised song). Changes are gathered: a build starts once no
// change came for a moment, so a burst of edits costs one build; the answers of a run of
// recognitions come a second or more apart, so they are gathered until the run has ended (no
// recognition left to the fingerprinter) and one moment more for its last answer. While an
// import runs changes start no build, as the import's end rebuilds anyway. A build asked for
// while one runs follows it. It tells what searches the names (the search page) when names
// changed and when a new index is in place.
#pragma once

#include <QObject>

#include <functional>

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

    // True while changes are gathered and their build has not been asked for yet.
    bool isGathering() const;
    // True once the gathered answers of the service have waited a moment for a run of
    // recognitions to end, since the last answer came.
    bool isWaitingForRecognitions() const;
    // Whether the service still has songs to recognise (by default: the fingerprinter has
    // recognitions queued or under way); tests put their own in its place.
    void setRecognitionCheck(std::function<bool()> recognizing);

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
    // An answer of the service wrote a song's names.
    void onAnswerChangedNames();

private:
    void onQuiet();

    core2::fuzzy_indexer_thread& indexer_;
    QTimer* quiet_;
    std::function<bool()> recognizing_;
    bool editsWaiting_ = false;
    bool answersWaiting_ = false;
    bool heldForRecognitions_ = false;
};
