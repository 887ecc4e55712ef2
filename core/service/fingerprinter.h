// Placeholder of the fingerprinter until it lands: recognition requests are dropped.
#pragma once

#include "database/library/tables.h"

namespace core2 {

class fingerprinter
{
public:
    static fingerprinter& instance()
    {
        static fingerprinter f;
        return f;
    }
    void recognize_song(song_row&, int) {}
};

} // namespace core2
