// The records behind search hits, fetched from the library by id and kept by id for the
// search model, one fetcher per kind of record.
#pragma once

#include "core/library/metadata.h"
#include "desktop/lists/main_thread_call.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// What the four fetchers share and what their signals are.
class RecordsFetch : public QObject
{
    Q_OBJECT

public:
    explicit RecordsFetch(QObject* parent);

    bool isIdle() const { return idle_; }

signals:
    // New records have been taken in.
    void updateFinished();
    void dataReceived(int error);

protected slots:
    void onDataReceived(int error);

protected:
    // Takes the records of the finished request into the map.
    virtual void takeResults() = 0;
    // Starts the ids that waited for the finished request, if any.
    virtual void startWaiting() = 0;

    bool idle_ = true;
};

template <class R> class RecordsFetchOf : public RecordsFetch
{
public:
    using ids = std::vector<std::int64_t>;
    using RecordsFetch::RecordsFetch;

    // Fetches the records of these ids. While a request runs, the latest list waits and is
    // fetched when it ends.
    void fetch(const ids& wanted)
    {
        if (!idle_) {
            waiting_ = std::make_unique<ids>(wanted);
            return;
        }
        start(wanted);
    }

    // The record of the id (found), else an empty record.
    R get(int id, bool& found) const
    {
        auto it = records_.find(id);
        found = it != records_.end();
        return found ? it->second : R();
    }

protected:
    using records_callback = std::function<void(int, std::vector<R>&)>;
    virtual void post(const ids& wanted, const records_callback& callback, std::vector<R>& results) = 0;

    void takeResults() override
    {
        for (const R& record : *results_)
            records_.emplace(static_cast<int>(static_cast<std::uint32_t>(record.id)), record);
        results_.reset();
        requested_.reset();
    }

    void startWaiting() override
    {
        if (waiting_) {
            std::unique_ptr<ids> next = std::move(waiting_);
            start(*next);
        }
    }

private:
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
    std::unique_ptr<ids> waiting_;
    std::map<int, R> records_;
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
