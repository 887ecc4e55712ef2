/*
 * Takes the render side's audio into memory in place of a sound card. The device hands out streams
 * through the output factory, and opening one makes it the current stream. Buffers are then pulled
 * by the stream's own thread or by pump(); both go through pullFrom() to the render callback and
 * on to record(). pullLock_ is held around a callback, while lock_ guards the recorded data and
 * the current stream; where both are needed, pullLock_ comes first.
 */
#include "support/audio_virtual_output.h"

#include <atomic>
#include <thread>

class VirtualAudioOutput : public AudioOutput
{
public:
    explicit VirtualAudioOutput(std::shared_ptr<VirtualAudioDevice> device) : device_(std::move(device)) {}
    // Closing joins the thread and clears the device's bare pointer before the members go.
    ~VirtualAudioOutput() override { VirtualAudioOutput::close(); }

    bool open(int& rate, int& channels, Callback callback) override
    {
        const auto& o = device_->options_;
        if (open_ || o.failOpen || rate <= 0 || channels <= 0)
            return false;
        // The caller's variables receive what the device grants: 44100 Hz and 6 channels against a
        // rate of 48000 and maxChannels of 2 become 48000 and 2. Channels are lowered but not
        // raised.
        if (o.rate > 0)
            rate = o.rate;
        if (o.maxChannels > 0 && channels > o.maxChannels)
            channels = o.maxChannels;
        rate_ = rate;
        channels_ = channels;
        callback_ = std::move(callback);
        open_ = true;
        std::lock_guard guard(device_->lock_);
        device_->rate_ = rate;
        device_->channels_ = channels;
        device_->current_ = this;
        return true;
    }

    bool isOpen() const override { return open_; }
    double latency() const override { return device_->options_.latency; }
    void onLost(LostCallback lost) override { lost_ = std::move(lost); }

    void lose()
    {
        int running = Running;
        // A stream that is not running cannot be lost, and the exchange lets a single caller
        // through, so one start brings at most one report.
        if (state_.compare_exchange_strong(running, Completed) && lost_)
            lost_();
    }

    bool start() override
    {
        // As with PortAudio, a stream that completed must be stopped before it starts again.
        if (!open_ || state_.load() != Stopped || device_->options_.failStart)
            return false;
        stopRequested_.store(false);
        {
            std::lock_guard guard(device_->lock_);
            device_->fresh_ = true;
            device_->firstBuffer_ = {};
        }
        // Running has to be set before the thread exists: run() and pullOnce() give up at once in
        // any other state.
        state_.store(Running);
        if (device_->options_.threaded)
            thread_ = std::thread([this] { run(); });
        device_->changed_.notify_all();
        return true;
    }

    // As PortAudio's abort and close, these wait for a callback in progress on another thread:
    // a pull that ends the stream cannot mark it completed after it was stopped and restarted.
    void abort() override
    {
        // Set before the join, since run() leaves both its loop and its pacing wait on this flag.
        // A callback stopping its own stream skips the join, as a thread cannot join itself.
        stopRequested_.store(true);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
            thread_.join();
        // The join does not cover a pump() on another thread; this lock does.
        auto pulling = device_->waitForPull();
        state_.store(Stopped);
        device_->changed_.notify_all();
    }

    bool isActive() const override { return state_.load() == Running; }

    void close() override
    {
        if (!open_)
            return;
        abort();
        // No pump() holds this stream once it is no longer current.
        auto pulling = device_->waitForPull();
        open_ = false;
        callback_ = nullptr;
        std::lock_guard guard(device_->lock_);
        // A stream opened later may have taken the place; it stays.
        if (device_->current_ == this)
            device_->current_ = nullptr;
    }

    int pullOnce(unsigned long frames)
    {
        if (state_.load() != Running)
            return -1;
        // Samples the callback leaves unwritten show up in the recording as 0x5555 and not as
        // silence.
        std::vector<std::int16_t> buffer(frames * static_cast<std::size_t>(channels_), 0x5555);
        int result = callback_(buffer.data(), frames);
        device_->record(buffer.data(), buffer.size(), frames);
        if (result != Continue) {
            // Marked after recording, so whoever sees the stream completed also finds its last
            // buffer in played() when samples are kept.
            state_.store(Completed);
            device_->changed_.notify_all();
        }
        return result;
    }

private:
    enum State { Stopped, Running, Completed };

    void run()
    {
        const auto& o = device_->options_;
        auto begin = std::chrono::steady_clock::now();
        std::uint64_t frames = 0;
        while (!stopRequested_.load() && state_.load() == Running) {
            {
                std::lock_guard pulling(device_->pullLock_);
                device_->pullFrom(*this, o.framesPerBuffer);
            }
            frames += o.framesPerBuffer;
            if (o.speed > 0.0) {
                // Due times count from the thread's start, so late wake-ups do not add up. With
                // 512 frames at 48000 Hz and speed 2 the first is at 5.3 ms, the tenth at 53 ms.
                auto due = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(double(frames) / rate_ / o.speed));
                while (!stopRequested_.load() && std::chrono::steady_clock::now() < due)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    std::shared_ptr<VirtualAudioDevice> device_;
    Callback callback_;
    LostCallback lost_;
    bool open_ = false;
    int rate_ = 0;
    int channels_ = 0;
    std::atomic<int> state_{Stopped};
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
};

std::shared_ptr<VirtualAudioDevice> VirtualAudioDevice::create(Options options)
{
    // The constructor is private, out of reach of std::make_shared.
    return std::shared_ptr<VirtualAudioDevice>(new VirtualAudioDevice(options));
}

VirtualAudioDevice::~VirtualAudioDevice()
{
    if (installed_)
        setAudioOutputFactory(nullptr);
}

void VirtualAudioDevice::install()
{
    // A shared pointer in the factory would keep the device alive, and its destructor, which
    // resets the factory, would not run.
    std::weak_ptr<VirtualAudioDevice> weak = shared_from_this();
    setAudioOutputFactory([weak]() -> std::unique_ptr<AudioOutput> {
        if (auto device = weak.lock())
            return device->makeOutput();
        return nullptr;
    });
    installed_ = true;
}

std::unique_ptr<AudioOutput> VirtualAudioDevice::makeOutput()
{
    return std::make_unique<VirtualAudioOutput>(shared_from_this());
}

int VirtualAudioDevice::pump()
{
    return pump(options_.framesPerBuffer);
}

int VirtualAudioDevice::pump(unsigned long frames)
{
    std::lock_guard pulling(pullLock_);
    VirtualAudioOutput* output;
    {
        // lock_ is let go before the pull, because record() takes it again. pullLock_ keeps the
        // stream in being meanwhile, as close() waits for it.
        std::lock_guard guard(lock_);
        output = current_;
    }
    return output != nullptr ? pullFrom(*output, frames) : -1;
}

void VirtualAudioDevice::loseStream()
{
    std::lock_guard pulling(pullLock_);
    VirtualAudioOutput* output;
    {
        std::lock_guard guard(lock_);
        output = current_;
    }
    if (output != nullptr)
        output->lose();
}

int VirtualAudioDevice::pullFrom(VirtualAudioOutput& output, unsigned long frames)
{
    // Names the thread for the length of the callback so that waitForPull() can recognise it; the
    // empty id stored afterwards matches no running thread.
    puller_.store(std::this_thread::get_id());
    int result = output.pullOnce(frames);
    puller_.store(std::thread::id());
    return result;
}

std::unique_lock<std::mutex> VirtualAudioDevice::waitForPull()
{
    // A callback may stop its own stream: it does not wait for itself.
    if (puller_.load() == std::this_thread::get_id())
        return {};
    return std::unique_lock(pullLock_);
}

void VirtualAudioDevice::record(const std::int16_t* samples, std::size_t count, unsigned long frames)
{
    {
        std::lock_guard guard(lock_);
        if (options_.keepPlayed)
            played_.insert(played_.end(), samples, samples + count);
        if (fresh_) {
            fresh_ = false;
            firstBuffer_ = std::chrono::steady_clock::now();
        }
        frames_ += frames;
        ++callbacks_;
    }
    changed_.notify_all();
}

std::chrono::steady_clock::time_point VirtualAudioDevice::firstBufferAfterStart() const
{
    std::lock_guard guard(lock_);
    return firstBuffer_;
}

std::vector<std::int16_t> VirtualAudioDevice::played() const
{
    std::lock_guard guard(lock_);
    return played_;
}

void VirtualAudioDevice::clearPlayed()
{
    // The frame and callback counters run on, so framesPulled() no longer matches what played()
    // holds.
    std::lock_guard guard(lock_);
    played_.clear();
}

std::uint64_t VirtualAudioDevice::framesPulled() const
{
    std::lock_guard guard(lock_);
    return frames_;
}

int VirtualAudioDevice::callbacks() const
{
    std::lock_guard guard(lock_);
    return callbacks_;
}

int VirtualAudioDevice::openRate() const
{
    std::lock_guard guard(lock_);
    return rate_;
}

int VirtualAudioDevice::openChannels() const
{
    std::lock_guard guard(lock_);
    return channels_;
}

bool VirtualAudioDevice::active() const
{
    std::lock_guard guard(lock_);
    return current_ != nullptr && current_->isActive();
}

bool VirtualAudioDevice::waitUntilInactive(std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock_);
    // True at once if no stream is open or the current one has not been started.
    return changed_.wait_for(guard, timeout, [this] { return current_ == nullptr || !current_->isActive(); });
}

bool VirtualAudioDevice::waitForFrames(std::uint64_t frames, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock_);
    // The count runs from the device's creation: to wait for n more frames, pass framesPulled() +
    // n.
    return changed_.wait_for(guard, timeout, [&] { return frames_ >= frames; });
}
