// Connects the service side to the managers of the engine that it calls (the mood map, the
// import manager, the player, the peer-to-peer manager) and binds where a recognised clip is stored. Start-up calls
// this once, before the session can start.
#pragma once

namespace core2 {

void connect_engine_links();

} // namespace core2
