/*
 * Filters messages by an atomic threshold, which may change while other threads log, and formats
 * the rest on the caller's stack; the id helpers make raw bytes printable for such lines.
 */
#include "p2p/p2p_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::atomic<int> threshold{p2p_log_status};

const char* level_name(int level)
{
    switch (level) {
    case p2p_log_warning:
        return "WARNING";
    case p2p_log_status:
        return "STATUS";
    default:
        return "DEBUG";
    }
}

} // namespace

void p2p_set_log_level(int level)
{
    threshold.store(level);
}

int p2p_get_log_level()
{
    return threshold.load();
}

void p2p_log(int level, const char* format, ...)
{
    // Lower numbers are more severe: at threshold 1, levels 0 and 1 pass and 2 returns before any
    // formatting is done.
    if (level > threshold.load())
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char when[32] = "";
    // The C library's 24-character date form, without its newline.
    std::strftime(when, sizeof(when), "%a %b %e %H:%M:%S %Y", &local);

    // Longer text is cut to 1023 characters; vsnprintf still terminates it.
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // One write per line, so that lines of two threads do not interleave.
    std::string line = std::string("(") + when + ") " + level_name(level) + ": " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

const char* p2p_printable_id(const unsigned char* id, char out[33])
{
    return p2p_printable_bytes(id, 32, out);
}

const char* p2p_printable_bytes(const unsigned char* bytes, unsigned length, char* out)
{
    for (unsigned i = 0; i < length; ++i)
        out[i] = (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? char(bytes[i]) : '?';
    out[length] = '\0';
    return out;
}
