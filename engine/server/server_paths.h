// Files a client names on the server's machine (backup archives for now) are
// confined to the database's own folder: a relative name is taken inside it,
// an absolute one must lead into it, ".." is refused, and so is a symbolic
// link in the file's place. Without this, any user with the backup right
// could make the server write (or, with the restore right, read) any file the
// server's account can reach.
#pragma once
#include <string>

#include "engine/core/engine_error.h"

namespace kvdb {

// The full path of `given` inside `folder`, every link of its folder part
// resolved; raises KVDB_REMOTENOTAUTH with `refusal` as context when it lies
// elsewhere, names a link, or its folder does not exist.
std::string ConfineToFolder(const std::string& folder, const std::string& given, const ErrorArgs& refusal);

}  // namespace kvdb
