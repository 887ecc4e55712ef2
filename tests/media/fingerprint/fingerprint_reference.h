// Straightforward computations of the fingerprint from its definitions, slow and in double
// precision, to check the fast code against: the truncated sinc of the resampler applied output
// by output, and each window's power spectrum by a plain DFT.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

namespace fp_reference {

inline std::vector<double> sincTaps(int up, int down)
{
    const int L = std::max(up, down);
    const int n = 16 * L - 2;
    std::vector<double> h(static_cast<std::size_t>(n) + 1);
    for (int k = 0; k <= n; ++k) {
        double x = double(n / 2 - k);
        h[static_cast<std::size_t>(k)] = x == 0 ? 1.0 / L : std::sin(std::numbers::pi * x / L) / (std::numbers::pi * x);
    }
    return h;
}

// y[m] = clamp(up * sum_k h[k] * x_up[D + m * down - k]) for every m whose newest input exists.
inline std::vector<double> resample(const std::vector<float>& x, int up, int down, std::size_t limit = SIZE_MAX)
{
    const std::vector<double> h = sincTaps(up, down);
    const std::int64_t n = static_cast<std::int64_t>(h.size()) - 1;
    const std::int64_t D = 8 * std::int64_t(std::max(up, down)) - 1;
    std::vector<double> y;
    for (std::int64_t m = 0; y.size() < limit; ++m) {
        std::int64_t t = D + m * down;
        if (t / up >= static_cast<std::int64_t>(x.size()))
            break;
        double sum = 0;
        for (std::int64_t k = t % up; k <= n && k <= t; k += up)
            sum += h[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>((t - k) / up)];
        y.push_back(std::clamp(sum * up, -1.0, 1.0));
    }
    return y;
}

struct Window
{
    std::uint32_t bits = 0;
    std::uint32_t mask = 0;
    std::array<double, 32> d{};
    // How far float rounding can move each difference: a share of the four energies it is made
    // of, and a much smaller share of the loudest band (the transform's error spreads over bins).
    std::array<double, 32> tolerance{};
};

class Analyzer
{
public:
    static constexpr double Rate = 5512.5;

    Analyzer()
    {
        for (int i = 0; i < 2048; ++i) {
            cos_[i] = std::cos(2 * std::numbers::pi * i / 2048);
            sin_[i] = std::sin(2 * std::numbers::pi * i / 2048);
        }
        const double r = std::pow(2000.0 / 300.0, 1.0 / 33.0);
        for (int j = 0; j < 34; ++j)
            edges_[j] = 300.0 * std::pow(r, j);
    }

    Window frame(const float* x)
    {
        std::array<double, 2048> w;
        for (int i = 0; i < 2048; ++i)
            w[i] = x[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 2047));
        std::array<double, 1025> power{};
        for (int k = 100; k < 760; ++k) {
            double re = 0, im = 0;
            for (int i = 0; i < 2048; ++i) {
                int p = (k * i) & 2047;
                re += w[i] * cos_[p];
                im -= w[i] * sin_[p];
            }
            power[k] = re * re + im * im;
        }
        std::array<double, 33> e;
        Window out;
        double scale = 0;
        for (int j = 0; j < 33; ++j) {
            // Bins in [a, b]: whole bins from ia to ib - 1, less the part of bin ia below a, plus
            // bin ib weighted by 1 - frac(b).
            double a = edges_[j] * 2048 / Rate, b = edges_[j + 1] * 2048 / Rate;
            int ia = int(a), ib = int(b);
            double s = 0;
            for (int k = ia; k < ib; ++k)
                s += power[k];
            e[j] = s - (a - ia) * power[ia] + (1 - (b - ib)) * power[ib];
            scale = std::max({scale, e[j], previous_[j]});
        }
        for (int j = 0; j < 32; ++j) {
            out.d[j] = (e[j] - e[j + 1]) - (previous_[j] - previous_[j + 1]);
            out.tolerance[j] = 1e-5 * (e[j] + e[j + 1] + previous_[j] + previous_[j + 1]) + 1e-7 * scale;
            if (out.d[j] > 0)
                out.bits |= 1u << j;
        }
        std::array<int, 32> order;
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](int p, int q) { return std::fabs(out.d[p]) < std::fabs(out.d[q]); });
        for (int i = 0; i < 10; ++i)
            out.mask |= 1u << order[i];
        previous_ = e;
        return out;
    }

    // Every window of a stream at 5512.5 Hz: one per 64 samples while 2048 remain.
    std::vector<Window> stream(const std::vector<float>& x)
    {
        std::vector<Window> out;
        for (std::size_t pos = 0; pos + 2048 <= x.size(); pos += 64)
            out.push_back(frame(x.data() + pos));
        return out;
    }

private:
    std::array<double, 2048> cos_, sin_;
    std::array<double, 34> edges_;
    std::array<double, 33> previous_{};
};

// Number of bits in which two equally long fingerprints differ.
inline std::size_t bitErrors(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        n += static_cast<std::size_t>(__builtin_popcount(a[i] ^ b[i]));
    return n;
}

} // namespace fp_reference
