#pragma once

#include <cstdint>
#include <vector>

// Receives the output of the spectral analysis: one sub-fingerprint and its mask per window.
class FPProcessor
{
public:
    virtual ~FPProcessor() = default;
    virtual void push(std::uint32_t subFingerprint, std::uint32_t mask) = 0;
};

// Collects a whole fingerprint. The sub-fingerprints are the fingerprint; the masks of the
// least reliable bits are kept beside them.
class FPCreator : public FPProcessor
{
public:
    // Room for about 162 seconds of audio; both grow beyond that.
    static constexpr std::size_t ReservedWindows = 14000;

    FPCreator()
    {
        subFingerprints.reserve(ReservedWindows);
        masks.reserve(ReservedWindows);
    }

    void push(std::uint32_t subFingerprint, std::uint32_t mask) override
    {
        subFingerprints.push_back(subFingerprint);
        masks.push_back(mask);
    }

    std::vector<std::uint32_t> subFingerprints;
    std::vector<std::uint32_t> masks;
};
