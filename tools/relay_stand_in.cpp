// Runs the relay stand-in on 127.0.0.1, for trying peer sync by hand:
//   relay_stand_in [--port N] [--private as-pinged|loopback|none]
// then start the players with TAVROLINDE_P2P_SERVER=127.0.0.1 and
// TAVROLINDE_P2P_SERVER_PORT as printed. Every PING is printed as it arrives. Commands on
// standard input, one per line:
//   announce SESSION REQUESTER PEER...   each PEER gets a PONG naming REQUESTER
//   peers                                the known users and their entries
// End of input quits.
#include "support/relay_stand_in.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string dotted(std::uint32_t address)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

void print_entry(const std::string& user, const p2p_peer_entry& entry)
{
    std::printf("%s public %s:%u private port %u private", user.c_str(), dotted(entry.public_address).c_str(),
                p2p_port_to_host(entry.public_port), p2p_port_to_host(entry.private_port));
    // Zero marks an unused slot in the address list and is skipped.
    for (std::uint32_t address : entry.private_addresses)
        if (address)
            std::printf(" %s", dotted(address).c_str());
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::uint16_t port = 0;
    auto mode = test_support::relay_private_addresses::as_pinged;
    for (int i = 1; i < argc; ++i) {
        // An option given last without its value fails this test and ends in the usage message;
        // ++i consumes the value so that it isn't read as an option.
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::uint16_t(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--private") == 0 && i + 1 < argc) {
            const std::string value = argv[++i];
            // "as-pinged" is accepted but changes nothing, since the mode already starts there; an
            // unknown word exits with status 2.
            if (value == "loopback")
                mode = test_support::relay_private_addresses::loopback;
            else if (value == "none")
                mode = test_support::relay_private_addresses::none;
            else if (value != "as-pinged")
                return std::fprintf(stderr, "unknown --private %s\n", value.c_str()), 2;
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--private as-pinged|loopback|none]\n", argv[0]);
            return 2;
        }
    }
    test_support::relay_stand_in relay(mode, port);
    // The port is asked of the relay rather than taken from the option, which stays 0 when none
    // was given.
    std::printf("relay on 127.0.0.1:%u\nTAVROLINDE_P2P_SERVER=127.0.0.1 TAVROLINDE_P2P_SERVER_PORT=%u\n", relay.port(),
                relay.port());
    std::fflush(stdout);

    // Written by the main thread and read by the printer, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread printer([&] {
        // Counts the pings already printed, relying on the list only growing: with 3 shown and 5
        // recorded, entries 3 and 4 are printed.
        std::size_t shown = 0;
        while (!done) {
            const auto pings = relay.pings();
            for (; shown < pings.size(); ++shown)
                std::printf("PING from %s:%u user %s\n", dotted(pings[shown].from_address).c_str(),
                            pings[shown].from_port, pings[shown].user.c_str());
            std::fflush(stdout);
            // The flag is looked at once per round, so quitting can take about 200 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "announce") {
            std::string session, requester, peer;
            std::vector<std::string> peers;
            // Missing words leave these strings empty and the peer list without entries;
            // announce_session gets them as they are, and its result picks the message.
            words >> session >> requester;
            while (words >> peer)
                peers.push_back(peer);
            const bool sent = relay.announce_session(session, requester, peers);
            std::printf("%s\n", sent ? "announced" : "not announced: unknown user or session id not 32 characters");
        } else if (command == "peers") {
            std::vector<std::string> users;
            // Someone who pings repeatedly is listed once, in order of first ping.
            for (const auto& ping : relay.pings())
                if (std::find(users.begin(), users.end(), ping.user) == users.end())
                    users.push_back(ping.user);
            for (const auto& user : users)
                print_entry(user, *relay.peer_entry(user));
        } else if (!command.empty()) {
            // Blank lines are passed over silently; other unknown commands get this help.
            std::printf("commands: announce SESSION REQUESTER PEER... | peers\n");
        }
        std::fflush(stdout);
    }
    // The flag must be set before the join, or the join would wait forever. Joining here also ends
    // the printer's use of the relay before that object is destroyed.
    done = true;
    printer.join();
    return 0;
}
