// The records behind search hits, fetched from the library by id and kept by id for the
// search model, one fetcher per kind of record. The model asks only for the hits of the rows
// the view shows and lets go of the records it no longer shows, so a fetcher holds a few pages
// of records however many hits a search has. A fetcher also knows which ids the library no
// longer has: the index may still name a record deleted since it was built. The model asks
// for records again when the library changes; a fetcher runs one read at a time, so the read
// that ended last is the newest, and its records are the ones held.
#pragma once

#include "core/library/metadata.h"
#include "desktop/lists/main_thread_call.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

// What the four fetchers share and what their signals are.
class RecordsFetch : public QObject
{
    Q_OBJECT

public:
    explicit RecordsFetch(QObject* parent);

    bool isIdle() const { return idle_; }
    // Records held now.
    virtual std::size_t heldCount() const = 0;

signals:
    // New records have been taken in.
    void updateFinished();
    void dataReceived(int error);

protected slots:
    void onDataReceived(int error);

protected:
    // Takes the records of the finished request, which reported `status`, into the map.
    virtual void takeResults(int status) = 0;
    // Starts the ids that waited for the finished request, if any.
    virtual void startWaiting() = 0;

    bool idle_ = true;
};

template <class R> class RecordsFetchOf : public RecordsFetch
{
public:
    using ids = std::vector<std::int64_t>;
    using RecordsFetch::RecordsFetch;

    // Fetches the records of these ids, also those held already (the library may have changed
    // since they were read). While a request runs, the ids wait, added to those that wait
    // already, and are fetched together when it ends.
    void fetch(const ids& wanted)
    {
        for (std::int64_t id : wanted)
            wanted_.insert(key(id));
        if (!idle_) {
            waiting_.insert(waiting_.end(), wanted.begin(), wanted.end());
            return;
        }
        start(wanted);
    }

    // Lets go of the records of these ids; ids of them that wait are not fetched, and a
    // running request does not bring them back.
    void forget(const ids& unwanted)
    {
        for (std::int64_t id : unwanted) {
            wanted_.erase(key(id));
            records_.erase(key(id));
            missing_.erase(key(id));
        }
    }

    // Lets go of every record and waiting id. A running request read the library before this
    // call: what it brings is dropped, and ids asked for from now on are read afresh.
    void clear()
    {
        wanted_.clear();
        records_.clear();
        missing_.clear();
        waiting_.clear();
        if (!idle_)
            outdated_ = true;
    }

    // The hits are found anew: only the records of `kept` stay held, to be shown until they
    // are read again; a running request read the library before, and what it brings is
    // dropped; no id waits, and none counts as missing until it is read again.
    void restart(const ids& kept)
    {
        std::unordered_set<int> keep;
        for (std::int64_t id : kept)
            keep.insert(key(id));
        for (auto it = records_.begin(); it != records_.end();)
            it = keep.count(it->first) != 0 ? std::next(it) : records_.erase(it);
        wanted_ = std::move(keep);
        missing_.clear();
        waiting_.clear();
        if (!idle_)
            outdated_ = true;
    }

    // The record of the id (found), else an empty record.
    R get(int id, bool& found) const
    {
        auto it = records_.find(id);
        found = it != records_.end();
        return found ? it->second : R();
    }

    // Whether the library had no record of the id when it was last read for it.
    bool isMissing(int id) const { return missing_.count(id) != 0; }

    std::size_t heldCount() const override { return records_.size(); }

protected:
    using records_callback = std::function<void(int, std::vector<R>&)>;
    virtual void post(const ids& wanted, const records_callback& callback, std::vector<R>& results) = 0;

    void takeResults(int status) override
    {
        const bool outdated = outdated_;
        outdated_ = false;
        std::shared_ptr<ids> requested = std::move(requested_);
        std::shared_ptr<std::vector<R>> results = std::move(results_);
        if (outdated)
            return;
        // The newest read is what the library holds now; a record no longer wanted is not
        // kept.
        std::unordered_set<int> found;
        for (const R& record : *results) {
            const int id = key(record.id);
            found.insert(id);
            missing_.erase(id);
            if (wanted_.count(id) != 0)
                records_.insert_or_assign(id, record);
        }
        // Only a read that ran tells that a record is gone; a failed one tells nothing.
        if (status != 0)
            return;
        for (std::int64_t id : *requested)
            if (found.count(key(id)) == 0 && wanted_.count(key(id)) != 0) {
                missing_.insert(key(id));
                records_.erase(key(id));
            }
    }

    void startWaiting() override
    {
        // Each id once, held or not: what waits was asked for after the read that ended began.
        ids next;
        std::unordered_set<int> taken;
        for (std::int64_t id : waiting_)
            if (wanted_.count(key(id)) != 0 && taken.insert(key(id)).second)
                next.push_back(id);
        waiting_.clear();
        if (!next.empty())
            start(next);
    }

private:
    static int key(std::int64_t id) { return static_cast<int>(static_cast<std::uint32_t>(id)); }

    void start(const ids& wanted)
    {
        idle_ = false;
        // The command reads the ids and fills the results while it runs; both are shared with
        // it, so a fetcher deleted meanwhile leaves them to the command.
        requested_ = std::make_shared<ids>(wanted);
        results_ = std::make_shared<std::vector<R>>();
        post(*requested_,
             reportInInterfaceThread(this, &RecordsFetch::dataReceived, std::make_pair(requested_, results_)),
             *results_);
    }

    std::shared_ptr<ids> requested_;
    std::shared_ptr<std::vector<R>> results_;
    ids waiting_;
    // The ids whose records are asked for or held.
    std::unordered_set<int> wanted_;
    std::map<int, R> records_;
    // The ids the last read of them did not find.
    std::unordered_set<int> missing_;
    // The running request was made before the last clear().
    bool outdated_ = false;
};

class SongsFetch : public RecordsFetchOf<core2::song_metadata>
{
    Q_OBJECT
public:
    explicit SongsFetch(QObject* parent);

protected:
    void post(const ids& wanted, const records_callback& callback, std::vector<core2::song_metadata>& results) override;
};

class AlbumsFetch : public RecordsFetchOf<core2::album_metadata>
{
    Q_OBJECT
public:
    explicit AlbumsFetch(QObject* parent);

protected:
    void post(const ids& wanted, const records_callback& callback,
              std::vector<core2::album_metadata>& results) override;
};

class ArtistsFetch : public RecordsFetchOf<core2::artist_metadata>
{
    Q_OBJECT
public:
    explicit ArtistsFetch(QObject* parent);

protected:
    void post(const ids& wanted, const records_callback& callback,
              std::vector<core2::artist_metadata>& results) override;
};

class PlaylistsFetch : public RecordsFetchOf<core2::playlist_metadata>
{
    Q_OBJECT
public:
    explicit PlaylistsFetch(QObject* parent);

protected:
    void post(const ids& wanted, const records_callback& callback,
              std::vector<core2::playlist_metadata>& results) override;
};
