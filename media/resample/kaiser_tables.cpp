/*
 * Builds the two filter wings as 16-bit tables and hands their arrays to the kernel classes. Each
 * table is a function-local static: the first call pays for the design, concurrent first calls
 * wait for that one build, and the returned pointers stay valid until static destruction.
 */
#include "media/resample/fir_filter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// One wing of the low-pass (roll-off 0.90, Kaiser beta 9) at 256 points per input period, scaled
// so that the centre is 32767, with the differences of successive entries for interpolation.
struct KaiserTable
{
    explicit KaiserTable(int length) : coefficients(std::size_t(length)), deltas(std::size_t(length))
    {
        std::vector<double> c(static_cast<std::size_t>(length));
        CBaseFIRFilter::designLowPass(c.data(), length, 0.90 / 2, 9.0, CBaseFIRFilter::Npc);
        double largest = 0.0;
        for (double v : c)
            largest = std::max(largest, std::fabs(v));
        // The largest magnitude maps to 32767; adding 0.5 before the truncating cast leaves it
        // there, so the peak fits 16 bits.
        const double scale = 32767.0 / largest;
        for (std::size_t i = 0; i < c.size(); ++i)
            coefficients[i] = static_cast<std::int16_t>(static_cast<int>(c[i] * scale + 0.5));
        for (std::size_t i = 0; i + 1 < c.size(); ++i)
            deltas[i] = static_cast<std::int16_t>(coefficients[i + 1] - coefficients[i]);
        // With no successor, the last entry interpolates towards zero: from 5, halfway gives 5 +
        // ((-5 * 64) >> 7) = 2.
        deltas.back() = static_cast<std::int16_t>(-coefficients.back());
    }

    std::vector<std::int16_t> coefficients;
    std::vector<std::int16_t> deltas;
};

const KaiserTable& smallTable()
{
    static const KaiserTable table(1536);
    return table;
}

const KaiserTable& largeTable()
{
    static const KaiserTable table(8192);
    return table;
}

} // namespace

const std::int16_t* CSmallKaiserFilter::coefficients() const
{
    return smallTable().coefficients.data();
}

const std::int16_t* CSmallKaiserFilter::coefficientDeltas() const
{
    return smallTable().deltas.data();
}

const std::int16_t* CLargeKaiserFilter::coefficients() const
{
    return largeTable().coefficients.data();
}

const std::int16_t* CLargeKaiserFilter::coefficientDeltas() const
{
    return largeTable().deltas.data();
}
