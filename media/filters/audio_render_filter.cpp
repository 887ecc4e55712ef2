#include "media/filters/audio_render_filter.h"

#include <algorithm>
#include <cstring>

bool AudioRenderFilter::init(int rate, int channels)
{
    if (!output_)
        output_ = createAudioOutput();
    if (!output_ || output_->isOpen())
        return false;
    framesPlayed_.store(0);
    padding_.store(0);
    ended_.store(false);
    output_->onLost([this] { notify(NotificationSink::OutputLost, nullptr); });
    if (!output_->open(rate, channels,
                       [this](void* out, unsigned long frames) { return render(out, frames); }))
        return false;
    rate_ = rate;
    channels_ = channels;
    const double latency = output_->latency();
    queuedFrames_ = latency > 0.0 ? static_cast<std::uint64_t>(latency * rate + 0.5) : 0;
    clearPins();
    addInputPin(MediaFormat::audio(rate, channels));
    return true;
}

int AudioRenderFilter::render(void* output, unsigned long frames)
{
    const std::size_t frameBytes = std::size_t(channels_) * 2;
    const std::size_t wanted = frames * frameBytes;
    auto* out = static_cast<unsigned char*>(output);
    // While the chain reaches the place sought by decoding (see BaseFilter::catchUp), the device
    // is handed silence rather than wait: nothing of the song is handed over, and the position
    // stays at the place.
    if (!ready()) {
        std::memset(out, 0, wanted);
        return AudioOutput::Continue;
    }
    std::size_t bytes = readInput(out, wanted);
    // A pull that ends inside a frame reads on until the frame is whole, so that the next pull
    // starts on a frame; only at the end of the stream is a last, partial frame dropped.
    while (bytes % frameBytes != 0) {
        std::size_t more = readInput(out + bytes, wanted - bytes);
        if (more == 0)
            break;
        bytes += more;
    }
    std::size_t got = bytes / frameBytes;
    if (got < frames)
        std::memset(static_cast<unsigned char*>(output) + got * frameBytes, 0, wanted - got * frameBytes);
    framesPlayed_.fetch_add(got);
    if (got > 0) {
        // After the frames, for position(): a buffer whose frames run out is filled up with
        // silence that the device holds ahead as well. Stored once the frames are counted.
        padding_.store(frames - got);
        std::int64_t now = handedPosition();
        notify(NotificationSink::Position, &now);
    } else {
        // Everything has been handed over: the stream ends there, and the device plays out what
        // it holds (the position heard goes on as before, not to the end at once).
        std::int64_t end = static_cast<std::int64_t>(framesPlayed_.load() * 1000 / static_cast<std::uint64_t>(rate_));
        ended_.store(true);
        notify(NotificationSink::EndOfStream, &end);
    }
    return got > 0 ? AudioOutput::Continue : AudioOutput::Complete;
}

namespace {

// The end of the song as its device plays it out: the device's account, less the silence that
// filled up the song's last buffer in what the listener has still to hear.
class SongPlayOut : public AudioOutput::PlayOut
{
public:
    SongPlayOut(std::shared_ptr<const AudioOutput::PlayOut> out, double padding)
        : out_(std::move(out)), padding_(padding)
    {
    }
    Reading read(bool place = true) const override
    {
        Reading r = out_->read(place);
        r.unheard = std::max(0.0, r.unheard - padding_);
        return r;
    }
    State state() const override { return out_->state(); }
    double untilHeard() const override { return out_->untilHeard(); }
    double unplayed() const override { return out_->unplayed(); }
    double unheard() const override { return std::max(0.0, out_->unheard() - padding_); }
    bool toldByDevice() const override { return out_->toldByDevice(); }

private:
    std::shared_ptr<const AudioOutput::PlayOut> out_;
    double padding_;
};

} // namespace

std::shared_ptr<const AudioOutput::PlayOut> AudioRenderFilter::playOut() const
{
    if (!output_ || !output_->isOpen())
        return nullptr;
    std::shared_ptr<const AudioOutput::PlayOut> out = output_->playOut();
    if (out == nullptr || rate_ <= 0)
        return out;
    return std::make_shared<SongPlayOut>(std::move(out), double(padding_.load()) / rate_);
}

bool AudioRenderFilter::start()
{
    return output_ && output_->isOpen() && output_->start();
}

bool AudioRenderFilter::stop()
{
    if (output_ && output_->isOpen())
        output_->abort();
    return true;
}

std::int64_t AudioRenderFilter::position()
{
    if (rate_ <= 0)
        return 0;
    // Asked of a stream the device gave up, too: it tells where the device had played it.
    if (output_) {
        // A buffer handed over between the two reads of the frames is read again: the frames, the
        // silence after them and what the device holds ahead belong to the same buffer.
        for (int tries = 0; tries < 3; ++tries) {
            const std::uint64_t played = framesPlayed_.load();
            const double ahead = output_->heldAhead();
            if (ahead < 0.0)
                break;
            const std::uint64_t handed = played + padding_.load();
            if (framesPlayed_.load() != played)
                continue;
            // The device holds ahead up to the end of the last buffer: that silence too.
            const auto aheadFrames = static_cast<std::uint64_t>(ahead * rate_ + 0.5);
            const std::uint64_t heard = std::min(played, handed > aheadFrames ? handed - aheadFrames : 0);
            const auto at = static_cast<std::int64_t>(heard * 1000 / static_cast<std::uint64_t>(rate_));
            // The last sound is heard once the device says it played it: until then the listener
            // stands short of the end (the device's clock may pass it before the device asks again
            // and says so), as the player reads an end that plays out. So too before the end was
            // reported: a last buffer filled up with silence may be heard before the device asks
            // again, and only that request ends the stream. A song stopped there plays its last
            // sound again rather than completing unplayed. (A stream given up tells only that its
            // time has come, which is not the device's word.)
            if (heard < played || played == 0)
                return at;
            if (ended_.load()) {
                const std::shared_ptr<const AudioOutput::PlayOut> out = output_->playOut();
                if (out != nullptr && out->toldByDevice() && out->read(false).state == AudioOutput::PlayOut::State::Heard)
                    return at;
            }
            return std::max<std::int64_t>(0, at - 1);
        }
    }
    return handedPosition();
}

std::int64_t AudioRenderFilter::handedPosition() const
{
    if (rate_ <= 0)
        return 0;
    // What is heard now: the frames handed over less those the device still holds.
    const std::uint64_t played = framesPlayed_.load();
    const std::uint64_t heard = played > queuedFrames_ ? played - queuedFrames_ : 0;
    return static_cast<std::int64_t>(heard * 1000 / static_cast<std::uint64_t>(rate_));
}

bool AudioRenderFilter::isRunning()
{
    return output_ && output_->isOpen() && output_->isActive();
}

void AudioRenderFilter::close()
{
    if (output_)
        output_->close();
    rate_ = 0;
    channels_ = 0;
    clearPins();
}
