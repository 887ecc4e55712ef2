#pragma once

#include <string>

class MediaGraph;
class NotificationSink;

// The graph that plays one song: source, [channel conversion], [rate conversion], buffering,
// volume, output. The renderer keeps one graph and rebuilds it around its four fixed filters
// (source, volume, output, buffering) for every song.

// The volume of a new player graph.
inline constexpr double firstPlayerGraphVolume = 0.5;

// Rebuilds `graph` for the song when it holds the four fixed filters (keeping its volume), else
// destroys it and makes a new graph at firstPlayerGraphVolume. Null when the song cannot be played; the
// graph passed in no longer exists then. `outputFailed`, when given, tells whether the song was
// read but the sound output could not be opened for it (false when the file was at fault).
MediaGraph* openPlayerGraph(MediaGraph* graph, const std::string& utf8Path, int quality, int bufferSeconds,
                            NotificationSink* sink, bool* outputFailed = nullptr);
MediaGraph* createPlayerGraph(const std::string& utf8Path, int quality, double volume, int bufferSeconds,
                              NotificationSink* sink, bool* outputFailed = nullptr);
// Opens the song in the graph's source (filter 0) and connects the chain through the volume
// (1), output (2) and buffering (3) filters. Returns the graph, or null after destroying it.
MediaGraph* buildPlayerChain(MediaGraph* graph, const std::string& utf8Path, int quality, int bufferSeconds,
                             bool* outputFailed = nullptr);
