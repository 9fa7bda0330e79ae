// Upgrade of older table formats: TDataCursor::UpgradeTable, the conversion
// of old default texts and the reading of an old data header (see
// table_upgrade.h for the old layouts and the order in which files move).
//
// Everything read from the old files is checked before it sizes or addresses
// anything: field counts and offsets against the old record, references
// against the old files' lengths, chains against loops.
#include "engine/cursor/table_upgrade.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/date_routines.h"
#include "engine/core/error_codes.h"
#include "engine/core/locales.h"
#include "engine/core/md5.h"
#include "engine/core/numeric_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_repair.h"
#include "engine/expr/value.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/commit_journal.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/index_file.h"

namespace kvdb {

namespace old_format {

int32_t BlockNumberFromOffset(int64_t offset, uint32_t block_size) {
  if (offset == 0) return 0;
  // An offset inside the header or past what a block number can say names
  // no block; the largest number is beyond every file, so the repair reports
  // and drops the reference instead of following it.
  if (block_size == 0 || offset < int64_t(kBlobHeaderSize)) return INT32_MAX;
  const int64_t n = (offset - int64_t(kBlobHeaderSize)) / int64_t(block_size) + 1;
  return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

}  // namespace old_format

namespace {

using namespace old_format;

const std::string kUpgradedTo = std::string(" upgraded to ") + "latest table version " + kCurrentTableVersionText;

std::string ShortText(const uint8_t* p, size_t capacity) { return GetShortText(p, capacity); }

// The file name of the table with an extension, in the folder.
std::string TablePath(TDataDirectory* folder, const std::string& table, const std::string& ext) {
  return folder->Path() + TableFileName(table, folder->FileSettings().data_ext, ext);
}

// An old or new file read or written whole-buffer at a time.
struct PlainFile {
  TEngineFile file;
  PlainFile(const std::string& name, bool memory) {
    file.SetFileName(name);
    file.SetInMemory(memory);
  }
  ~PlainFile() {
    try {
      file.Close();
    } catch (...) {
    }
  }
};

bool FileExists(const std::string& name, bool memory) {
  TEngineFile f;
  f.SetFileName(name);
  f.SetInMemory(memory);
  return f.Exists();
}

void DeleteIfExists(const std::string& name, bool memory) {
  TEngineFile f;
  f.SetFileName(name);
  f.SetInMemory(memory);
  if (f.Exists()) f.Delete();
}

void RenameFile(const std::string& from, const std::string& to, bool memory) {
  TEngineFile f;
  f.SetFileName(from);
  f.SetInMemory(memory);
  f.Rename(to);
}

// Reads up to `count` bytes at `offset`; the count read.
uint32_t ReadSome(TEngineFile& f, int64_t offset, uint8_t* buffer, uint32_t count) {
  return f.ReadAt(offset, buffer, count, true);
}

// Whether the first bytes of a file are a current-format table file header.
bool IsCurrentFormatHeader(const uint8_t* image, uint32_t size) {
  if (size < 25) return false;
  Digest16 signature{};
  std::memcpy(signature.data(), image + 9, 16);
  return CheckVersionAndSignature(image[8], signature, CurrentTableFileSettings()) == 0;
}

// The version byte of a data file (its first 127 bytes), or -1 when shorter.
int ReadDataVersion(const std::string& name, bool memory, uint8_t* image) {
  PlainFile f(name, memory);
  f.file.SetExclusive(false);
  f.file.Open();
  const uint32_t got = ReadSome(f.file, 0, image, kHeaderSize);
  return got < kHeaderSize ? -1 : image[kVersion];
}

// Key size of an index over the new fields: per field its not-null byte and
// key bytes, and the RecordID behind the fields of a non-unique index.
uint16_t ComputeKeySize(const IndexDescriptor& d, const std::vector<FieldDescriptor>& fields) {
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < d.field_count; ++i) {
    const int16_t n = d.fields[i];
    uint32_t key = 0;
    if (n == kRecordIdFieldNumber) {
      key = 4;
    } else if (n == kRecordHashFieldNumber) {
      key = 16;
    } else {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldDescriptor& f) { return f.number == n; });
      if (it == fields.end()) return 0;
      key = FieldKeySize(it->data_type, it->physical_size);
    }
    bytes += key + 1;
  }
  bytes += d.unique ? 0 : 4;
  return bytes > 0xFFFF ? 0 : uint16_t(bytes);
}

// ---- locale texts of the old value texts ----

bool ParseUnsigned(std::string_view s, int& value) {
  if (s.empty() || s.size() > 9) return false;
  value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  return true;
}

std::vector<std::string_view> SplitOn(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == separator) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A date in the locale's short date form (day, month and year in the order
// its format gives them); a date-time value.
bool ParseLocaleDate(std::string_view text, const FormatSettings& fs, double& value) {
  std::vector<std::string_view> parts = SplitOn(Trim(text), fs.date_separator ? fs.date_separator : '/');
  if (parts.size() != 3) return false;
  // The order of d, m and y in the short date format; year-month-day without one.
  std::string order;
  for (char ch : fs.short_date_format) {
    const char l = char(std::tolower(static_cast<unsigned char>(ch)));
    if ((l == 'd' || l == 'm' || l == 'y') && order.find(l) == std::string::npos) order += l;
  }
  if (order.size() != 3) order = "ymd";
  int v[3];
  for (int i = 0; i < 3; ++i)
    if (!ParseUnsigned(parts[size_t(i)], v[i])) return false;
  int year = 0, month = 0, day = 0;
  for (int i = 0; i < 3; ++i) {
    if (order[size_t(i)] == 'y') year = v[i];
    if (order[size_t(i)] == 'm') month = v[i];
    if (order[size_t(i)] == 'd') day = v[i];
  }
  if (parts[order.find('y')].size() <= 2) year += year < 50 ? 2000 : 1900;
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  value = EncodeDate(year, month, day);
  return true;
}

// A time of day with the locale's separator, optional seconds and
// milliseconds and an optional AM or PM mark; a fraction of a day.
bool ParseLocaleTime(std::string_view text, const FormatSettings& fs, double& value) {
  std::string_view t = Trim(text);
  int add_hours = -1;  // -1: 24-hour clock
  auto ends_with = [&](const std::string& mark) {
    if (mark.empty() || t.size() < mark.size()) return false;
    for (size_t i = 0; i < mark.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(t[t.size() - mark.size() + i])) !=
          std::toupper(static_cast<unsigned char>(mark[i])))
        return false;
    return true;
  };
  for (const auto& [mark, hours] :
       {std::pair<std::string, int>{fs.time_am_string.empty() ? "AM" : fs.time_am_string, 0},
        std::pair<std::string, int>{fs.time_pm_string.empty() ? "PM" : fs.time_pm_string, 12}}) {
    if (ends_with(mark)) {
      t = Trim(t.substr(0, t.size() - mark.size()));
      add_hours = hours;
      break;
    }
  }
  std::vector<std::string_view> parts = SplitOn(t, fs.time_separator ? fs.time_separator : ':');
  if (parts.size() < 2 || parts.size() > 3) return false;
  int h = 0, m = 0, s = 0, ms = 0;
  if (!ParseUnsigned(parts[0], h) || !ParseUnsigned(parts[1], m)) return false;
  if (parts.size() == 3) {
    std::string_view sec = parts[2];
    const size_t dot = sec.find_first_of(".,");
    if (dot != std::string_view::npos) {
      if (!ParseUnsigned(sec.substr(dot + 1), ms) || sec.size() - dot - 1 > 3) return false;
      for (size_t k = sec.size() - dot - 1; k < 3; ++k) ms *= 10;
      sec = sec.substr(0, dot);
    }
    if (!ParseUnsigned(sec, s)) return false;
  }
  if (add_hours >= 0) {
    if (h < 1 || h > 12) return false;
    h = h % 12 + add_hours;
  }
  if (h > 23 || m > 59 || s > 59) return false;
  value = (double(h) * 3600000.0 + double(m) * 60000.0 + double(s) * 1000.0 + double(ms)) / 86400000.0;
  return true;
}

// A number with the locale's decimal and thousand separators.
bool ParseLocaleNumber(std::string_view text, const FormatSettings& fs, double& value) {
  std::string plain;
  for (char ch : Trim(text)) {
    if (ch == fs.thousand_separator && ch != fs.decimal_separator) continue;
    plain += ch == fs.decimal_separator ? '.' : ch;
  }
  if (plain.empty()) return false;
  char* end = nullptr;
  value = std::strtod(plain.c_str(), &end);
  return end && *end == '\0' && std::isfinite(value);
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string ConvertValueText(const std::string& text, uint8_t type, uint32_t locale) {
  if (text.empty()) return text;
  FormatSettings fs;
  GetLocaleSettings(locale, fs);
  const std::string_view t = Trim(text);
  double v = 0;
  switch (type) {
    case dtDate:
      if (SameWord(t, "DATE")) return "CURRENT_DATE";
      if (ParseLocaleDate(t, fs, v)) return DateToText(v);
      return text;
    case dtTime:
      if (SameWord(t, "TIME")) return "CURRENT_TIME";
      if (ParseLocaleTime(t, fs, v)) return TimeToText(true, v);
      return text;
    case dtTimeStamp: {
      if (SameWord(t, "NOW")) return "CURRENT_TIMESTAMP";
      if (SameWord(t, "DATE")) return "CURRENT_DATE";
      if (SameWord(t, "TIME")) return "CURRENT_TIME";
      const size_t space = t.find(' ');
      double d = 0, tm = 0;
      if (space != std::string_view::npos && ParseLocaleDate(t.substr(0, space), fs, d) &&
          ParseLocaleTime(t.substr(space + 1), fs, tm))
        return TimestampToText(true, d + tm);
      if (ParseLocaleDate(t, fs, d)) return DateToText(d);
      if (ParseLocaleTime(t, fs, tm)) return TimeToText(true, tm);
      return text;
    }
    case dtFloat:
      if (ParseLocaleNumber(t, fs, v)) return FloatToText(v);
      return text;
    case dtBcd:
      if (ParseLocaleNumber(t, fs, v) && std::fabs(v) < 9.2e14)
        return CurrencyToText(int64_t(std::llround(v * 10000.0)));
      return text;
    default: return text;
  }
}

// The password check of a new data header: the password's digest enciphered
// with its own key.
Digest16 PasswordCheckFor(const TDataPassword& password) {
  Digest16 check{};
  std::memcpy(check.data(), password.GetDigest().data(), check.size());
  if (password.Key()) password.Key()->EncryptBuffer(check.data(), check.size());
  return check;
}

}  // namespace

// ---------------------------------------------------------------------------
// The run

class TableUpgradeRun {
 public:
  explicit TableUpgradeRun(TDataCursor& cursor)
      : c_(cursor),
        folder_(cursor.GetDirectory()),
        memory_(folder_->IsMemory()),
        name_(cursor.GetTableName()),
        settings_(GetEngine()->Settings()) {}
  ~TableUpgradeRun() {
    // Temporary files of a run that did not get to its end.
    for (const std::string& t : temporaries_) {
      try {
        DeleteIfExists(t, memory_);
      } catch (...) {
      }
    }
  }

  void Run(uint8_t flag1, uint8_t flag2);

 private:
  struct OldField {
    uint16_t offset = 0;
    uint32_t available = 0;  // bytes of the old record from the not-null byte on
  };
  enum class Kind { kData, kIndex, kBlob };
  struct Source {
    std::string path;
    bool from_upgrade_name = false;  // an interrupted run already moved it
    bool present = false;
  };

  std::string Path(const std::string& ext) const { return TablePath(folder_, name_, ext); }
  void Log(const std::string& line) { c_.DoLog(line.size() > 255 ? line.substr(0, 255) : line); }
  [[noreturn]] void Invalid() const {
    RaiseError(KVDB_BADSIGNATURE, {.table = name_, .database = c_.GetDatabaseName()});
  }

  Source FindSource(const std::string& ext, const std::string& upgrade_ext, bool data);
  std::string NewTemporary(const std::string& ext);
  void Scramble(uint8_t* buffer, size_t length) const {
    if (encrypted_) ScrambleBytes(buffer, length, kDataSeedLow, kDataSeedHigh);
  }
  void Encrypt(uint8_t* buffer, size_t length) const {
    if (key_) key_->EncryptBuffer(buffer, length);
  }

  void TakePassword();
  void ConvertFields(TEngineFile& old);
  void WriteDataFile(TEngineFile& old);
  void ConvertRecord(const uint8_t* old_record, uint8_t* record, uint32_t number);
  void WriteIndexFile();
  void WriteBlobFile();
  void PutInPlace(const Source& source, const std::string& temporary, const std::string& ext,
                  const std::string& upgrade_ext);
  void PutInPlaceWhole(TCommitJournal* journal, bool stamping, bool rebuild);

  TDataCursor& c_;
  TDataDirectory* folder_;
  bool memory_;
  std::string name_;
  const EngineSettings& settings_;

  uint8_t old_header_[kHeaderSize] = {};
  uint8_t version_ = 0;
  bool encrypted_ = false;
  CipherContext* key_ = nullptr;
  const TDataPassword* password_ = nullptr;
  std::string description_;
  uint32_t old_record_size_ = 0;
  uint32_t old_block_size_ = 0;
  uint32_t new_block_size_ = 0;
  uint32_t field_count_ = 0;
  uint32_t blob_field_count_ = 0;
  uint32_t locale_ = 0;
  std::vector<FieldDescriptor> fields_;
  std::vector<OldField> old_fields_;
  uint32_t record_size_ = 0;
  Source data_source_, index_source_, blob_source_;
  std::string data_temp_, index_temp_, blob_temp_;
  std::vector<std::string> temporaries_;
  // With a journal the new files are a table of their own under this name
  // until they are whole (see Run).
  std::string staged_table_;
  std::vector<uint8_t> hash_scratch_;
  TDataCursor::SteppedProgressMeter steps_{c_};
};

TableUpgradeRun::Source TableUpgradeRun::FindSource(const std::string& ext, const std::string& upgrade_ext, bool data) {
  // The file under its own name when it is still in an old format, else the
  // old file an interrupted run moved to the upgrade name.
  Source s;
  const std::string own = Path(ext);
  const std::string moved = Path(upgrade_ext);
  if (FileExists(own, memory_)) {
    PlainFile f(own, memory_);
    f.file.Open();
    uint8_t image[32] = {};
    const uint32_t got = ReadSome(f.file, 0, image, sizeof image);
    const bool current =
        data ? (got > kVersion && image[kVersion] >= kCurrentTableVersion) : IsCurrentFormatHeader(image, got);
    if (!current) {
      s.path = own;
      s.present = true;
      return s;
    }
  }
  if (FileExists(moved, memory_)) {
    s.path = moved;
    s.from_upgrade_name = true;
    s.present = true;
  }
  return s;
}

std::string TableUpgradeRun::NewTemporary(const std::string& ext) {
  if (!staged_table_.empty()) {
    const FolderFileSettings& files = folder_->FileSettings();
    const std::string& own_ext = ext == settings_.TableDataTempExtension    ? files.data_ext
                                 : ext == settings_.TableIndexTempExtension ? files.index_ext
                                                                            : files.blob_ext;
    std::string name = TablePath(folder_, staged_table_, own_ext);
    temporaries_.push_back(name);
    return name;
  }
  // In the database folder itself, so that putting it in place is a rename
  // within one file system.
  std::string dir = folder_->Path();
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string name = FileRegistry(memory_).MakeTempFileName(dir, ext);
  temporaries_.push_back(name);
  return name;
}

void TableUpgradeRun::Run(uint8_t flag1, uint8_t flag2) {
  // The data file decides the state: its own name in an old format, or, when
  // an interrupted run moved it, its upgrade name.
  const std::string data_path = Path(folder_->FileSettings().data_ext);
  const std::string data_moved = Path(settings_.TableDataUpgradeExtension);
  if (FileExists(data_path, memory_)) {
    const int v = ReadDataVersion(data_path, memory_, old_header_);
    if (v < 0) Invalid();
    if (v == kCurrentTableVersion) {
      Log(name_ + " is already at the highest " + "table version of " + kCurrentTableVersionText + ", upgrade aborted");
      return;
    }
    if (v > kCurrentTableVersion) {
      Log(name_ + " is already at a higher " + "table version then the current engine version" + ", upgrade aborted");
      return;
    }
    data_source_.path = data_path;
    data_source_.present = true;
  } else if (FileExists(data_moved, memory_) && ReadDataVersion(data_moved, memory_, old_header_) >= 0 &&
             old_header_[kVersion] < kCurrentTableVersion) {
    data_source_.path = data_moved;
    data_source_.from_upgrade_name = true;
    data_source_.present = true;
  } else {
    // The ordinary missing-file error of the table.
    PlainFile f(data_path, memory_);
    f.file.Open();
    Invalid();
  }

  PlainFile old(data_source_.path, memory_);
  old.file.SetExclusive(true);
  old.file.Open();
  if (ReadSome(old.file, 0, old_header_, kHeaderSize) < kHeaderSize) Invalid();
  version_ = old_header_[kVersion];
  if (version_ >= kCurrentTableVersion) Invalid();

  Log("Upgrade of table " + name_ + " to version " + kCurrentTableVersionText + " started at " + RepairTimeText());

  encrypted_ = old_header_[kEncrypted] != 0;
  old_record_size_ = GetU16(old_header_ + kRecordSize);
  old_block_size_ = GetU32(old_header_ + kBlobBlockSize);
  field_count_ = GetU16(old_header_ + kFieldCount);
  blob_field_count_ = GetU16(old_header_ + kBlobFieldCount);
  locale_ = uint32_t(GetU16(old_header_ + kSortId)) * 65536u + GetU16(old_header_ + kLanguageId);
  if (field_count_ == 0 || field_count_ > kMaxFieldCount || old_record_size_ < kRecordHeaderSize - 16 ||
      blob_field_count_ > kMaxBlobFieldCount)
    Invalid();
  if (blob_field_count_ > 0 && (old_block_size_ <= kBlockHeaderSize || old_block_size_ > kMaxBlobBlockSize)) Invalid();
  new_block_size_ = blob_field_count_ > 0
                        ? uint32_t(RoundUpToMultiple(std::max(old_block_size_, kMinBlobBlockSize), 8))
                        : std::max<uint32_t>(uint32_t(RoundUpToMultiple(old_block_size_, 8)), kMinBlobBlockSize);
  {
    uint8_t text[1 + kDescriptionLength];
    std::memcpy(text, old_header_ + kDescription, sizeof text);
    if (encrypted_) ScrambleBytes(text, sizeof text, kTextSeedLow, kTextSeedHigh);
    description_ = ShortText(text, kDescriptionLength);
  }
  if (encrypted_) TakePassword();

  TCommitJournal* journal = memory_ ? nullptr : folder_->Journal();
  if (journal) {
    staged_table_ = folder_->GetUniqueTableName();
    temporaries_.push_back(TablePath(folder_, staged_table_, folder_->FileSettings().data_ext));
  }

  ConvertFields(old.file);
  WriteDataFile(old.file);
  old.file.Close();

  index_source_ = FindSource(folder_->FileSettings().index_ext, settings_.TableIndexUpgradeExtension, false);
  WriteIndexFile();
  if (blob_field_count_ > 0) {
    blob_source_ = FindSource(folder_->FileSettings().blob_ext, settings_.TableBlobUpgradeExtension, false);
    WriteBlobFile();
  }

  // Versions 0-3 never stamped BLOB blocks with a serial; without stamping the
  // repair would take every BLOB of such a table for a stranger's and empty it.
  const bool stamping = flag1 != 0 || version_ <= 3;
  if (journal) {
    PutInPlaceWhole(journal, stamping, flag2 != 0);
  } else {
    // Index and BLOB files first, the data file last: until the new data file
    // is in place the table reads as an old one and the upgrade can run again.
    PutInPlace(index_source_, index_temp_, folder_->FileSettings().index_ext, settings_.TableIndexUpgradeExtension);
    if (blob_field_count_ > 0)
      PutInPlace(blob_source_, blob_temp_, folder_->FileSettings().blob_ext, settings_.TableBlobUpgradeExtension);
    PutInPlace(data_source_, data_temp_, folder_->FileSettings().data_ext, settings_.TableDataUpgradeExtension);
    temporaries_.clear();
    c_.RepairTable({.owner_stamping = stamping, .rebuild_indexes = flag2 != 0});
  }

  Log("Upgrade of table " + name_ + " to version " + kCurrentTableVersionText + " completed at " + RepairTimeText());
  c_.SetLogCallback({});
  c_.SetSteppedProgressCallback({});
  c_.SetProgressCallback({});
}

void TableUpgradeRun::TakePassword() {
  uint8_t text[1 + kPasswordLength];
  std::memcpy(text, old_header_ + kPassword, sizeof text);
  ScrambleBytes(text, sizeof text, kTextSeedLow, kTextSeedHigh);
  const std::string password = ShortText(text, kPasswordLength);
  TDataSession* session = c_.GetSession();
  if (!session) RaiseError(KVDB_NOTSUFFTABLERIGHTS, {.table = name_, .database = c_.GetDatabaseName()});
  const TDataPassword* found = session->FindPassword(password);
  while (!found) {
    if (!session->DoPassword()) RaiseError(KVDB_NOTSUFFTABLERIGHTS, {.table = name_, .database = c_.GetDatabaseName()});
    found = session->FindPassword(password);
  }
  password_ = found;
  key_ = found->Key();
}

void TableUpgradeRun::ConvertFields(TEngineFile& old) {
  steps_.Start("Upgrading field definitions for " + name_);
  const uint32_t dsize = version_ <= 2 ? kSmallDescriptorSize : kLargeDescriptorSize;
  // The old scramble counts the length in 16 bits for versions 0-3.
  uint64_t bytes = uint64_t(dsize) * field_count_;
  std::vector<uint8_t> area(bytes);
  if (ReadSome(old, kHeaderSize, area.data(), uint32_t(bytes)) < bytes) Invalid();
  if (encrypted_) {
    const size_t scrambled = version_ <= 3 ? size_t(bytes % 65536) : size_t(bytes);
    ScrambleBytes(area.data(), scrambled, kDataSeedLow, kDataSeedHigh);
  }
  // The default texts are read in the table's own locale.
  const uint32_t saved_locale = c_.LocaleID();
  c_.SetLocaleID(locale_);
  uint32_t running = kRecordHeaderSize;
  fields_.clear();
  old_fields_.clear();
  for (uint32_t i = 0; i < field_count_; ++i) {
    const uint8_t* d = area.data() + size_t(i) * dsize;
    FieldDescriptor f;
    OldField o;
    f.number = GetI16(d + kFieldNumber);
    f.name = ShortText(d + kFieldName, kFieldNameLength);
    f.description = ShortText(d + kFieldDescription, kValueTextLength);
    f.data_type = d[kFieldType];
    f.sub_type = d[kFieldSubType];
    f.size = d[kFieldSize];
    f.decimals = d[kFieldDecimals];
    if (dsize == kLargeDescriptorSize) {
      o.offset = GetU16(d + kLargeOffset);
      f.required = d[kLargeRequired];
      f.char_case = version_ >= 4 ? d[kLargeCharCase] : 0;
      f.min_value = ShortText(d + kLargeMinimum, kValueTextLength);
      f.max_value = ShortText(d + kLargeMaximum, kValueTextLength);
      f.default_value = ShortText(d + kLargeDefault, kValueTextLength);
    } else {
      o.offset = GetU16(d + kSmallOffset);
      f.required = d[kSmallRequired];
      f.min_value = ShortText(d + kSmallMinimum, kValueTextLength);
      f.max_value = ShortText(d + kSmallMaximum, kValueTextLength);
      f.default_value = ShortText(d + kSmallDefault, kValueTextLength);
    }
    if (f.data_type == dtBlob && f.sub_type != 0 && f.sub_type != dstMemo && f.sub_type != dstGraphic) f.sub_type = 0;
    if (version_ <= 4) {
      f.min_value = c_.ConvertDefaultText(f.min_value, f.data_type);
      f.max_value = c_.ConvertDefaultText(f.max_value, f.data_type);
      f.default_value = c_.ConvertDefaultText(f.default_value, f.data_type);
    }
    if (SameName(f.name, "RecordID") || SameName(f.name, "RecordHash")) {
      const std::string renamed = ("_" + f.name).substr(0, kMaxFieldNameLength);
      Log("Field name '" + f.name + "'" + " is a reserved field name and has been changed to " + "'" + renamed + "'");
      f.name = renamed;
    }
    f.blob_compression = 0;
    f.physical_size = uint16_t(std::min<uint32_t>(FieldPhysicalSize(f.data_type, f.sub_type, f.size), 0xFFFF));
    f.physical_decimals = f.decimals;
    f.offset = uint16_t(std::min<uint32_t>(running, 0xFFFF));
    running += uint32_t(f.physical_size) + 1;
    if (running >= kMaxRecordSize) {
      c_.SetLocaleID(saved_locale);
      RaiseError(KVDB_RECTOOBIG, {.table = name_, .database = c_.GetDatabaseName()});
    }
    // The old value must lie inside the old record.
    o.available = o.offset < old_record_size_ ? old_record_size_ - o.offset : 0;
    fields_.push_back(std::move(f));
    old_fields_.push_back(o);
    steps_.At(i + 1, field_count_);
  }
  c_.SetLocaleID(saved_locale);
  record_size_ = uint32_t(RoundUpToMultiple(running, 8));
  steps_.End();
}

void TableUpgradeRun::WriteDataFile(TEngineFile& old) {
  DataFileHeader h;
  h.change_counter = GetI32(old_header_ + kChangeCounter);
  h.version = kCurrentTableVersion;
  h.signature = CurrentTableFileSettings().signature_digest;
  h.first_free = GetI32(old_header_ + kFirstFree);
  h.next_record = GetI32(old_header_ + kNextRecord);
  h.last_record_id = GetI32(old_header_ + kLastAutoInc);
  h.last_autoinc = GetI32(old_header_ + kLastAutoInc);
  h.record_count = 0;
  h.record_size = uint16_t(record_size_);
  h.field_count = uint16_t(field_count_);
  h.blob_field_count = uint16_t(blob_field_count_);
  h.blob_block_size = new_block_size_;
  const int64_t old_next = std::max<int64_t>(1, GetI32(old_header_ + kNextRecord));
  h.blob_serial = version_ >= 4 ? GetU32(old_header_ + kBlobSerial)
                                : uint32_t(uint64_t(blob_field_count_) * uint64_t(old_next - 1));
  h.index_page_size = kPageSize;
  h.last_updated = GetF64(old_header_ + kLastUpdated);
  h.description = description_;
  h.encrypted = encrypted_ ? 1 : 0;
  if (password_) h.password_check = PasswordCheckFor(*password_);
  h.locale_id = locale_;
  h.user_major = GetU16(old_header_ + kUserMajor);
  h.user_minor = GetU16(old_header_ + kUserMinor);

  data_temp_ = NewTemporary(settings_.TableDataTempExtension);
  PlainFile out(data_temp_, memory_);
  out.file.CreateFile();
  std::vector<uint8_t> block(kDataHeaderSize + size_t(kFieldDescriptorSize) * field_count_, 0);
  h.EncodeTo(block.data());
  for (uint32_t i = 0; i < field_count_; ++i)
    fields_[i].EncodeTo(block.data() + kDataHeaderSize + size_t(i) * kFieldDescriptorSize);
  Encrypt(block.data() + kDataHeaderSize, size_t(kFieldDescriptorSize) * field_count_);
  out.file.WriteAt(0, block.data(), uint32_t(block.size()));
  Log("Field definitions of " + name_ + kUpgradedTo);

  // Records, a run of them at a time.
  steps_.Start("Upgrading records for " + name_);
  const int64_t old_base = int64_t(kHeaderSize) +
                           int64_t(version_ <= 2 ? kSmallDescriptorSize : kLargeDescriptorSize) * int64_t(field_count_);
  const int64_t old_size = old.GetSize();
  const int64_t in_file = old_size > old_base ? (old_size - old_base) / int64_t(old_record_size_) : 0;
  // A header that counts more records than the file holds gets only those.
  const int64_t count = std::min<int64_t>(old_next - 1, in_file);
  const uint32_t run = std::max<uint32_t>(1, 65536 / std::max<uint32_t>(old_record_size_, record_size_));
  std::vector<uint8_t> in(size_t(run) * old_record_size_);
  std::vector<uint8_t> outbuf(size_t(run) * record_size_);
  const int64_t new_base = int64_t(kDataHeaderSize) + int64_t(kFieldDescriptorSize) * field_count_;
  for (int64_t first = 1; first <= count; first += run) {
    const uint32_t n = uint32_t(std::min<int64_t>(run, count - first + 1));
    old.ReadAt(old_base + (first - 1) * int64_t(old_record_size_), in.data(), n * old_record_size_);
    std::fill(outbuf.begin(), outbuf.begin() + ptrdiff_t(size_t(n) * record_size_), 0);
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t* o = in.data() + size_t(k) * old_record_size_;
      Scramble(o, old_record_size_);
      uint8_t* r = outbuf.data() + size_t(k) * record_size_;
      ConvertRecord(o, r, uint32_t(first + k));
      Encrypt(r, record_size_);
    }
    out.file.WriteAt(new_base + (first - 1) * int64_t(record_size_), outbuf.data(), n * record_size_);
    steps_.At(uint64_t(first + n - 1), uint64_t(count));
  }
  // The header's next record follows the records actually written.
  if (h.next_record != int32_t(count + 1) || h.first_free < 0 || h.first_free > count) {
    h.next_record = int32_t(count + 1);
    if (h.first_free < 0 || h.first_free > count) h.first_free = 0;
    h.EncodeTo(block.data());
    out.file.WriteAt(0, block.data(), kDataHeaderSize);
  }
  out.file.Flush();
  steps_.End();
  Log(std::to_string(count) + " records of " + name_ + kUpgradedTo);
}

void TableUpgradeRun::ConvertRecord(const uint8_t* old_record, uint8_t* record, uint32_t number) {
  std::memcpy(record, old_record, std::min<uint32_t>(9, old_record_size_));
  uint32_t blob_position = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const FieldDescriptor& f = fields_[i];
    const OldField& o = old_fields_[i];
    uint8_t* to = record + f.offset;
    const uint8_t* from = old_record + o.offset;
    const uint32_t physical = f.physical_size;
    if (f.data_type == dtBlob) {
      ++blob_position;
      if (o.available < 5) continue;
      to[0] = from[0];
      if (version_ <= 4) {
        PutI32(to + 1, BlockNumberFromOffset(GetU32(from + 1), old_block_size_));
        if (version_ <= 3) {
          PutU32(to + 5, uint32_t(uint64_t(number - 1) * blob_field_count_ + blob_position));
        } else if (o.available >= 9) {
          PutU32(to + 5, GetU32(from + 5));
        }
      } else if (o.available >= 9) {
        std::memcpy(to + 1, from + 1, 8);
      }
      continue;
    }
    if (f.data_type == dtInteger && f.sub_type == dstAutoInc) {
      to[0] = 1;
      std::memcpy(to + 1, from, std::min<uint32_t>(physical, o.available));
      continue;
    }
    if (f.data_type == dtBcd && version_ <= 4) {
      if (o.available < 9) continue;
      to[0] = from[0];
      if (to[0] != 0) {
        Bcd bcd;
        CurrencyToBcd(f.decimals, bcd, ScaledDigitsToCurrency(GetI64(from + 1)));
        bcd.EncodeTo(to + 1);
      }
      continue;
    }
    if (o.available == 0) continue;
    std::memcpy(to, from, std::min<uint32_t>(physical + 1, o.available));
  }
  // The record hash covers the fields, BLOB fields left out.
  std::vector<uint8_t>& scratch = hash_scratch_;
  scratch.assign(record, record + record_size_);
  for (const FieldDescriptor& f : fields_)
    if (f.data_type == dtBlob) std::memset(scratch.data() + f.offset, 0, size_t(f.physical_size) + 1);
  MD5Buffer(scratch.data() + kRecordHeaderSize, record_size_ - kRecordHeaderSize, record + 9);
}

void TableUpgradeRun::WriteIndexFile() {
  steps_.Start("Upgrading index definitions for " + name_);
  IndexFileHeader ih;
  ih.version = kCurrentTableVersion;
  ih.signature = CurrentTableFileSettings().signature_digest;
  ih.first_free_page = 0;
  ih.next_page = 1;
  ih.secondary_count = 0;
  std::array<IndexDescriptor, kIndexSlotCount> defs{};
  defs[0] = DefaultPrimaryIndex();
  // The full-text slot stays undefined unless the old table indexed fields:
  // a full-text definition without fields is no definition an open accepts.
  std::vector<std::vector<uint8_t>> text_pages;

  if (index_source_.present) {
    PlainFile f(index_source_.path, memory_);
    f.file.Open();
    const bool large = version_ >= 3;
    const uint32_t hs = large ? kLargeIndexHeaderSize : kSmallIndexHeaderSize;
    const uint32_t ds = large ? kLargeIndexDescriptorSize : kSmallIndexDescriptorSize;
    std::vector<uint8_t> hdr(hs, 0);
    // A header cut short keeps nothing of the old definitions: the table gets
    // the default primary index and the repair rebuilds it.
    if (ReadSome(f.file, 0, hdr.data(), hs) == hs) {
      Scramble(hdr.data(), hs);
      ih.change_counter = GetI32(hdr.data());
      const uint32_t secondary = std::min<uint32_t>(hdr[kIndexSecondaryCount], kMaxSecondaryIndexes);
      uint32_t kept = 0;
      for (uint32_t i = 0; i <= secondary; ++i) {
        const uint8_t* d = hdr.data() + kIndexDescriptors + size_t(i) * ds;
        IndexDescriptor x;
        x.name = ShortText(d, 30);
        if (large) {
          x.descending = d[33];
          x.case_insensitive = d[34];
          x.unique = d[35];
          x.compression = d[36];
          x.field_count = uint8_t(std::min<uint32_t>(d[37], 16));
          for (uint32_t j = 0; j < x.field_count; ++j) x.fields[j] = GetI16(d + 54 + 2 * j);
        } else {
          x.descending = d[32];
          x.case_insensitive = d[33];
          x.unique = d[34];
          x.field_count = uint8_t(std::min<uint32_t>(d[35], 16));
          for (uint32_t j = 0; j < x.field_count; ++j) x.fields[j] = GetI16(d + 36 + 2 * j);
        }
        for (uint32_t j = 0; j < x.field_count; ++j) x.field_descending[j] = x.descending;
        // The key size follows today's key layout of the fields; the old
        // one measured another layout and would leave the index unusable.
        x.key_size = ComputeKeySize(x, fields_);
        if (i == 0) {
          const bool default_primary = (large && hdr[kNoUserPrimary] != 0) || x.field_count == 0 || x.key_size == 0;
          defs[0] = default_primary ? DefaultPrimaryIndex() : x;
          if (!default_primary) defs[0].unique = 1, defs[0].key_size = ComputeKeySize(defs[0], fields_);
          continue;
        }
        // A secondary index over fields the table no longer has is dropped.
        if (x.field_count == 0 || x.key_size == 0) continue;
        defs[++kept] = x;
      }
      ih.secondary_count = uint8_t(kept);
      // Every table holds the full-text definition, with fields or without.
      defs[kFullTextIndex] = FullTextIndexDescriptor({});
      if (version_ == 5) {
        std::vector<int16_t> text_fields;
        const uint32_t n = std::min<uint32_t>(hdr[kTextFieldCount], 16);
        for (uint32_t j = 0; j < n; ++j) text_fields.push_back(GetI16(hdr.data() + kTextFields + 2 * j));
        defs[kFullTextIndex] = FullTextIndexDescriptor(text_fields);
        // The parameter chain, page by page, bounded by the file and by loops.
        const int64_t size = f.file.GetSize();
        std::vector<int32_t> seen;
        for (int32_t p = GetI32(hdr.data() + kTextParamPage);
             p > 0 && (int64_t(p) + 1) * kPageSize <= size && std::find(seen.begin(), seen.end(), p) == seen.end();) {
          seen.push_back(p);
          std::vector<uint8_t> page(kPageSize);
          if (ReadSome(f.file, int64_t(p) * kPageSize, page.data(), kPageSize) < kPageSize) break;
          Scramble(page.data(), kPageSize);
          p = GetI32(page.data() + kPageNextOffset);
          text_pages.push_back(std::move(page));
        }
      }
    }
  }
  // The copied pages follow one another in the new file, and so do their links.
  for (size_t k = 0; k < text_pages.size(); ++k) {
    PutI32(text_pages[k].data() + kPageNextOffset, k + 1 < text_pages.size() ? int32_t(k + 2) : 0);
    Encrypt(text_pages[k].data(), kPageSize);
  }
  ih.data_root[kFullTextIndex] = text_pages.empty() ? 0 : 1;
  ih.next_page = int32_t(text_pages.size()) + 1;

  index_temp_ = NewTemporary(settings_.TableIndexTempExtension);
  PlainFile out(index_temp_, memory_);
  out.file.CreateFile();
  std::vector<uint8_t> area(size_t(kIndexDataOffset), 0);
  ih.EncodeTo(area.data());
  Encrypt(area.data(), kIndexHeaderSize);
  for (uint32_t i = 0; i < kIndexSlotCount; ++i) {
    if (i > ih.secondary_count && i != kFullTextIndex) continue;
    defs[i].EncodeTo(area.data() + kIndexHeaderSize + size_t(i) * kIndexDescriptorSize);
  }
  Encrypt(area.data() + kIndexHeaderSize, kIndexDescriptorAreaSize);
  out.file.WriteAt(0, area.data(), uint32_t(area.size()));
  for (size_t k = 0; k < text_pages.size(); ++k)
    out.file.WriteAt(kIndexDataOffset + int64_t(k) * kPageSize, text_pages[k].data(), kPageSize);
  out.file.Flush();
  steps_.End();
  Log("Index definitions of " + name_ + kUpgradedTo);
}

void TableUpgradeRun::WriteBlobFile() {
  BlobFileHeader bh;
  bh.version = kCurrentTableVersion;
  bh.signature = CurrentTableFileSettings().signature_digest;
  bh.free_block = 0;
  bh.next_block = 1;
  blob_temp_ = NewTemporary(settings_.TableBlobTempExtension);
  PlainFile out(blob_temp_, memory_);
  out.file.CreateFile();

  std::unique_ptr<PlainFile> in;
  int64_t count = 0;
  int64_t free_block = 0;
  if (blob_source_.present) {
    in = std::make_unique<PlainFile>(blob_source_.path, memory_);
    in->file.Open();
    uint8_t hdr[kBlobHeaderSize];
    if (ReadSome(in->file, 0, hdr, kBlobHeaderSize) == kBlobHeaderSize) {
      Scramble(hdr, kBlobHeaderSize);
      bh.change_counter = GetI32(hdr);
      int64_t next = GetI32(hdr + kBlobNextBlock);
      free_block = GetI32(hdr + kBlobFreeBlock);
      if (version_ <= 4) {
        next = BlockNumberFromOffset(GetU32(hdr + kBlobNextBlock), old_block_size_);
        free_block = BlockNumberFromOffset(GetU32(hdr + kBlobFreeBlock), old_block_size_);
      }
      const int64_t size = in->file.GetSize();
      const int64_t in_file = size > int64_t(kBlobHeaderSize) ? (size - kBlobHeaderSize) / old_block_size_ : 0;
      count = std::clamp<int64_t>(next - 1, 0, in_file);
    }
  }
  bh.next_block = int32_t(count + 1);
  bh.free_block = free_block >= 1 && free_block <= count ? int32_t(free_block) : 0;
  uint8_t header[kBlobHeaderSize] = {};
  bh.EncodeTo(header);
  Encrypt(header, kBlobHeaderSize);
  out.file.WriteAt(0, header, kBlobHeaderSize);
  Log("BLOB header of " + name_ + kUpgradedTo);

  steps_.Start("Upgrading BLOB blocks for " + name_);
  const uint32_t run = std::max<uint32_t>(1, 65536 / new_block_size_);
  std::vector<uint8_t> src(size_t(run) * old_block_size_);
  std::vector<uint8_t> dst(size_t(run) * new_block_size_);
  for (int64_t first = 1; first <= count; first += run) {
    const uint32_t n = uint32_t(std::min<int64_t>(run, count - first + 1));
    in->file.ReadAt(int64_t(kBlobHeaderSize) + (first - 1) * int64_t(old_block_size_), src.data(), n * old_block_size_);
    std::fill(dst.begin(), dst.end(), 0);
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t* b = src.data() + size_t(k) * old_block_size_;
      Scramble(b, kBlockHeaderSize);
      Scramble(b + kBlockHeaderSize, old_block_size_ - kBlockHeaderSize);
      if (version_ <= 4) {
        PutI32(b + 0, BlockNumberFromOffset(GetU32(b + 0), old_block_size_));
        PutI32(b + 4, BlockNumberFromOffset(GetU32(b + 4), old_block_size_));
      }
      uint8_t* o = dst.data() + size_t(k) * new_block_size_;
      std::memcpy(o, b, old_block_size_);
      Encrypt(o, new_block_size_);
    }
    out.file.WriteAt(int64_t(kBlobHeaderSize) + (first - 1) * int64_t(new_block_size_), dst.data(),
                     n * new_block_size_);
    steps_.At(uint64_t(first + n - 1), uint64_t(count));
  }
  out.file.Flush();
  steps_.End();
  Log(std::to_string(count) + " BLOB blocks of " + name_ + kUpgradedTo);
}

// The new table is made whole under its temporary name first (the repair
// builds its index keys), and then one journaled swap puts its files in place
// and gives the old ones their upgrade names: a run stopped at any point
// leaves the old table (which upgrades again) or the whole new one, never a
// new table whose indexes the repair has not built yet.
void TableUpgradeRun::PutInPlaceWhole(TCommitJournal* journal, bool stamping, bool rebuild) {
  {
    TDataCursor staged(folder_);
    staged.SetTableName(staged_table_);
    staged.SetExclusive(true);
    c_.ShareProgressCallbacks(staged);
    staged.RepairTable({.owner_stamping = stamping, .rebuild_indexes = rebuild});
  }
  using Swap = JournalContents::Swap;
  std::vector<Swap> steps;
  auto add = [&](const Source& source, const std::string& temporary, const std::string& ext,
                 const std::string& upgrade_ext) {
    const std::string own = Path(ext);
    const std::string moved = Path(upgrade_ext);
    if (source.present && !source.from_upgrade_name) {
      // An older file under the upgrade name makes way now, before anything
      // is recorded; the old file then keeps its own name until the new one
      // replaces it.
      DeleteIfExists(moved, memory_);
      steps.push_back({Swap::kKeep, own, moved, temporary, name_});
    }
    // Otherwise the old file waits under its upgrade name, and a new file an
    // interrupted run left here is replaced.
    steps.push_back({Swap::kRename, temporary, own, temporary, name_});
  };
  const FolderFileSettings& files = folder_->FileSettings();
  add(index_source_, index_temp_, files.index_ext, settings_.TableIndexUpgradeExtension);
  if (blob_field_count_ > 0) add(blob_source_, blob_temp_, files.blob_ext, settings_.TableBlobUpgradeExtension);
  add(data_source_, data_temp_, files.data_ext, settings_.TableDataUpgradeExtension);
  try {
    journal->RunSwap(steps, name_);
  } catch (...) {
    if (journal->TakeGaveUp()) {
      // The journal puts the new files in place later: they stay.
      folder_->MarkRollbackPending();
      temporaries_.clear();
    }
    throw;
  }
  temporaries_.clear();
}

void TableUpgradeRun::PutInPlace(const Source& source, const std::string& temporary, const std::string& ext,
                                 const std::string& upgrade_ext) {
  const std::string own = Path(ext);
  const std::string moved = Path(upgrade_ext);
  if (source.present && !source.from_upgrade_name) {
    DeleteIfExists(moved, memory_);
    RenameFile(own, moved, memory_);
  } else {
    // A new file an interrupted run already put here (or nothing).
    DeleteIfExists(own, memory_);
  }
  RenameFile(temporary, own, memory_);
}

// ---------------------------------------------------------------------------
// Reading an old header

bool ReadOldDataHeader(TDataDirectory* folder, const std::string& table_name, uint8_t* header, std::string* password) {
  const bool memory = folder->IsMemory();
  PlainFile f(TablePath(folder, table_name, folder->FileSettings().data_ext), memory);
  f.file.Open();
  uint8_t old[kHeaderSize] = {};
  if (ReadSome(f.file, 0, old, kHeaderSize) < kHeaderSize) return false;
  const uint8_t version = old[kVersion];
  if (version >= kCurrentTableVersion) return false;
  const bool encrypted = old[kEncrypted] != 0;
  DataFileHeader h;
  h.change_counter = GetI32(old + kChangeCounter);
  h.version = version;
  h.signature = CurrentTableFileSettings().signature_digest;
  h.first_free = GetI32(old + kFirstFree);
  h.next_record = GetI32(old + kNextRecord);
  h.last_record_id = GetI32(old + kLastAutoInc);
  h.last_autoinc = GetI32(old + kLastAutoInc);
  h.record_size = GetU16(old + kRecordSize);
  h.field_count = GetU16(old + kFieldCount);
  h.blob_field_count = GetU16(old + kBlobFieldCount);
  h.blob_block_size = GetU32(old + kBlobBlockSize);
  h.blob_serial = GetU32(old + kBlobSerial);
  h.index_page_size = kPageSize;
  h.last_updated = GetF64(old + kLastUpdated);
  uint8_t text[1 + kDescriptionLength];
  std::memcpy(text, old + kDescription, sizeof text);
  if (encrypted) ScrambleBytes(text, sizeof text, kTextSeedLow, kTextSeedHigh);
  h.description = ShortText(text, kDescriptionLength);
  h.encrypted = encrypted ? 1 : 0;
  h.locale_id = uint32_t(GetU16(old + kSortId)) * 65536u + GetU16(old + kLanguageId);
  h.user_major = GetU16(old + kUserMajor);
  h.user_minor = GetU16(old + kUserMinor);
  std::memset(header, 0, kDataHeaderSize);
  h.EncodeTo(header);
  if (password) {
    password->clear();
    if (encrypted) {
      uint8_t p[1 + kPasswordLength];
      std::memcpy(p, old + kPassword, sizeof p);
      ScrambleBytes(p, sizeof p, kTextSeedLow, kTextSeedHigh);
      *password = ShortText(p, kPasswordLength);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Cursor operations

void TDataCursor::UpgradeTable(uint8_t flag1, uint8_t flag2) {
  CommitBeforeMaintenance();
  if (auto* r = Remote()) return r->UpgradeTable(*this, flag1, flag2);
  CheckNotOpen();
  CheckExclusive();
  CheckWritable();
  TableUpgradeRun run(*this);
  run.Run(flag1, flag2);
}

std::string TDataCursor::ConvertDefaultText(const std::string& text, uint8_t data_type) const {
  return ConvertValueText(text, data_type, locale_id_);
}

}  // namespace kvdb
