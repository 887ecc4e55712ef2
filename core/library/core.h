// The library side of the engine as the rest of the program sees it.
#pragma once

namespace core2 {

class core
{
public:
    // Receives the service's answers for the library (core/service/sink.h).
    class sink;
};

} // namespace core2
