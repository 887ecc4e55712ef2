// The response classes of the service calls, by message id.
#include "core/service/account_messages.h"
#include "core/service/data_messages.h"
#include "core/service/json_rpc.h"
#include "core/service/login_messages.h"
#include "core/service/peer_messages.h"
#include "core/service/upload_messages.h"

namespace core2 {

// Ties each message id to the factory of its response class. make_response is handed over without
// being called, so no response is created here. The id in a line has to be the one the class gives
// itself: login_response sets login_id in its constructor and is registered under login_id.
void add_message_responses(response_registry& registry)
{
    registry.add(login_id, make_response<login_response>);
    registry.add(login_challenge_id, make_response<login_challenge_response>);
    registry.add(upload_songs_id, make_response<upload_songs_response>);
    registry.add(upload_playlists_id, make_response<upload_playlists_response>);
    registry.add(get_mood_map_id, make_response<get_mood_map_response>);
    registry.add(upload_listens_id, make_response<upload_listens_response>);
    registry.add(get_artwork_id, make_response<get_artwork_response>);
    // High-priority artwork is a call with its own id and class, so the line above does not cover
    // it.
    registry.add(get_artwork_high_priority_id, make_response<get_artwork_high_priority_response>);
    registry.add(artwork_preference_id, make_response<artwork_preference_response>);
    registry.add(song_recognize_id, make_response<song_recognize_response>);
    registry.add(get_tags_id, make_response<get_tags_response>);
    registry.add(account_register_id, make_response<account_register_response>);
    registry.add(account_set_features_id, make_response<account_set_features_response>);
    registry.add(account_get_features_id, make_response<account_get_features_response>);
    registry.add(account_change_password_id, make_response<account_change_password_response>);
    registry.add(get_account_online_peers_id, make_response<get_account_online_peers_response>);
    // get_song_peers_response inherits its fields and parsing from the online-peers response, but
    // it sets its own id and so needs its own entry.
    registry.add(get_song_peers_id, make_response<get_song_peers_response>);
}

} // namespace core2
