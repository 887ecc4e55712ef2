// The engine's log: standard error, one line per message, "(time) LEVEL: message".
#pragma once

enum p2p_log_level : int {
    p2p_log_warning = 0,
    p2p_log_status = 1,
    p2p_log_debug = 2,
};

// Lines above the threshold are dropped; the default is p2p_log_status.
void p2p_set_log_level(int level);
int p2p_get_log_level();

void p2p_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Copies a 32-byte id into a terminated 33-byte buffer for a log line; bytes that are not
// printable show as '?', so that a peer cannot write control characters into the log.
const char* p2p_printable_id(const unsigned char* id, char out[33]);
// The same for `length` bytes of any peer text; out holds length + 1 characters.
const char* p2p_printable_bytes(const unsigned char* bytes, unsigned length, char* out);
