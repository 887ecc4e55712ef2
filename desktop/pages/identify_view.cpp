#include "desktop/pages/identify_view.h"

#include "core/db/settings_store.h"
#include "core/service/fingerprinter.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/look/picture_widget.h"
#include "desktop/look/styles.h"
#include "desktop/look/text_widget.h"
#include "desktop/pages/identify_clips.h"
#include "desktop/navigation/bc_elements.h"
#include "media/recorder/audio_recorder.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QTimerEvent>
#include <QUuid>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

// ---- CircleWidget ----

CircleWidget::CircleWidget(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("CircleWidget"));
    setStyleSheet(look::circle_widget_sheet);
}

void CircleWidget::setPixmap(const QPixmap& pixmap)
{
    pixmap_ = pixmap;
    update();
}

void CircleWidget::setSpan(int span, bool shrinking)
{
    span_ = span;
    shrinking_ = shrinking;
    update();
}

void CircleWidget::startAnimatedCircle()
{
    if (timer_ != 0) {
        killTimer(timer_);
        timer_ = 0;
        span_ = 0;
        shrinking_ = false;
    }
    timer_ = startTimer(stepInterval);
}

void CircleWidget::stopAnimatedCircle()
{
    if (timer_ != 0) {
        killTimer(timer_);
        timer_ = 0;
    }
    shrinking_ = false;
    span_ = 0;
    update();
}

void CircleWidget::timerEvent(QTimerEvent* event)
{
    if (timer_ != 0 && event->timerId() == timer_) {
        if (shrinking_) {
            span_ -= spanStep;
            if (span_ <= 0) {
                span_ = 0;
                shrinking_ = false;
            }
        } else {
            span_ += spanStep;
            if (span_ >= fullSpan) {
                span_ = fullSpan;
                shrinking_ = true;
            }
        }
        update();
    }
    QFrame::timerEvent(event);
}

namespace {

// The square of the given side (minus one) centred in the rectangle; the divisions truncate.
QRect centredSquare(const QRect& area, int side)
{
    const int left = area.left() + (area.right() - area.left() - side) / 2;
    const int top = area.top() + (area.bottom() - area.top() - side) / 2;
    return QRect(QPoint(left, top), QPoint(left + side, top + side));
}

QPen arcPen(const QRect& square, const QColor& from, const QColor& to)
{
    QLinearGradient gradient(square.topLeft(), QPointF(square.left(), square.bottom() + 1));
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    return QPen(QBrush(gradient), 4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

} // namespace

void CircleWidget::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), pixmap_);

    const QRect inner = centredSquare(rect(), 111);
    const QRect outer = centredSquare(rect(), 119);
    const int length = shrinking_ ? span_ : -span_;
    painter.setPen(arcPen(inner, QColor(194, 245, 255, 128), QColor(73, 205, 241, 255)));
    painter.drawArc(inner, 1440, length);
    painter.setPen(arcPen(outer, QColor(169, 230, 255, 128), QColor(0, 140, 201, 255)));
    painter.drawArc(outer, 1440, length);
}

// ---- CenterWidget ----

CenterWidget::CenterWidget(QWidget* parent)
    : QFrame(parent), circle_(nullptr), idle_(QStringLiteral(":/CAP_identify.png")),
      recording_(QStringLiteral(":/CAP_recording.png")), identifying_(QStringLiteral(":/CAP_identifying.png"))
{
    setObjectName(QStringLiteral("CenterWidget"));
    circle_ = new CircleWidget(this);
    circle_->setFixedSize(182, 182);
    circle_->setPixmap(idle_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(circle_);
    connect(this, &CenterWidget::clicked, this, &CenterWidget::onClicked);
    setStyleSheet(look::center_widget_sheet);
}

void CenterWidget::onClicked()
{
    if (phase_ != Idle)
        return;
    phase_ = Recording;
    circle_->setPixmap(recording_);
    circle_->startAnimatedCircle();
    timer_ = startTimer(recording_time_);
    emit startRecording();
}

void CenterWidget::timerEvent(QTimerEvent* event)
{
    QFrame::timerEvent(event);
    if (timer_ == 0 || event->timerId() != timer_)
        return;
    if (phase_ == Recording) {
        phase_ = Identifying;
        circle_->setPixmap(identifying_);
        circle_->stopAnimatedCircle();
        circle_->startAnimatedCircle();
        emit startIdentifying();
    }
    // The emit above may have reset the widget, which kills the timer itself.
    if (timer_ != 0) {
        killTimer(timer_);
        timer_ = 0;
    }
}

void CenterWidget::reset()
{
    phase_ = Idle;
    circle_->setPixmap(idle_);
    circle_->stopAnimatedCircle();
    // A recording abandoned here must not turn into an identification later, and the
    // timer must not keep running.
    if (timer_ != 0) {
        killTimer(timer_);
        timer_ = 0;
    }
}

void CenterWidget::onStopRecording()
{
    reset();
}

void CenterWidget::onStopIdentifying()
{
    reset();
}

void CenterWidget::setVisible(bool visible)
{
    QFrame::setVisible(visible);
    if (!visible)
        reset();
}

void CenterWidget::mousePressEvent(QMouseEvent* event)
{
    QFrame::mousePressEvent(event);
    if (rect().contains(event->position().toPoint())) {
        pressed_ = true;
        update();
    }
}

void CenterWidget::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    if (pressed_ && rect().contains(event->position().toPoint()))
        emit clicked();
    pressed_ = false;
    update();
}

// ---- HistoryButton ----

HistoryButton::HistoryButton(QWidget* parent) : Button(parent)
{
    setObjectName(QStringLiteral("HistoryButton"));
    setStyleSheet(look::history_button_sheet);
    picture_ = new PictureWidget(QPixmap(QString::fromLatin1(look::history_picture)), this);
    picture_->setStyleSheet(look::history_picture_sheet);
    text_ = new TextWidget(QStringLiteral("History"), this);
    text_->setStyleSheet(look::history_text_sheet);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(13, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(picture_, 0, Qt::AlignLeft);
    layout->addWidget(text_, 0, Qt::AlignLeft);
    layout->addStretch();
    connect(this, &Button::mousePress, this, &HistoryButton::onMousePress);
    connect(this, &Button::mouseRelease, this, &HistoryButton::onMouseRelease);
}

void HistoryButton::onMousePress()
{
    picture_->setPicture(QPixmap(QString::fromLatin1(look::history_picture_pressed)));
    text_->setStyleSheet(look::history_text_pressed_sheet);
    setStyleSheet(look::history_button_pressed_sheet);
    update();
}

void HistoryButton::onMouseRelease()
{
    picture_->setPicture(QPixmap(QString::fromLatin1(look::history_picture)));
    text_->setStyleSheet(look::history_text_sheet);
    setStyleSheet(look::history_button_sheet);
    update();
}

void HistoryButton::paintEvent(QPaintEvent* event)
{
    Button::paintEvent(event);
    QPainter painter(this);
    const QRect area = rect();
    QLinearGradient gradient(area.topLeft(), QPointF(area.left(), area.bottom() + 1));
    if (isPressed()) {
        gradient.setColorAt(0, QColor(135, 205, 243, 255));
        gradient.setColorAt(1, QColor(0, 142, 206, 255));
    } else {
        gradient.setColorAt(0, QColor(221, 241, 252, 255));
        gradient.setColorAt(1, QColor(187, 227, 249, 255));
    }
    painter.fillRect(area, gradient);
    painter.setPen(QColor(255, 255, 255, 255));
    painter.drawLine(area.left(), area.bottom(), area.right() + 1, area.bottom());
}

// ---- IdentifyView ----

const char* const IdentifyView::communicationErrorTitle = "Communication warning";
const char* const IdentifyView::communicationErrorText = "Communication error. Please check later.";

IdentifyView::IdentifyView(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("IdentifyView"));
    setStyleSheet(look::identify_view_sheet);
    history_ = new HistoryButton(this);
    center_ = new CenterWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(history_);
    layout->addWidget(center_, 0, Qt::AlignHCenter);

    connect(history_, &HistoryButton::clicked, this, &IdentifyView::onHistoryClicked);
    connect(center_, &CenterWidget::startRecording, this, &IdentifyView::onRecordingStarted);
    connect(center_, &CenterWidget::startIdentifying, this, &IdentifyView::onIdentifyingStarted);
    connect(this, &IdentifyView::songRecognized, this, &IdentifyView::onSongRecognized, Qt::QueuedConnection);

    identifier_ = [](const std::string& path, int rate, int channels, bool swap,
                     std::function<void(int, std::int64_t, int)> callback, int callerTag, int tag) {
        return core2::fingerprinter::instance().identify(path, rate, channels, swap, std::move(callback), callerTag,
                                                         tag);
    };
}

IdentifyView::~IdentifyView()
{
    reach_.clear();
    endIdentifications();
}

void IdentifyView::endIdentifications()
{
    // The window closes or the program ends: the microphone goes off and no clip is left
    // behind, neither the one being recorded nor those whose answers will now reach nobody.
    abandonRecording();
    for (const std::string& clip : clips_out_)
        identify_clips::remove_clip(clip);
    clips_out_.clear();
    identifying_path_.clear();
}

void IdentifyView::setIdentifier(Identifier identifier)
{
    identifier_ = std::move(identifier);
}

void IdentifyView::onRecordingStarted()
{
    // Only one recording is the page's at a time; one still running would be lost to it.
    abandonRecording();
    const std::filesystem::path folder(
        std::filesystem::u8path(core2::settings_store::instance().get("identify_path")));
    // The name goes on as a whole: the folder's own name may hold dots.
    const QString name = QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".raw");
    const std::filesystem::path path = folder / std::filesystem::u8path(name.toStdString());
    if (!identify_clips::make_folder(folder) || !identify_clips::create_clip(path)) {
        recordingFailed();
        return;
    }
    const auto text = path.u8string();
    recording_path_.assign(text.begin(), text.end());

    if (!core2::recorder_manager::instance().start(path))
        recordingFailed();
}

void IdentifyView::recordingFailed()
{
    center_->reset();
    abandonRecording();
    recordingEnded();
    QMessageBox::warning(this, QStringLiteral("Recording failed"), QStringLiteral("Cannot start recording from microphone!"),
                         QMessageBox::Ok, QMessageBox::NoButton);
}

void IdentifyView::onIdentifyingStarted()
{
    auto& recorder = core2::recorder_manager::instance();
    if (recording_path_.empty()) {
        center_->reset();
        return;
    }
    // A recording started before the microphone could be reached (a sound server that did not
    // answer at the start) may have captured nothing: that clip is not sent.
    if (!recorder.stop()) {
        recordingFailed();
        return;
    }
    const std::string clip = recording_path_;
    recording_path_.clear();
    auto reached = reach_.wrap([clip](IdentifyView& view, int status, std::int64_t id, int tag) {
        view.onIdentified(clip, status, id, tag);
    });
    // The answer, whatever it is, ends the identification: the fingerprint was computed from
    // the clip before it, and nothing reads the clip any more.
    auto callback = [clip, reached](int status, std::int64_t id, int tag) {
        identify_clips::remove_clip(clip);
        reached(status, id, tag);
    };
    if (!identifier_(clip, recorder.sample_rate(), recorder.channels(), false, std::move(callback), identifyTag, 0)) {
        center_->reset();
        identify_clips::remove_clip(clip);
    } else {
        clips_out_.insert(clip);
        identifying_path_ = clip;
    }
    recordingEnded();
}

void IdentifyView::onIdentified(const std::string& clip, int status, std::int64_t id, int tag)
{
    // Only a recognised answer carries a row id; it is narrowed once known to be one.
    emit songRecognized(status, status == 0 ? static_cast<int>(id) : -1, tag, QString::fromStdString(clip));
}

void IdentifyView::onSongRecognized(int status, int id, int tag, const QString& clip)
{
    const std::string answered = clip.toStdString();
    clips_out_.erase(answered);
    // The answer ends its own identification only: the button goes back to idle when it is that
    // identification the page shows, and a recording begun since goes on.
    if (!answered.empty() && answered == identifying_path_) {
        identifying_path_.clear();
        if (center_->phase() == CenterWidget::Identifying)
            center_->reset();
    }
    // The fingerprinter answers a clip it could not use with this page's tag; a failure on the
    // way to the service and back (no connection, no usable reply, an error reply) comes
    // without it. Only a real answer opens the details, "Not recognized" included.
    const bool noAnswer = (status == -1 || status == -2) && tag != identifyTag;
    if (noAnswer) {
        QMessageBox::warning(this, QString::fromLatin1(communicationErrorTitle),
                             QString::fromLatin1(communicationErrorText), QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    const int shown = status == 0 && tag == identifyTag ? id : -1;
    // The details page would take the user off a recording in progress and end it: the answer
    // of an earlier clip opens once that recording is over.
    if (!recording_path_.empty()) {
        held_details_.push_back(shown);
        return;
    }
    openDetails(shown);
}

void IdentifyView::openDetails(int id)
{
    QCppCore::instance().onAppendBreadCrumbElement(BreadCrumb::IdentifyRow, new BCDetailsElement(id));
}

void IdentifyView::recordingEnded()
{
    if (held_details_.empty())
        return;
    // After the step that ended the recording is over, never inside it.
    QMetaObject::invokeMethod(
        this,
        [this, held = std::exchange(held_details_, {})] {
            for (const int id : held)
                openDetails(id);
        },
        Qt::QueuedConnection);
}

void IdentifyView::onHistoryClicked()
{
    QCppCore::instance().onAppendBreadCrumbElement(BreadCrumb::IdentifyRow, new BCIdentifyHistoryElement());
}

void IdentifyView::setVisible(bool visible)
{
    QFrame::setVisible(visible);
    if (visible)
        return;
    center_->reset();
    // The button is idle from here on: the page shows no identification any more, and its
    // answer, when it comes, leaves whatever the page does then alone.
    identifying_path_.clear();
    // A recording cut short by leaving the page is never identified.
    abandonRecording();
    recordingEnded();
}

void IdentifyView::abandonRecording()
{
    // The microphone is on only for a recording the page shows; it goes off before the clip goes.
    auto& recorder = core2::recorder_manager::instance();
    if (!recording_path_.empty() || recorder.is_recording())
        recorder.stop();
    identify_clips::remove_clip(recording_path_);
    recording_path_.clear();
}
