#include "core/player/listens.h"

namespace core2 {

// Storing and uploading listens arrive with the service client; until then the actions are
// counted and posted but not kept.
void add_listen_command::execute() {}

void upload_listens_command::execute() {}

} // namespace core2
