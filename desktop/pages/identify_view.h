// The identify page: a round button that records 15 seconds from the microphone and hands the
// clip to the fingerprinter, with an animated double arc around it while it records and
// while the answer is awaited, and a "History" strip above it that opens the earlier
// identifications. The answer opens the details page on the identify row of the breadcrumb.
#pragma once

#include "desktop/look/button.h"
#include "desktop/object_reach.h"

#include <QFrame>
#include <QPixmap>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

class PictureWidget;
class TextWidget;

// The picture of the current phase, scaled into the whole widget, and two arcs from twelve
// o'clock whose length runs up to a full circle and back while the animation runs.
class CircleWidget : public QFrame
{
    Q_OBJECT

public:
    // One animation step: 80 sixteenths of a degree every 50 ms, up to a full circle.
    static constexpr int stepInterval = 50;
    static constexpr int spanStep = 80;
    static constexpr int fullSpan = 5760;

    explicit CircleWidget(QWidget* parent = nullptr);
    void setPixmap(const QPixmap& pixmap);

    int span() const { return span_; }
    bool isShrinking() const { return shrinking_; }
    bool isAnimating() const { return timer_ != 0; }
    // The animation timer, 0 when none.
    int animationTimer() const { return timer_; }
    // Sets the arc as an animation step would have left it (pictures of a given moment).
    void setSpan(int span, bool shrinking);

public slots:
    void startAnimatedCircle();
    void stopAnimatedCircle();

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap pixmap_;
    bool shrinking_ = false;
    int span_ = 0;
    int timer_ = 0;
};

// The round button: idle, recording (for the recording time, then) identifying.
class CenterWidget : public QFrame
{
    Q_OBJECT

public:
    enum Phase { Idle = 0, Recording = 1, Identifying = 2 };
    static constexpr int defaultRecordingTime = 15000;

    explicit CenterWidget(QWidget* parent = nullptr);

    int phase() const { return phase_; }
    CircleWidget* circle() const { return circle_; }
    // The running recording timer, 0 when none.
    int recordingTimer() const { return timer_; }
    // How long a recording lasts, in ms (tests shorten it).
    void setRecordingTime(int milliseconds) { recording_time_ = milliseconds; }
    int recordingTime() const { return recording_time_; }

signals:
    void clicked();
    void startRecording();
    void startIdentifying();

public slots:
    void onStopRecording();
    void onStopIdentifying();
    void reset();
    void setVisible(bool visible) override;

protected slots:
    void onClicked();

protected:
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int phase_ = Idle;
    int timer_ = 0;
    CircleWidget* circle_;
    QPixmap idle_;
    QPixmap recording_;
    QPixmap identifying_;
    bool pressed_ = false;
    int recording_time_ = defaultRecordingTime;
};

// The "History" strip at the top of the identify page.
class HistoryButton : public Button
{
    Q_OBJECT

public:
    explicit HistoryButton(QWidget* parent = nullptr);
    PictureWidget* picture() const { return picture_; }
    TextWidget* text() const { return text_; }

protected slots:
    void onMousePress();
    void onMouseRelease();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PictureWidget* picture_;
    TextWidget* text_;
};

class IdentifyView : public QFrame
{
    Q_OBJECT

public:
    // The fingerprinter's identify call: (path, sample rate, channels, swap bytes, callback,
    // caller's tag, tag); false when an identification is already pending.
    using Identifier = std::function<bool(const std::string&, int, int, bool,
                                          std::function<void(int, std::int64_t, int)>, int, int)>;
    // The tag this page identifies with; an answer with another tag is not its own.
    static constexpr int identifyTag = 42;

    explicit IdentifyView(QWidget* parent = nullptr);
    ~IdentifyView() override;

    void setVisible(bool visible) override;

    // The fingerprinter call used (tests hand in a double); the process-wide fingerprinter
    // by default.
    void setIdentifier(Identifier identifier);

    // The fingerprinter's result callback for the clip it was given; runs on its thread and
    // only emits.
    void onIdentified(const std::string& clip, int status, std::int64_t id, int tag);
    // Turns the microphone off and removes every clip of the page: the one being recorded and
    // those whose identification is on its way (their answers will reach nobody).
    void endIdentifications();

    HistoryButton* historyButton() const { return history_; }
    CenterWidget* centerWidget() const { return center_; }
    // The file of the recording in progress; empty when none.
    const std::string& recordingPath() const { return recording_path_; }
    // The clip whose identification the button shows; empty when none.
    const std::string& identifyingPath() const { return identifying_path_; }
    // The clips whose identification is on its way, the one shown among them.
    const std::set<std::string>& clipsOut() const { return clips_out_; }

    // The text shown when the service's answer never came.
    static const char* const communicationErrorTitle;
    static const char* const communicationErrorText;

signals:
    // The answer for the clip (its file) that was identified.
    void songRecognized(int status, int id, int tag, const QString& clip);

protected slots:
    void onHistoryClicked();
    void onRecordingStarted();
    void onIdentifyingStarted();
    void onSongRecognized(int status, int id, int tag, const QString& clip);

private:
    // A recording that did not start, or captured nothing: the page starts over and says so.
    void recordingFailed();
    // Stops the page's recording, if any, and removes its clip.
    void abandonRecording();
    // The page's recording is over, whichever way: the answers held meanwhile open.
    void recordingEnded();
    void openDetails(int id);

    HistoryButton* history_;
    CenterWidget* center_;
    std::string recording_path_;
    std::string identifying_path_;
    std::set<std::string> clips_out_;
    // The details of answers that came while the page recorded, in their order.
    std::vector<int> held_details_;
    Identifier identifier_;
    // The fingerprinter's thread reaches this page only through this.
    object_reach<IdentifyView> reach_{this};
};
