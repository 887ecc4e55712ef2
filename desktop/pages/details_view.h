// The page of one identified song: its title, artist, album and cover, read from the table of
// recognised songs, or "Not recognized" when the identification found nothing. It reads the
// record again when the service has downloaded artworks of identified songs. Each read names
// the song it asked for: only the answer for the song shown now is shown, a read that a newer
// read of the library discarded is asked again, and another song's record is never shown
// while the shown one's is on its way.
#pragma once

#include "core/library/metadata.h"
#include "core/service/service_links.h"
#include "desktop/object_reach.h"

#include <QFrame>
#include <QMetaType>

#include <boost/signals2/connection.hpp>

#include <memory>
#include <vector>

class QLabel;
class QTimer;
class SongInfoView;

// The rows one query returned; each query has its own, handed over with its answer.
using RecognizedSongs = std::shared_ptr<const std::vector<core2::recognized_song_metadata>>;
Q_DECLARE_METATYPE(RecognizedSongs)

class DetailsView : public QFrame
{
    Q_OBJECT

public:
    explicit DetailsView(QWidget* parent = nullptr);
    ~DetailsView() override;

    // Shows the label for a negative id, otherwise queries the record of the shown id.
    void refresh();

    // The library's answer for the song `asked`; runs on the command worker (or, for a read
    // discarded by a newer one, on the thread that posted that one) and only emits.
    void onRecognizedSongData(int status, int asked, const RecognizedSongs& results);
    // The sink's report on artworks of identified songs; runs on the request thread and only
    // emits.
    void onIdentifyArtworks(int status, int tag, const core2::artwork_result_list& list);

    int shownId() const { return shown_id_; }
    SongInfoView* infoView() const { return info_; }
    QLabel* label() const { return label_; }

signals:
    void dataReceived(int status, int asked, RecognizedSongs results);
    void recognizedArtworkDownloaded(int status, int tag);

public slots:
    void showSong(int id);

protected slots:
    void onDataReceived(int status, int asked, RecognizedSongs results);
    void onArtworkDownloaded(int status, int tag);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    SongInfoView* info_;
    QLabel* label_;
    int shown_id_ = -1;
    // The song whose record the info view holds; -1 for none.
    int filled_id_ = -1;
    // Asks again for a read that another read discarded, after a pause: two readers that
    // discard each other's reads then do not take turns without end.
    QTimer* retry_;
    boost::signals2::connection artworks_;
    // The library's and the sink's threads reach this page only through this.
    object_reach<DetailsView> reach_{this};
};
