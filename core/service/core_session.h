// The engine's session with the service: signing in (resumed from the settings or anew, with
// the service's challenge answered) and the ordered shut-down of the engine's managers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace core2 {

// The seed of the sign-in hashes when the setting "sign_in_seed" holds none.
inline constexpr std::uint32_t default_sign_in_seed = 0x9747b28cu;

// The sign-in seed: the setting "sign_in_seed" (decimal or 0x hexadecimal), else the default.
std::uint32_t sign_in_seed();

// The 32-bit hash of a text under the sign-in seed: the challenge answer and the password
// hashes, sent as signed 32-bit numbers.
std::uint32_t sign_in_hash(const std::string& text);

} // namespace core2

class core_session
{
public:
    static core_session& instance();
    ~core_session();

    core_session(const core_session&) = delete;
    core_session& operator=(const core_session&) = delete;

    // Resumes the stored sign-in, or sends a login. The callback gets one status: 0 signed
    // in, 1 not trusted, -1 error reply, -2 nothing usable came back. When the session is
    // signed in already (and trusted, if required), nothing happens and the callback is
    // dropped.
    void start(const std::function<void(int)>& callback, bool require_trusted);
    // Stops, in order, the player, the peer-to-peer service, a running microphone recording,
    // the fingerprinter, the request queue, the library commands and the cleaner; then the
    // session is signed out.
    void stop();

    // True once a sign-in was resumed or the service accepted a login, until stop() or an
    // account reset.
    bool is_logged_in() const { return logged_in_.load(); }
    void set_logged_in(bool logged_in) { logged_in_.store(logged_in); }

    // Starts the library cleaner with the chain that says which songs to remove; not while
    // an import runs.
    void start_cleaners();
    // Fingerprints again the songs whose audio the service still wants.
    void resume_fingerprints();
    // Asks for the artworks of uploaded songs that have none.
    void fetch_missing_artworks();

private:
    core_session();

    std::atomic<bool> logged_in_{false};
};
