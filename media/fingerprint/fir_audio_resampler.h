#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// A single-rate FIR filter on float samples; the resampling filter below derives from it.
class Fir
{
public:
    Fir(const Fir&) = delete;
    Fir& operator=(const Fir&) = delete;
    virtual ~Fir() = default;

    // Keeps the last history-length samples of a block for the next one.
    virtual void pushHistory(const float* input, int count);
    // The outputs still due once the input has ended (the run never asks for them).
    virtual int drain(float* output);
    virtual void clearHistory();
    int order() const { return order_; }
    int length() const { return order_ + 1; }
    virtual void setCoefficients(const std::vector<float>& coefficients);
    const std::vector<float>& getCoefficients() const { return coefficients_; }
    // y[m] = sum h[k] * x[m - k], no rate change.
    virtual int filter(const float* input, int count, float* output);
    virtual int drainCount() const { return 0; }
    // Filters a block; returns the samples written to output.
    virtual int process(const float* input, int count, float* output) { return filter(input, count, output); }

protected:
    explicit Fir(int order);

    int order_;
    std::vector<float> coefficients_;
    // The last samples of the stream before the current block, oldest first.
    std::vector<float> history_;
};

// A polyphase sample-rate converter by up / down with a truncated sinc low-pass of 16 * L - 1
// taps (L = max(up, down)), cut off at the lower Nyquist frequency. Output m is
//   y[m] = clamp(up * sum_k h[k] * x_up[D + m * down - k], -1, 1),  D = 8 * L - 1,
// where x_up is the input with up - 1 zeros after each sample, so output 0 lines up with input 0.
class ResampleFilter : public Fir
{
public:
    ResampleFilter(int up, int down);

    int process(const float* input, int count, float* output) override;
    void clearHistory() override;
    // The most outputs a block of `count` inputs can give.
    std::size_t maxOutput(int count) const;

    int up() const { return up_; }
    int down() const { return down_; }

private:
    // Writes the outputs whose newest input is before `end`; block[i] is input sample inputs_ + i,
    // and each output also reads the taps_ - 1 samples before its newest.
    int outputs(const float* block, std::int64_t end, float* output);

    // The taps of a phase are padded to whole runs of the dot product.
    static constexpr int Lanes = 16;

    int up_;
    int down_;
    // Per phase p, the taps h[p], h[p + up], ... stored newest-input-last, so that an output is a
    // dot product with a run of consecutive input samples.
    std::vector<std::vector<float>> phases_;
    int taps_; // most taps of any phase; the history keeps taps_ - 1 samples
    std::int64_t next_ = 0;   // index in x_up of the newest sample the next output needs
    std::int64_t inputs_ = 0; // input samples seen so far
    std::vector<float> work_;
};

// The abstract resampler of the fingerprint run.
class AudioResampler
{
public:
    virtual ~AudioResampler() = default;
    virtual void reset() {}
    virtual bool init(float inputRate, float outputRate) = 0;
    // Converts `count` samples; returns the samples written to output (room for
    // maxOutput(count)). The unused pointer is kept for callers that pass a second channel.
    virtual int process(int count, const float* input, const float* unused, float* output) = 0;
    virtual std::size_t maxOutput(int count) const = 0;
    virtual bool isFloat() const { return true; }
};

class FirAudioResampler : public AudioResampler
{
public:
    // Rates whose filter would pass this many taps are refused, so that a file claiming an
    // absurd rate cannot make the converter allocate gigabytes.
    static constexpr int MaxFactor = 1 << 18;

    // 44100, 22050 and 11025 Hz to 5512.5 Hz are plain decimations by 8, 4 and 2; other pairs
    // use up / down from the greatest common divisor of the truncated rates.
    bool init(float inputRate, float outputRate) override;
    int process(int count, const float* input, const float* unused, float* output) override;
    std::size_t maxOutput(int count) const override;

    const ResampleFilter* filter() const { return filter_.get(); }

private:
    std::unique_ptr<ResampleFilter> filter_;
};
