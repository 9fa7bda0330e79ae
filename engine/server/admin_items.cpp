// The administration port's record items (see admin_items.h).
#include "engine/server/admin_items.h"

namespace kvdb {

// The Write and Read functions of a record list the same fields in the same order and with
// matching item kinds, so a field added, moved or widened in one must change in the other too.
// Flags travel as a U8 of 1 or 0.
void WriteEventItems(ItemWriter& out, const ConfigEventInfo& e) {
  out.Text(e.description);
  out.U8(e.run_kind);
  out.F64(e.start_date);
  out.F64(e.end_date);
  out.F64(e.start_time);
  out.F64(e.end_time);
  out.U16(e.interval);
  out.Bytes(e.day_flags.data(), e.day_flags.size());
  out.U8(e.day_of_month);
  out.U8(e.weekday);
  out.Bytes(e.month_flags.data(), e.month_flags.size());
}

ConfigEventInfo ReadEventItems(ItemReader& in) {
  ConfigEventInfo e;
  e.description = in.Text();
  e.run_kind = in.U8();
  e.start_date = in.F64();
  e.end_date = in.F64();
  e.start_time = in.F64();
  e.end_time = in.F64();
  e.interval = in.U16();
  // Fixed fills the array in place for the array's own length, the same length WriteEventItems
  // passes to Bytes. Resizing day_flags or month_flags therefore changes the record on the wire.
  in.Fixed(e.day_flags.data(), e.day_flags.size());
  e.day_of_month = in.U8();
  e.weekday = in.U8();
  in.Fixed(e.month_flags.data(), e.month_flags.size());
  return e;
}

void WriteSettingsItems(ItemWriter& out, const ConfigSettings& s) {
  out.U8(s.logins_disabled ? 1 : 0);
  out.U16(s.max_connections);
  out.U16(s.connection_timeout);
  out.U16(s.reaper_interval);
  out.U16(s.dead_session_expiry);
  out.U16(s.dead_sessions_kept);
  out.Text(s.temp_directory);
  out.Names(s.allow_list);
  out.Names(s.block_list);
}

ConfigSettings ReadSettingsItems(ItemReader& in) {
  ConfigSettings s;
  // A non-zero byte counts as set, though the writer sends just 1 or 0.
  s.logins_disabled = in.U8() != 0;
  s.max_connections = in.U16();
  s.connection_timeout = in.U16();
  s.reaper_interval = in.U16();
  s.dead_session_expiry = in.U16();
  s.dead_sessions_kept = in.U16();
  s.temp_directory = in.Text();
  s.allow_list = in.Names();
  s.block_list = in.Names();
  return s;
}

// Both times go out as F64 day numbers, already converted by GetSessionInfo; the caller puts its
// U8 of 1 in front of these items.
void WriteSessionItems(ItemWriter& out, const AdminSessionInfo& info) {
  out.U32(info.handle);
  out.F64(info.created);
  out.F64(info.last_connection_change);
  out.Text(info.user_name);
  out.Text(info.client_address);
  out.U8(info.encrypted ? 1 : 0);
  out.Text(info.last_client_address);
}

AdminSessionInfo ReadSessionItems(ItemReader& in) {
  AdminSessionInfo info;
  info.handle = in.U32();
  info.created = in.F64();
  info.last_connection_change = in.F64();
  info.user_name = in.Text();
  info.client_address = in.Text();
  info.encrypted = in.U8() != 0;
  info.last_client_address = in.Text();
  return info;
}

}  // namespace kvdb
