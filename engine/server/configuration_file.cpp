// The configuration file: the 8-byte version, then the body, compressed at
// level 9 and encrypted with the MD5 digest of the configuration password
// (whole 8-byte blocks, chaining afresh, a shorter tail left plain).
//
// Body, in order (little-endian; a text is a 4-byte length 0..255 and its
// bytes; a list is a 4-byte count and its entries):
//   allow list, block list (texts); logins disabled (1); maximum connections,
//   connection time-out, reaper interval, dead session expiry, dead sessions
//   kept (2 each); temporary folder (text);
//   users: name, display text, password, description (texts), administrator
//     (1), maximum connections (2, from 40900 on);
//   databases: name, description (text, from 42200 on), directory (text),
//     user entries: pattern (text), rights (4);
//   procedures (only above 40400): name, description (text, from 42300 on),
//     user entries: pattern (text), rights (4);
//   events: name, description (texts), run kind (1), start date, end date,
//     start time, end time (8-byte date-times), interval (4: the interval in
//     the low half, the Sunday and Monday flags repeated in the high half),
//     day flags (7), day of month (1), weekday (1), month flags (12), last
//     run (8).
// Bytes after the last event are ignored.
//
// Reading is all or nothing: the whole image is decoded into a fresh set of
// records, which replace the configuration's only when every byte made sense.
// Writing never touches the file in place: the new image goes to a temporary
// file in the same folder, is flushed, the present file is copied to the
// previous copy, and the new file is renamed over the present one.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine/core/coding.h"
#include "engine/core/compression.h"
#include "engine/core/locales.h"
#include "engine/core/md5.h"
#include "engine/core/password_hash.h"
#include "engine/server/configuration.h"
#include "engine/server/configuration_records.h"

namespace kvdb {

using Guard = std::lock_guard<std::recursive_mutex>;

namespace {

constexpr int64_t kFirstBodyVersion = 40000;  // older: the scrambled layout
constexpr int64_t kProceduresAfter = 40400;   // procedures section above this
constexpr int64_t kUserMaxConnectionsFrom = 40900;
constexpr int64_t kDatabaseDescriptionFrom = 42200;
constexpr int64_t kProcedureDescriptionFrom = 42300;
// A configuration is a few kilobytes; these bounds keep a hostile file from
// costing more than a moment and a little memory.
constexpr size_t kMaxFileSize = size_t(16) << 20;
constexpr size_t kMaxBodySize = size_t(64) << 20;

// A fault in the image; the message is the reason the caller reports.
struct ImageError {
  std::string reason;
};
[[noreturn]] void Fail(std::string reason) { throw ImageError{std::move(reason)}; }

class BodyReader {
 public:
  BodyReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  const uint8_t* Take(size_t n, const char* what) {
    if (size_ - pos_ < n) Fail(std::string("the body ends inside ") + what + " at byte " + std::to_string(pos_));
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  uint8_t U8(const char* what) { return GetU8(Take(1, what)); }
  uint16_t U16(const char* what) { return GetU16(Take(2, what)); }
  uint32_t U32(const char* what) { return GetU32(Take(4, what)); }
  double F64(const char* what) {
    const double v = GetF64(Take(8, what));
    // A date-time that is not a number would poison every comparison.
    if (v != v) Fail(std::string(what) + " is not a number");
    return v;
  }
  std::string Text(const char* what) {
    const int32_t n = GetI32(Take(4, what));
    if (n < 0 || size_t(n) > kConfigTextMax) Fail(std::string(what) + " has the length " + std::to_string(n));
    const uint8_t* p = Take(size_t(n), what);
    return std::string(reinterpret_cast<const char*>(p), size_t(n));
  }
  // A list count: at least `entry_size` bytes per entry must follow.
  size_t Count(const char* what, size_t entry_size) {
    const int32_t n = GetI32(Take(4, what));
    if (n < 0) Fail(std::string(what) + " has the count " + std::to_string(n));
    if (size_t(n) > (size_ - pos_) / entry_size)
      Fail(std::string(what) + " has the count " + std::to_string(n) + ", more than the body holds");
    return size_t(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class BodyWriter {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Put(&v, 2); }
  void U32(uint32_t v) { Put(&v, 4); }
  void I32(int32_t v) { Put(&v, 4); }
  void F64(double v) { Put(&v, 8); }
  void Bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  void Text(const std::string& s) {
    const std::string t = CutConfigText(s);
    I32(int32_t(t.size()));
    Bytes(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  }
  std::vector<uint8_t>& out() { return out_; }

 private:
  void Put(const void* v, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(v);
    out_.insert(out_.end(), p, p + n);
  }
  std::vector<uint8_t> out_;
};

// What one decoded image holds.
struct ImageContents {
  ConfigSettings settings;
  ConfigNameList<ConfigUserRecord> users;
  ConfigNameList<ConfigDatabaseRecord> databases;
  ConfigNameList<ConfigProcedureRecord> procedures;
  ConfigNameList<ConfigEventRecord> events;
};

void ReadRightsList(BodyReader& r, ConfigNameList<ConfigRightsRecord>& list) {
  const size_t n = r.Count("a user entry list", 8);
  for (size_t i = 0; i < n; ++i) {
    ConfigRightsRecord e;
    e.name = r.Text("a user entry's name");
    e.rights = r.U32("a user entry's rights");
    list.Add(std::move(e));  // a repeated name is dropped
  }
}

void ReadBody(BodyReader& r, int64_t version, ImageContents& c) {
  for (auto* list : {&c.settings.allow_list, &c.settings.block_list}) {
    const size_t n = r.Count("an address list", 4);
    for (size_t i = 0; i < n; ++i) list->push_back(r.Text("an address pattern"));
  }
  c.settings.logins_disabled = r.U8("the logins setting") != 0;
  c.settings.max_connections = r.U16("the maximum connections");
  c.settings.connection_timeout = r.U16("the connection time-out");
  c.settings.reaper_interval = r.U16("the reaper interval");
  c.settings.dead_session_expiry = r.U16("the dead session expiry");
  c.settings.dead_sessions_kept = r.U16("the dead sessions kept");
  c.settings.temp_directory = r.Text("the temporary folder");

  const size_t users = r.Count("the user list", 17);
  for (size_t i = 0; i < users; ++i) {
    ConfigUserRecord u;
    u.name = r.Text("a user name");
    u.display_text = r.Text("a user's display text");
    u.password = r.Text("a user's password");
    u.description = r.Text("a user's description");
    u.administrator = r.U8("a user's administrator flag") != 0;
    u.max_connections =
        version >= kUserMaxConnectionsFrom ? r.U16("a user's maximum connections") : kDefaultUserMaxConnections;
    c.users.Add(std::move(u));
  }

  const size_t databases = r.Count("the database list", 12);
  for (size_t i = 0; i < databases; ++i) {
    ConfigDatabaseRecord d;
    d.name = r.Text("a database name");
    if (version >= kDatabaseDescriptionFrom) d.description = r.Text("a database description");
    d.directory = r.Text("a database folder");
    ReadRightsList(r, d.users);
    c.databases.Add(std::move(d));
  }

  if (version > kProceduresAfter) {
    const size_t procedures = r.Count("the procedure list", 8);
    for (size_t i = 0; i < procedures; ++i) {
      ConfigProcedureRecord p;
      p.name = r.Text("a procedure name");
      if (version >= kProcedureDescriptionFrom) p.description = r.Text("a procedure description");
      ReadRightsList(r, p.users);
      c.procedures.Add(std::move(p));
    }
  }

  const size_t events = r.Count("the event list", 74);
  for (size_t i = 0; i < events; ++i) {
    ConfigEventRecord e;
    ConfigEventInfo& v = e.info;
    e.name = r.Text("an event name");
    v.description = r.Text("an event description");
    v.run_kind = r.U8("an event's run kind");
    v.start_date = r.F64("an event's start date");
    v.end_date = r.F64("an event's end date");
    v.start_time = r.F64("an event's start time");
    v.end_time = r.F64("an event's end time");
    v.interval = uint16_t(r.U32("an event's interval") & 0xFFFF);
    const uint8_t* days = r.Take(7, "an event's day flags");
    std::copy(days, days + 7, v.day_flags.begin());
    v.day_of_month = r.U8("an event's day of month");
    v.weekday = r.U8("an event's weekday");
    const uint8_t* months = r.Take(12, "an event's month flags");
    std::copy(months, months + 12, v.month_flags.begin());
    v.last_run = r.F64("an event's last run");
    c.events.Add(std::move(e));
  }
}

void WriteRightsList(BodyWriter& w, const ConfigNameList<ConfigRightsRecord>& list) {
  w.I32(int32_t(list.size()));
  for (const auto& e : list.items()) {
    w.Text(e.name);
    w.U32(e.rights);
  }
}

std::string ErrnoText(int error) { return strerror(error); }

int DefaultWriteAll(int fd, const uint8_t* data, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    count -= size_t(n);
  }
  return 0;
}
int DefaultSync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
int DefaultRename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads a whole file; an errno value on failure, EFBIG beyond the cap.
int ReadWholeFile(const std::string& name, std::vector<uint8_t>& data) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    if (data.size() + size_t(n) > kMaxFileSize) {
      error = EFBIG;
      break;
    }
    data.insert(data.end(), buffer, buffer + n);
  }
  ::close(fd);
  return error;
}

}  // namespace

void TConfiguration::Impl::BuildKey() {
  const MD5Digest digest = MD5String(password);
  cipher = CipherContext::Create(digest.data(), digest.size());
}

void TConfiguration::SetPassword(const std::string& password) {
  ChangeGuard guard(*this);
  const std::string text = CutConfigText(password);
  if (CompareLocaleText(0, text, impl_->password, true) == 0 && text.size() == impl_->password.size()) return;
  impl_->password = text;
  impl_->BuildKey();
}

std::string TConfiguration::CompleteFileName(const std::string& name) {
  size_t b = 0, e = name.size();
  while (b < e && (name[b] == ' ' || name[b] == '\t')) ++b;
  while (e > b && (name[e - 1] == ' ' || name[e - 1] == '\t')) --e;
  std::string out = name.substr(b, e - b);
  if (out.empty()) out = "kvdbsrvr";
  const bool has_ext = out.size() >= 4 && CompareLocaleText(0, out.substr(out.size() - 4), ".scf", true) == 0;
  if (!has_ext) out += ".scf";
  return out;
}

void TConfiguration::SetFileName(const std::string& name) {
  ChangeGuard guard(*this);
  impl_->file_name = CompleteFileName(name);
}

std::string TConfiguration::FileName() const {
  Guard guard(lock_);
  return impl_->file_name.empty() ? CompleteFileName("") : impl_->file_name;
}

std::string TConfiguration::PreviousCopyName() const {
  const std::string name = FileName();
  return name.substr(0, name.size() - 4) + ".scb";
}

std::string TConfiguration::LastSaveError() const {
  Guard guard(lock_);
  return impl_->last_save_error;
}

bool TConfiguration::IsModified() const {
  Guard guard(lock_);
  return impl_->modified;
}

void TConfiguration::ReadFileImage(const uint8_t* data, size_t size) {
  ChangeGuard guard(*this);
  ImageContents contents;
  try {
    if (size < 8) Fail("the file is shorter than its 8-byte version");
    const int64_t version = GetI64(data);
    if (version < kFirstBodyVersion)
      Fail("version " + std::to_string(version) + " is older than 4.00, whose layout is not read");
    if (size == 8) Fail("the file has no body");
    std::vector<uint8_t> sealed(data + 8, data + size);
    impl_->cipher->DecryptBuffer(sealed.data(), sealed.size());
    std::vector<uint8_t> body;
    try {
      body = ZDecompressBuffer(sealed.data(), sealed.size(), kMaxBodySize);
    } catch (const std::exception&) {
      Fail(
          "the body does not decrypt and decompress (a wrong configuration password, or a "
          "damaged file)");
    }
    BodyReader reader(body.data(), body.size());
    ReadBody(reader, version, contents);
  } catch (const ImageError& error) {
    throw EConfigurationError({}, error.reason);
  }
  Impl& d = *impl_;
  d.settings = std::move(contents.settings);
  d.users = std::move(contents.users);
  d.databases = std::move(contents.databases);
  d.procedures = std::move(contents.procedures);
  d.events = std::move(contents.events);
}

std::vector<uint8_t> TConfiguration::WriteFileImage() {
  ChangeGuard guard(*this);
  const Impl& d = *impl_;
  BodyWriter w;
  for (const auto* list : {&d.settings.allow_list, &d.settings.block_list}) {
    w.I32(int32_t(list->size()));
    for (const std::string& s : *list) w.Text(s);
  }
  w.U8(d.settings.logins_disabled ? 1 : 0);
  w.U16(d.settings.max_connections);
  w.U16(d.settings.connection_timeout);
  w.U16(d.settings.reaper_interval);
  w.U16(d.settings.dead_session_expiry);
  w.U16(d.settings.dead_sessions_kept);
  w.Text(d.settings.temp_directory);
  w.I32(int32_t(d.users.size()));
  for (const auto& u : d.users.items()) {
    w.Text(u.name);
    w.Text(u.display_text);
    w.Text(u.password);
    w.Text(u.description);
    w.U8(u.administrator ? 1 : 0);
    w.U16(u.max_connections);
  }
  w.I32(int32_t(d.databases.size()));
  for (const auto& db : d.databases.items()) {
    w.Text(db.name);
    w.Text(db.description);
    w.Text(db.directory);
    WriteRightsList(w, db.users);
  }
  w.I32(int32_t(d.procedures.size()));
  for (const auto& p : d.procedures.items()) {
    w.Text(p.name);
    w.Text(p.description);
    WriteRightsList(w, p.users);
  }
  w.I32(int32_t(d.events.size()));
  for (const auto& e : d.events.items()) {
    const ConfigEventInfo& v = e.info;
    w.Text(e.name);
    w.Text(v.description);
    w.U8(v.run_kind);
    w.F64(v.start_date);
    w.F64(v.end_date);
    w.F64(v.start_time);
    w.F64(v.end_time);
    w.U32(uint32_t(v.interval) | uint32_t(v.day_flags[0]) << 16 | uint32_t(v.day_flags[1]) << 24);
    w.Bytes(v.day_flags.data(), 7);
    w.U8(v.day_of_month);
    w.U8(v.weekday);
    w.Bytes(v.month_flags.data(), 12);
    w.F64(v.last_run);
  }
  std::vector<uint8_t> sealed = ZCompressBuffer(w.out().data(), w.out().size(), 9);
  impl_->cipher->EncryptBuffer(sealed.data(), sealed.size());
  std::vector<uint8_t> image(8);
  PutI64(image.data(), kConfigFileVersion);
  image.insert(image.end(), sealed.begin(), sealed.end());
  return image;
}

void TConfiguration::LoadFromFile() {
  ChangeGuard guard(*this);
  Impl& d = *impl_;
  const std::string name = FileName();
  d.Clear();
  d.unreadable_file = false;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) {
    SetDefaults();
    d.modified = false;
    return;
  }
  std::string reason;
  std::vector<uint8_t> data;
  if (const int error = ReadWholeFile(name, data)) {
    reason = error == EFBIG ? "the file is larger than a configuration can be" : ErrnoText(error);
  } else {
    try {
      ReadFileImage(data.data(), data.size());
    } catch (const EConfigurationError& e) {
      reason = e.reason();
    }
  }
  if (!reason.empty()) {
    // Nothing of what was read stays, and the file is left for a person to
    // look at: no save may write over it.
    d.Clear();
    SetDefaults();
    d.unreadable_file = true;
    d.modified = false;
    d.Log(2, "Configuration file " + name + " could not be read: " + reason + "; the server does not start");
    throw EConfigurationError(name, reason);
  }
  // Passwords an older build kept as plain text are hashed at the next save;
  // make sure there is one.
  bool plain = false;
  for (const auto& u : d.users.items())
    if (!IsHashLike(u.password)) plain = true;
  d.modified = plain;
}

bool TConfiguration::SaveToFile() {
  ChangeGuard guard(*this);
  Impl& d = *impl_;
  if (!d.modified) return true;
  const std::string name = FileName();
  auto fail = [&](const std::string& message) {
    d.last_save_error = message;
    d.Log(2, "Server could not save configuration file to disk - " + message);
    return false;
  };
  if (d.unreadable_file)
    return fail("the file " + name +
                " could not be read when the server started and is kept as "
                "it is");
  try {
    for (auto& u : d.users.items())
      if (!IsHashLike(u.password)) u.password = HashPassword(u.password, d.password_hash_cost);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::vector<uint8_t> image;
  try {
    image = WriteFileImage();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const auto write_all = d.file_ops.write_all ? d.file_ops.write_all : DefaultWriteAll;
  const auto sync = d.file_ops.sync ? d.file_ops.sync : DefaultSync;
  const auto rename = d.file_ops.rename ? d.file_ops.rename : DefaultRename;

  // Writes `bytes` to a new temporary file beside `target`; its name, or an
  // error text.
  auto write_temporary = [&](const std::string& target, const uint8_t* bytes, size_t count,
                             std::string& temp_name) -> std::string {
    std::string pattern = target + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return "cannot create a file beside " + target + ": " + ErrnoText(errno);
    temp_name = pattern;
    int error = write_all(fd, bytes, count);
    if (!error) error = sync(fd);
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
      ::unlink(temp_name.c_str());
      return "cannot write " + target + ": " + ErrnoText(error);
    }
    return {};
  };

  std::string new_file;
  if (std::string e = write_temporary(name, image.data(), image.size(), new_file); !e.empty()) return fail(e);
  // The present file becomes the previous copy, byte for byte, before the new
  // one takes its place.
  std::vector<uint8_t> previous;
  const int read_error = ReadWholeFile(name, previous);
  if (read_error == 0) {
    const std::string copy_name = PreviousCopyName();
    std::string copy_file;
    if (std::string e = write_temporary(copy_name, previous.data(), previous.size(), copy_file); !e.empty()) {
      ::unlink(new_file.c_str());
      return fail(e);
    }
    if (const int error = rename(copy_file, copy_name)) {
      ::unlink(copy_file.c_str());
      ::unlink(new_file.c_str());
      return fail("cannot replace " + copy_name + ": " + ErrnoText(error));
    }
  } else if (read_error != ENOENT) {
    ::unlink(new_file.c_str());
    return fail("cannot read " + name + " to keep its previous copy: " + ErrnoText(read_error));
  }
  if (const int error = rename(new_file, name)) {
    ::unlink(new_file.c_str());
    return fail("cannot replace " + name + ": " + ErrnoText(error));
  }
  // The renames reach the disk with the folder.
  const int dir = ::open(FolderOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  d.last_save_error.clear();
  return true;
}

}  // namespace kvdb
