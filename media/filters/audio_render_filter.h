#pragma once

#include "media/graph/base_filter.h"
#include "media/output/audio_output.h"

#include <atomic>
#include <cstdint>
#include <memory>

// The sound output. Its device's callback pulls the whole graph and reports the position after
// every buffer and the end of the stream once nothing more arrives; a stream the device stopped
// playing by itself before that is reported as OutputLost. The position is what is heard:
// the frames handed to the device less what the device holds ahead of the listener. While the
// chain is not ready (it reaches a place sought by decoding) the device is handed silence.
class AudioRenderFilter : public BaseFilter
{
public:
    // Takes its device from the process-wide output factory (PortAudio by default).
    AudioRenderFilter() = default;
    explicit AudioRenderFilter(std::unique_ptr<AudioOutput> output) : output_(std::move(output)) {}
    ~AudioRenderFilter() override { AudioRenderFilter::close(); }

    // Opens the stream; the input pin carries the rate and channels the device settled on.
    bool init(int rate, int channels);

    std::size_t read(void*, std::size_t) override { return 0; }
    bool start() override;
    // Halts the stream at once, dropping what the device still held; after the stream's end
    // that is played out first (the end of the song is heard).
    bool stop() override;
    // Halts the stream at once, its end too (AudioOutput::cut).
    void cut()
    {
        if (output_ && output_->isOpen())
            output_->cut();
    }
    void flush() override
    {
        framesPlayed_.store(0);
        padding_.store(0);
        ended_.store(false);
    }
    // What is heard now (ms since the last seek): the frames handed over less what the device
    // holds ahead of the listener at this moment, short of the stream's end until the device says
    // it played it. Never called from the device's callback.
    std::int64_t position() override;
    bool isRunning() override;
    void close() override;
    // Closes the stream once the device has played out its end (AudioOutput::finish).
    void finish()
    {
        if (output_)
            output_->finish();
        close();
    }
    int typeId() const override { return RenderTypeId; }

    // Seconds until the last sound handed to the device is heard (0 without a stream).
    double untilHeard() const { return output_ && output_->isOpen() ? output_->untilHeard() : 0.0; }
    // See AudioOutput::playOut and AudioOutput::soundingAt (null and false without a stream). What
    // the listener has still to hear of the song (PlayOut::unheard) is counted to its last frame:
    // the silence that filled up its last buffer is none of the song's.
    std::shared_ptr<const AudioOutput::PlayOut> playOut() const;
    bool soundingAt(std::chrono::steady_clock::time_point at) const
    {
        return output_ && output_->isOpen() && output_->soundingAt(at);
    }
    // See AudioOutput::holdBack.
    void holdBack(std::shared_ptr<const std::atomic<bool>> hold)
    {
        if (output_)
            output_->holdBack(std::move(hold));
    }
    int sampleRate() const { return rate_; }
    int channels() const { return channels_; }

private:
    int render(void* output, unsigned long frames);
    // The position as a buffer is handed over: the frames handed over less the latency.
    std::int64_t handedPosition() const;

    std::unique_ptr<AudioOutput> output_;
    std::atomic<std::uint64_t> framesPlayed_{0};
    // The silence that fills up the last buffer handed over, after its frames (the stream's end).
    std::atomic<std::uint64_t> padding_{0};
    // Every frame of the stream has been handed over.
    std::atomic<bool> ended_{false};
    // Frames the device holds ahead of the listener (its latency).
    std::uint64_t queuedFrames_ = 0;
    int rate_ = 0;
    int channels_ = 0;
};
