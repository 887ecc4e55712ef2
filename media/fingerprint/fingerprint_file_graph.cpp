/*
 * Builds no graph: the result is null for every path.
 */
#include "media/fingerprint/fingerprint_graph.h"

std::unique_ptr<FPMediaGraph> createFileFingerprintGraph(const std::string&, NotificationSink*)
{
    return nullptr;
}
