#include "media/filters/buffering_filter.h"

#include "platform/crash_handler.h"

#include <algorithm>
#include <cstring>
#include <new>

BufferingFilter::~BufferingFilter()
{
    BufferingFilter::close();
}

std::size_t BufferingFilter::usedBytes() const
{
    return (write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire)) & mask_;
}

std::size_t BufferingFilter::bufferedBytes() const
{
    return ring_ ? usedBytes() : 0;
}

bool BufferingFilter::initRing(int channels, int rate, int seconds)
{
    std::lock_guard fill(fillLock_);
    if (!threadStopped_)
        return false;
    clearPins();
    freeRing();
    if (seconds > 0 && channels > 0 && rate > 0) {
        std::uint64_t wanted = std::uint64_t(channels) * 2 * std::uint64_t(rate) * std::uint64_t(seconds);
        std::size_t size = 2;
        while (size < wanted)
            size <<= 1;
        // Without memory the filter works on in pass-through mode.
        ring_.reset(new (std::nothrow) unsigned char[size]);
        if (ring_) {
            capacity_ = size;
            mask_ = size - 1;
            frameSize_ = std::size_t(channels) * 2;
            read_.store(0);
            write_.store(0);
            endOfStream_.store(false);
        }
    }
    addInputPin(MediaFormat::audio(rate, channels));
    addOutputPin(MediaFormat::audio(rate, channels));
    return true;
}

void BufferingFilter::freeRing()
{
    ring_.reset();
    capacity_ = 0;
    mask_ = 0;
    read_.store(0);
    write_.store(0);
}

void BufferingFilter::fill()
{
    std::size_t space = freeBytes();
    std::size_t n = space - space % frameSize_;
    if (n == 0)
        return;
    std::size_t write = write_.load(std::memory_order_relaxed);
    std::size_t first = std::min(n, capacity_ - write);
    std::size_t got = readInput(ring_.get() + write, first);
    write = (write + got) & mask_;
    write_.store(write, std::memory_order_release);
    if (got == first && first < n) {
        got = readInput(ring_.get() + write, n - first);
        write_.store((write + got) & mask_, std::memory_order_release);
    }
    if (got == 0)
        endOfStream_.store(true);
    data_.notify_all();
}

std::unique_lock<std::mutex> BufferingFilter::lockFill()
{
    lockWanted_.fetch_add(1);
    std::unique_lock lock(fillLock_);
    lockWanted_.fetch_sub(1);
    // The filler paused for us; it re-checks once we release the lock.
    space_.notify_all();
    return lock;
}

void BufferingFilter::run()
{
    std::unique_lock fill(fillLock_);
    for (;;) {
        // A batch of fills can take long (a whole ring of decoding); between two fills the filler
        // gives the lock to a seek or stop that waits for it, and to a reader whose data is there.
        space_.wait(fill, [this] {
            if (stopRequested_.load())
                return true;
            if (lockWanted_.load() > 0 || (dataWanted_ > 0 && usedBytes() >= dataWanted_))
                return false;
            if (catchingUp_.load())
                return true;
            return freeBytes() >= capacity_ / 4 && !endOfStream_.load();
        });
        if (stopRequested_.load())
            break;
        if (catchingUp_.load()) {
            // A step at a time, so that a halt or a seek waiting for the lock gets it soon.
            BaseFilter* before = upstream();
            if (before != nullptr && before->catchUp())
                continue;
            this->fill();
            catchingUp_.store(false);
            continue;
        }
        this->fill();
    }
    endOfStream_.store(true);
    catchingUp_.store(false);
    threadStopped_ = true;
    space_.notify_all();
    data_.notify_all();
}

bool BufferingFilter::start()
{
    std::lock_guard fill(fillLock_);
    if (threadStopped_ && ring_) {
        threadStopped_ = false;
        endOfStream_.store(false);
        stopRequested_.store(false);
        if (thread_.joinable())
            thread_.join();
        // A chain that has yet to reach the place sought is caught up by the filling thread, not
        // by the caller (the player's thread, which must not wait for it).
        BaseFilter* before = upstream();
        catchingUp_.store(before != nullptr && !before->ready());
        if (!catchingUp_.load())
            this->fill();
        thread_ = std::thread([this] {
            prepare_thread_for_crash_dumps();
            run();
        });
    }
    return true;
}

bool BufferingFilter::stop()
{
    {
        std::unique_lock fill = lockFill();
        if (!threadStopped_ && ring_) {
            stopRequested_.store(true);
            space_.notify_all();
            space_.wait(fill, [this] { return threadStopped_; });
        }
    }
    // The thread has left its loop; join it so that nothing of it outlives the filter.
    if (thread_.joinable())
        thread_.join();
    return true;
}

std::size_t BufferingFilter::read(void* buffer, std::size_t bytes)
{
    std::lock_guard reader(readLock_);
    // Without a ring the audio callback pulls the converters and the source itself; the read lock
    // still keeps a graph seek from moving them under a pull in progress.
    if (!ring_)
        return readInput(buffer, bytes);

    // The filler rests once three quarters of the ring are in use, so a read larger than that
    // is satisfied by what the ring then holds.
    std::size_t most = capacity_ / 4 * 3;
    std::size_t wanted = std::min(bytes, most - most % frameSize_);
    if (usedBytes() < wanted && !endOfStream_.load()) {
        std::unique_lock fill = lockFill();
        dataWanted_ = wanted;
        data_.wait(fill, [&] { return usedBytes() >= wanted || endOfStream_.load() || threadStopped_; });
        dataWanted_ = 0;
        space_.notify_all();
    }
    std::size_t read = read_.load(std::memory_order_relaxed);
    std::size_t n = std::min(bytes, usedBytes());
    std::size_t first = std::min(n, capacity_ - read);
    auto* out = static_cast<unsigned char*>(buffer);
    std::memcpy(out, ring_.get() + read, first);
    std::memcpy(out + first, ring_.get(), n - first);
    read_.store((read + n) & mask_, std::memory_order_release);

    if (freeBytes() > capacity_ / 4 && !endOfStream_.load()) {
        // Taking the fill lock for the wake-up would stall the audio callback behind a whole fill;
        // the filler re-checks its predicate under the lock, so a wake-up is never lost for long.
        space_.notify_all();
    }
    return n;
}

void BufferingFilter::flush()
{
    if (!ring_)
        return;
    read_.store(0);
    write_.store(0);
    endOfStream_.store(false);
    space_.notify_all();
}

void BufferingFilter::close()
{
    stop();
    std::lock_guard fill(fillLock_);
    freeRing();
    clearPins();
}
