// Fingerprint graphs: a source (a decoded file or a raw recording) pulled by an FPRendererFilter
// on the calling thread. Build one, play it once (play returns when the input is exhausted),
// take its fingerprint and its error ratio, then destroy it.
#pragma once

#include "media/graph/media_graph.h"
#include "media/graph/notification_sink.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// A decoded file whose source rate is from 8000 Hz to 768 kHz, read within the bounds of a
// song's read (FFMPEGSourceFilter::readBounds); null when it cannot be opened or decoded, or its
// rate is outside that range.
std::unique_ptr<FPMediaGraph> createFileFingerprintGraph(const std::string& utf8Path, NotificationSink* sink);
// A raw 16-bit recording at a rate from 8000 Hz to 768 kHz; null when it cannot be opened.
std::unique_ptr<FPMediaGraph> createRawFingerprintGraph(const std::string& utf8Path, int sampleRate, int channels,
                                                        bool swapBytes, NotificationSink* sink);

// The fingerprint of a played graph: the 32-bit sub-fingerprints in memory order; (nullptr, 0)
// when the graph has no fingerprint renderer, no window was analysed, or its file source gave up
// at the bounds of its read. Valid until the graph
// is destroyed or closed.
std::pair<const std::uint8_t*, std::size_t> graphFingerprint(const MediaGraph& graph);
// The share of audio packets the graph's source failed to decode; 0 without a source.
double graphErrorRatio(const MediaGraph& graph);
// Whether a played graph's result may be used: some bytes, and at most 5 % of the packets
// failed (a ratio that is not a number, from a source that decoded nothing, fails too).
bool fingerprintAcceptable(double errorRatio, std::size_t bytes);

// Receives the fingerprint of a standard run; the data is valid only during the call.
using FingerprintCallback = void (*)(const std::uint8_t* data, std::size_t bytes, void* user);

// The standard run over a file: 1 when no graph could be built or the error ratio is above
// 0.05 (a ratio that is not a number is not above it); otherwise 0, after calling the callback
// when there are bytes.
int fingerprintFile(const std::string& utf8Path, FingerprintCallback callback, void* user);
int fingerprintRawFile(const std::string& utf8Path, int sampleRate, int channels, bool swapBytes,
                       FingerprintCallback callback, void* user);
