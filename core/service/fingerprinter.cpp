#include "core/service/fingerprinter.h"

namespace core2 {

struct fingerprinter::state
{
};

fingerprinter& fingerprinter::instance()
{
    static fingerprinter the_fingerprinter;
    return the_fingerprinter;
}

fingerprinter::fingerprinter() : state_(std::make_shared<state>()) {}

fingerprinter::~fingerprinter()
{
    stop();
}

void fingerprinter::fingerprint_song(const song_row&, int) {}

void fingerprinter::recognize_song(const song_row&, int) {}

bool fingerprinter::identify(const std::string&, int, int, bool, identify_callback, int, int)
{
    return false;
}

void fingerprinter::stop() {}

} // namespace core2
