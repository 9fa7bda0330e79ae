// The records the administration port carries, as items: both ends write and
// read them here, so the client and the server cannot drift apart on an
// item's order or width.
#pragma once
#include "engine/core/wire_items.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"

namespace kvdb {

// An event as added or modified: everything but the last run and the running
// flag, which only the server sets.
void WriteEventItems(ItemWriter& out, const ConfigEventInfo& event);
ConfigEventInfo ReadEventItems(ItemReader& in);

// The six settings and the two address lists, exactly as given: the server
// applies its own bounds after reading.
void WriteSettingsItems(ItemWriter& out, const ConfigSettings& settings);
ConfigSettings ReadSettingsItems(ItemReader& in);

// One main-port session, without the leading "present" flag.
void WriteSessionItems(ItemWriter& out, const AdminSessionInfo& info);
AdminSessionInfo ReadSessionItems(ItemReader& in);

}  // namespace kvdb
