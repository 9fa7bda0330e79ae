// Table streams: a table saved and loaded back is the same table (every
// field type, BLOBs, kept identities), streams of other writers and other
// layouts load, and a cut or altered stream is refused with an engine error
// before any record changes.
#include "engine/cursor/table_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/compression.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "engine/expr/value.h"
#include "tests/engine/cursor/text/text_test_util.h"

namespace kvdb::test {
namespace {

// Little-endian stream bytes written by hand.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The multi-byte writers copy the value as it lies in memory, so the result is little-endian
  // only because the host is.
  Bytes& U16(uint16_t v) { return Raw(&v, 2); }
  Bytes& I16(int16_t v) { return Raw(&v, 2); }
  Bytes& I32(int32_t v) { return Raw(&v, 4); }
  Bytes& I64(int64_t v) { return Raw(&v, 8); }
  Bytes& Raw(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
    return *this;
  }
  // Writes a length byte and then the characters without a terminator: "ID" gives 02 49 44. The
  // single length byte limits a name to 255 characters.
  Bytes& Name(const std::string& s) {
    U8(uint8_t(s.size()));
    return Raw(s.data(), s.size());
  }
  // Pads with zeros, or cuts, to exactly `size` bytes. For a string field `size` includes the
  // terminating zero, so a value for a field of 8 characters is written with size 9.
  Bytes& Text(const std::string& s, size_t size) {
    std::string t = s;
    t.resize(size, '\0');
    return Raw(t.data(), size);
  }
  // Uses the running engine's own digest, so the signature check passes and a test reaches what
  // follows. The header takes 16 + 8 + 2 = 26 bytes, and `count` must equal the number of field
  // definitions appended after it.
  Bytes& Header(int64_t version, int16_t count) {
    Raw(GetEngine()->SignatureDigest().data(), 16);
    I64(version);
    return I16(count);
  }
};

// One record read back: per field the NULL flag and the value bytes (BLOB
// contents for BLOB fields), plus the identity.
struct Image {
  int32_t record_id = 0;
  Digest16 hash{};
  // One entry per field in field order, so field number f is at index f - 1. The flag keeps a NULL
  // BLOB apart from an empty one, since both have no bytes.
  std::vector<std::pair<bool, std::vector<uint8_t>>> values;
  // Compares the record ID and hash too. Tables whose records got new identities must go through
  // WithoutIdentity first.
  bool operator==(const Image&) const = default;
};

class TableStreamTest : public CursorTest {
 protected:
  // The integer ID has to stay first: Fill numbers field 1 and never leaves it NULL.
  static std::vector<FieldShape> AllTypes() {
    return {{"ID", dtInteger},
            {"Name", dtString, 20},
            {"Born", dtDate},
            {"Notes", dtBlob, 0, dstMemo},
            {"Flag", dtBoolean},
            {"Small", dtSmallInt},
            {"Price", dtFloat},
            {"Amount", dtBcd, 0, 0, 2},
            {"Raw", dtBytes, 6},
            {"At", dtTime},
            {"Stamp", dtTimeStamp},
            {"Count", dtWord},
            {"Big", dtLargeInt},
            {"Pic", dtBlob, 0, dstGraphic},
            {"Var", dtVarBytes, 10},
            {"Auto", dtInteger, 0, dstAutoInc},
            {"Code", dtString, 4, dstFixedChar}};
  }

  void Make(const std::string& name, const std::vector<FieldShape>& fields) {
    CreateTableFiles(name, MakeStructure(fields));
  }

  // Random values of every type, some NULL; BLOBs of up to `blob_max` bytes.
  void Fill(TDataCursor& c, int records, uint64_t seed, size_t blob_max) {
    // The same seed gives the same records, which is why the tests put the seed in their trace.
    std::mt19937_64 rng(seed);
    for (int i = 0; i < records; ++i) {
      std::vector<uint8_t> rec = c.CreateRecordBuffer();
      c.InitRecord(rec.data());
      for (uint32_t f = 1; f <= c.GetFieldCount(); ++f) {
        const FieldDescriptor& d = c.GetFieldDescriptor(int32_t(f));
        // A skipped field stays as InitRecord left it. Field 1 is exempt, so each record has an
        // ID.
        if (f > 1 && rng() % 8 == 0) continue;  // NULL
        // Zeroed for each field, so a type that writes fewer bytes leaves no remains of the
        // previous value. The dtBytes and dtVarBytes case fills physical_size bytes, so such a
        // field in a test table must not be wider than 64 bytes.
        uint8_t v[64] = {};
        // There is no default case: a field type missing here would be stored as zero bytes, so
        // add a case when AllTypes gains a type.
        switch (d.data_type) {
          case dtString: {
            std::string s;
            // The length runs from 0 to size - 1, for example 0 to 19 letters for a size of 20, so
            // a value never fills its field completely.
            for (size_t k = 0, n = rng() % d.size; k < n; ++k) s.push_back(char('a' + rng() % 26));
            // An empty draw becomes "x", so a string field that is not skipped always holds text.
            // SetText stores the value itself, hence the `continue` past the shared SetFieldValue
            // call.
            SetText(c, rec.data(), int32_t(f), s.empty() ? "x" : s);
            continue;
          }
          case dtBlob: {
            // The length may be 0, which exercises a BLOB that was written but has no contents.
            std::vector<uint8_t> blob(rng() % (blob_max + 1));
            // Memos get letters only, while other BLOBs get any byte value, zeros included.
            for (uint8_t& b : blob) b = d.sub_type == dstMemo ? uint8_t('a' + rng() % 26) : uint8_t(rng());
            // The BLOB is opened for writing and filled while the record is still only a buffer;
            // the AppendRecord at the end of the loop stores both.
            c.OpenBlob(int32_t(f), rec.data(), {.mode = TDataCursor::kBlobWrite});
            c.PutBlob(int32_t(f), rec.data(), false, uint32_t(blob.size()), blob.data(), 0);
            continue;
          }
          case dtDate: PutI32(v, int32_t(1 + rng() % 800000)); break;
          case dtBoolean: PutU16(v, uint16_t(rng() % 2)); break;
          case dtSmallInt: PutI16(v, int16_t(rng())); break;
          // Field 1 counts 1, 2, 3 and so on, which makes it unique; any other integer field takes
          // a random value of either sign.
          case dtInteger: PutI32(v, f == 1 ? i + 1 : int32_t(rng())); break;
          // Dividing by 8 gives fractions that a double holds exactly, from -125000 to 124999.875,
          // so values can be compared byte for byte.
          case dtFloat: PutF64(v, double(int64_t(rng() % 2000000) - 1000000) / 8.0); break;
          case dtBcd: CurrencyToBcdBytes(int64_t(rng() % 100000000) - 50000000, 2, v); break;
          case dtBytes:
          case dtVarBytes:
            for (int k = 0; k < d.physical_size; ++k) v[k] = uint8_t(rng());
            break;
          case dtTime: PutI32(v, int32_t(rng() % 86400000)); break;
          // A whole number of days in milliseconds plus a time within the day. The largest sum is
          // about 6.05e13, well below 2^53, so the double is exact.
          case dtTimeStamp: PutF64(v, double(uint64_t(rng() % 700000) * 86400000ull + rng() % 86400000)); break;
          case dtWord: PutU16(v, uint16_t(rng())); break;
          case dtLargeInt: PutI64(v, int64_t(rng())); break;
        }
        c.SetFieldValue(int32_t(f), rec.data(), false, false, v);
      }
      c.AppendRecord(rec.data());
    }
  }

  // Walks the cursor from the beginning until GetNextRecord returns something other than
  // kStatusOk. The images come in cursor order, so comparing two results also compares the order
  // of the records.
  static std::vector<Image> ReadAll(TDataCursor& c) {
    std::vector<Image> all;
    std::vector<uint8_t> rec(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(rec.data()) == kStatusOk) {
      Image im;
      im.record_id = TDataCursor::GetRecordID(rec.data());
      im.hash = TDataCursor::GetRecordHash(rec.data());
      for (uint32_t f = 1; f <= c.GetFieldCount(); ++f) {
        const FieldDescriptor& d = c.GetFieldDescriptor(int32_t(f));
        std::vector<uint8_t> value(size_t(d.physical_size) + 8, 0);
        bool is_null = false;
        c.GetFieldValue(int32_t(f), rec.data(), is_null, value.data());
        if (d.data_type == dtBlob) {
          // What the record buffer itself holds for a BLOB field is discarded; the contents are
          // what must match between two tables.
          value.clear();
          if (!is_null) {
            // OpenBlob and FreeBlob get a copy of the record, so nothing they write into the
            // buffer can affect the fields read after this one.
            std::vector<uint8_t> copy = rec;
            const uint32_t size = c.OpenBlob(int32_t(f), copy.data(), {});
            value.resize(size);
            // An empty BLOB is not read, because data() of an empty vector may be a null pointer.
            if (size) c.GetBlob(int32_t(f), copy.data(), false, size, value.data(), 0);
            c.FreeBlob(int32_t(f), copy.data(), false, false);
          }
        } else if (is_null) {
          // Bytes left in the buffer of a NULL field mean nothing and must not make two images
          // differ.
          value.clear();
        } else {
          // Drops the 8 spare bytes the buffer was given, leaving just the field's physical size.
          value.resize(d.physical_size);
        }
        im.values.emplace_back(is_null, std::move(value));
      }
      all.push_back(std::move(im));
    }
    return all;
  }

  // Takes the vector by value, so the caller's images keep their identities and can be compared in
  // full later.
  static std::vector<Image> WithoutIdentity(std::vector<Image> v) {
    for (Image& im : v) {
      im.record_id = 0;
      im.hash = {};
    }
    return v;
  }

  int32_t Count(const std::string& name) { return OpenCursor(name)->GetRecordCount(); }
};

// Returns the engine error code, or 0 when nothing was thrown. Other exception types pass through
// and fail the test, and `message` is left untouched unless an engine error was caught.
uint16_t ErrorOf(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const EKVDBEngineError& e) {
    if (message) *message = e.what();
    return e.ErrorCode();
  }
  return 0;
}

TEST_F(TableStreamTest, SaveThenLoadGivesTheSameTable) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  for (const char* name : {"source", "copy", "kept"}) Make(name, AllTypes());
  auto source = OpenCursor("source");
  // 40 records with BLOBs of 0 to 3000 bytes.
  Fill(*source, 40, seed, 3000);
  const std::vector<Image> expected = ReadAll(*source);
  ASSERT_EQ(expected.size(), 40u);

  // Mode 0: the same values under new identities.
  std::vector<uint8_t> stream;
  // Starts at a value that is no percentage, so the check for 100 also proves that the callback
  // was called.
  int last_percent = -1;
  source->SetProgressCallback([&](int p) { last_percent = p; });
  source->SaveToStream(stream, false, 0);
  EXPECT_EQ(last_percent, 100);
  auto copy = OpenCursor("copy");
  copy->LoadFromStream(stream.data(), stream.size(), false, false, 0);
  EXPECT_EQ(WithoutIdentity(ReadAll(*copy)), WithoutIdentity(expected));

  // Mode 1 through the components' stream objects: identities kept.
  MemoryStreamOutput out;
  SaveTableToStream(*source, out, 1);
  MemoryStreamInput in(out.data.data(), out.data.size());
  auto kept = OpenCursor("kept");
  LoadTableFromStream(*kept, in, 1);
  // Compared without WithoutIdentity: mode 1 has to bring back record IDs and hashes as well as
  // values.
  EXPECT_EQ(ReadAll(*kept), expected);
}

// Kept identities keep the record ID and number, but the stored hash is
// always that of the stored bytes: here the target field's case rule stores
// the values differently from the stream's.
TEST_F(TableStreamTest, KeptIdentitiesStoreTheHashOfTheStoredBytes) {
  CreateTableFiles("lower", MakeStructure({{"ID", dtInteger}, {"Kind", dtString, 10}}));
  // The only difference from "lower" is char_case 2, under which "none" is stored as "NONE". The
  // stored bytes, and with them the hash, therefore differ from those of the source.
  CreateTableFiles("upper", MakeStructure({{.name = "ID", .type = dtInteger},
                                           {.name = "Kind", .type = dtString, .size = 10, .char_case = 2}}));
  std::vector<uint8_t> stream;
  {
    auto source = OpenCursor("lower");
    std::vector<uint8_t> rec = source->CreateRecordBuffer();
    for (int i = 1; i <= 3; ++i) {
      source->InitRecord(rec.data());
      SetInt(*source, rec.data(), 1, i);
      SetText(*source, rec.data(), 2, "none");
      source->AppendRecord(rec.data());
    }
    source->SaveToStream(stream, false, 1);
  }
  {
    auto target = OpenCursor("upper");
    target->LoadFromStream(stream.data(), stream.size(), false, false, 1);
    const std::vector<Image> loaded = ReadAll(*target);
    ASSERT_EQ(loaded.size(), 3u);
    // values[1] is Kind. The text ends at the first zero byte, so the padding up to the physical
    // size does not take part in the comparison.
    for (const Image& im : loaded)
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(im.values[1].second.data())), "NONE");
  }
  std::vector<std::string> log;
  auto check = NewCursor("upper", true);
  check->SetLogCallback([&](const std::string& line) { log.push_back(line); });
  // The images above show the stored text but not whether the hash fits it, so a verify-only
  // repair pass judges that. On failure the second log line is printed, if there is one.
  EXPECT_TRUE(check->RepairTable({.verify_only = true})) << (log.size() > 1 ? log[1] : "");
}

TEST_F(TableStreamTest, AnEmptyTableWritesOnlyTheHeader) {
  Make("empty", AllTypes());
  Make("target", AllTypes());
  auto c = OpenCursor("empty");
  std::vector<uint8_t> stream;
  c->SaveToStream(stream);
  size_t expected = kTableStreamHeaderSize;
  // A definition takes 5 bytes plus the name: type 1, size 2, subtype 1, name length 1. "ID" thus
  // takes 7.
  for (const FieldShape& f : AllTypes()) expected += 5 + f.name.size();
  EXPECT_EQ(stream.size(), expected);
  auto t = OpenCursor("target");
  t->LoadFromStream(stream.data(), stream.size());
  EXPECT_EQ(t->GetRecordCount(), 0);
  t->LoadFromStream(nullptr, 0);  // nothing at all
  EXPECT_EQ(t->GetRecordCount(), 0);
}

// Every cut of a stream either ends on a record boundary and loads the whole
// records before it, or is refused and changes nothing.
TEST_F(TableStreamTest, EveryCutStreamIsRefusedOrWhole) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  Make("source", AllTypes());
  Make("target", AllTypes());
  auto source = OpenCursor("source");
  // Few records and short BLOBs keep the stream small, because the loop below runs a load for each
  // byte of it.
  Fill(*source, 4, seed, 24);
  std::vector<uint8_t> stream;
  source->SaveToStream(stream, false, 1);
  auto target = OpenCursor("target", true);
  int whole = 0;
  // The complete stream is not tried, so of the four record ends only the first three can be
  // reached.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A copy of exactly the cut length, so that ASan sees any overrun.
    std::vector<uint8_t> part(stream.begin(), stream.begin() + ptrdiff_t(cut));
    const uint16_t code = ErrorOf([&] { target->LoadFromStream(part.data(), part.size(), false, false, 1); });
    if (code != 0) {
      EXPECT_EQ(code, KVDB_LOADSTREAMERROR);
      // An ASSERT, since a record left behind by a refused load would falsify the counts for the
      // cuts that follow.
      ASSERT_EQ(target->GetRecordCount(), 0);
    } else if (target->GetRecordCount() != 0) {
      // Reached only when records were loaded. Cuts that load without error but yield no record,
      // such as length 0 or the header alone, count as neither refused nor whole.
      ++whole;
      // Emptied again so that the next cut starts from zero records and its kept record IDs meet
      // no earlier copies.
      target->EmptyTable();
    }
  }
  EXPECT_EQ(whole, 3);  // after the first, second and third record
}

TEST_F(TableStreamTest, AlteredStreamsAreRefusedBeforeAnyRecordChanges) {
  Make("source", {{"ID", dtInteger}, {"Name", dtString, 20}, {"Notes", dtBlob, 0, dstMemo}});
  Make("target", {{"ID", dtInteger}, {"Name", dtString, 20}, {"Notes", dtBlob, 0, dstMemo}});
  auto source = OpenCursor("source");
  // The seed is fixed because the cases below patch bytes at computed offsets, and these depend on
  // which fields of the first record hold a value.
  Fill(*source, 5, 7, 40);
  std::vector<uint8_t> good;
  source->SaveToStream(good);
  // Offsets: header 26; definitions ID (1+2+1+1+2), Name (1+2+1+1+4), Notes (1+2+1+1+5).
  const size_t id_def = 26, name_def = id_def + 7, notes_def = name_def + 9, first_record = notes_def + 10;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> alter;
    uint16_t code;
    // A null message means that only the error code is checked.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"signature", [](auto& s) { s[3] ^= 0x55; }, KVDB_LOADSTREAMERROR, "Invalid signature in stream data"},
      {"shorter than a signature", [](auto& s) { s.resize(10); }, KVDB_LOADSTREAMERROR,
       "Invalid signature in stream data"},
      {"no version", [](auto& s) { s.resize(20); }, KVDB_LOADSTREAMERROR,
       "Invalid engine version number in stream data"},
      {"no field count", [](auto& s) { s.resize(25); }, KVDB_LOADSTREAMERROR, "Invalid field count in stream data"},
      {"too many fields", [](auto& s) { PutI16(s.data() + 24, 1025); }, KVDB_LOADSTREAMERROR,
       "Invalid field count in stream data"},
      {"negative field count", [](auto& s) { PutI16(s.data() + 24, -1); }, KVDB_LOADSTREAMERROR,
       "Invalid field count in stream data"},
      {"no fields, bytes after them",
       [](auto& s) {
         // Leaves 27 bytes: a header announcing no fields and one byte that belongs to nothing.
         s.resize(26);
         PutI16(s.data() + 24, 0);
         s.push_back(1);
       },
       KVDB_LOADSTREAMERROR, "Invalid field count in stream data"},
      {"more fields than defined", [](auto& s) { PutI16(s.data() + 24, 200); }, KVDB_LOADSTREAMERROR,
       "Invalid field definitions in stream data"},
      {"unknown field", [=](auto& s) { s[name_def + 5] = 'X'; }, KVDB_OUTOFRANGE, nullptr},
      // The value is read by the stream's size, not the table's: a huge size
      // runs into the end of the stream instead of past the buffer.
      {"huge field size", [=](auto& s) { PutU16(s.data() + name_def + 1, 0xFFFF); }, KVDB_LOADSTREAMERROR,
       "Invalid data value in stream data"},
      {"huge BLOB length",
       [=](auto& s) {
         // First record: ID flag and 4 bytes, Name flag and 21 bytes, Notes flag.
         const size_t notes = first_record + 5 + 22;
         // The flag is at 52 + 5 + 22 = 79. A NULL memo has no length after its flag, so four
         // bytes are inserted to make room for one; otherwise the patch would overwrite the next
         // record.
         if (s[notes] == 0) s.insert(s.begin() + ptrdiff_t(notes) + 1, 4, 0);
         s[notes] = 1;
         // So close to the 32-bit limit that an end position added up in 32 bits would wrap: 84 +
         // 0xFFFFFFF0 gives 68, which looks as if it lay inside the stream.
         PutU32(s.data() + notes + 1, 0xFFFFFFF0u);
       },
       KVDB_LOADSTREAMERROR, "Invalid BLOB data value in stream data"},
      {"memo read as a string", [=](auto& s) { s[name_def] = dtBlob; }, KVDB_LOADSTREAMERROR, nullptr},
      {"string read as a BLOB", [=](auto& s) { s[notes_def] = dtString; }, KVDB_LOADSTREAMERROR, nullptr},
      {"last record cut in a value", [](auto& s) { s.resize(s.size() - 1); }, KVDB_LOADSTREAMERROR, nullptr},
  };
  // One cursor serves all cases, so the zero count after each also shows that no earlier case left
  // a record.
  auto target = OpenCursor("target");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> s = good;
    k.alter(s);
    std::string message;
    EXPECT_EQ(ErrorOf([&] { target->LoadFromStream(s.data(), s.size()); }, &message), k.code);
    if (k.message) EXPECT_NE(message.find(k.message), std::string::npos) << message;
    EXPECT_EQ(target->GetRecordCount(), 0);
  }
  // Without fields nothing would use up the bytes, whatever the mode.
  std::vector<uint8_t> fieldless(good.begin(), good.begin() + 26);
  PutI16(fieldless.data() + 24, 0);
  // 64 zero bytes after a header without fields: a reader looping until the data runs out would
  // make no progress on them.
  fieldless.resize(26 + 64, 0);
  for (uint8_t mode : {0, 1, 2}) {
    SCOPED_TRACE(int(mode));
    EXPECT_EQ(ErrorOf([&] { target->LoadFromStream(fieldless.data(), fieldless.size(), false, false, mode); }),
              KVDB_LOADSTREAMERROR);
  }
  // Cut back to the bare header, the same stream is valid and simply loads nothing.
  fieldless.resize(26);
  target->LoadFromStream(fieldless.data(), fieldless.size());
  EXPECT_EQ(target->GetRecordCount(), 0);
  // After all the refusals the same cursor still loads the unaltered stream completely.
  target->LoadFromStream(good.data(), good.size());
  EXPECT_EQ(WithoutIdentity(ReadAll(*target)), WithoutIdentity(ReadAll(*source)));
}

TEST_F(TableStreamTest, ValuesAreConvertedToTheTableFields) {
  Make("source", {{"ID", dtInteger}, {"Name", dtString, 20}, {"Qty", dtSmallInt}});
  Make("wide",
       {{"Qty", dtInteger}, {"Name", dtString, 30}, {"ID", dtInteger}, {"Extra", dtInteger, 0, 0, 0, false, "7"}});
  Make("narrow", {{"ID", dtInteger}, {"Name", dtString, 10}, {"Qty", dtLargeInt}});
  auto source = OpenCursor("source");
  std::vector<uint8_t> rec = source->CreateRecordBuffer();
  source->InitRecord(rec.data());
  SetInt(*source, rec.data(), 1, 1);
  // 19 characters: they fit the 30 of "wide" but not the 10 of "narrow".
  SetText(*source, rec.data(), 2, "abcdefghijklmnopqrs");
  uint8_t qty[2];
  PutI16(qty, -12);
  source->SetFieldValue(3, rec.data(), false, false, qty);
  source->AppendRecord(rec.data());
  std::vector<uint8_t> stream;
  source->SaveToStream(stream);

  // Field matched by name; a table field the stream lacks keeps its default.
  Make("lacking", {{"Name", dtString, 20}});
  // This table lacks ID and Qty. A stream field the table does not have is refused, unlike a table
  // field the stream does not have.
  EXPECT_EQ(ErrorOf([&] { OpenCursor("lacking")->LoadFromStream(stream.data(), stream.size()); }), KVDB_OUTOFRANGE);
  auto wide = OpenCursor("wide");
  wide->LoadFromStream(stream.data(), stream.size());
  std::vector<uint8_t> got;
  ASSERT_TRUE(GoToId(*wide, -12, got));  // field 1 of "wide" is Qty
  EXPECT_EQ(GetText(*wide, got.data(), 2), "abcdefghijklmnopqrs");
  EXPECT_EQ(GetInt(*wide, got.data(), 3), 1);
  EXPECT_EQ(GetInt(*wide, got.data(), 4), 7);

  auto narrow = OpenCursor("narrow");
  narrow->LoadFromStream(stream.data(), stream.size());
  ASSERT_TRUE(GoToId(*narrow, 1, got));
  // Text too long for the target field is cut to its size, not refused.
  EXPECT_EQ(GetText(*narrow, got.data(), 2), "abcdefghij");
  uint8_t big[8] = {};
  // Starts as true, so the check below passes only if GetFieldValue really clears it.
  bool is_null = true;
  narrow->GetFieldValue(3, got.data(), is_null, big);
  EXPECT_FALSE(is_null);
  // Going from 16 to 64 bits must extend the sign; zero extension would give 65524.
  EXPECT_EQ(GetI64(big), -12);
}

TEST_F(TableStreamTest, OlderAndForeignStreamsLoad) {
  Make("t", {{"ID", dtInteger}, {"Name", dtString, 8}});
  auto c = OpenCursor("t");
  // Version 40100: one-byte sizes, no hashes; mode 1 keeps the IDs and
  // computes the hashes.
  Bytes old;
  // In this version a definition takes 4 bytes plus the name, since the size has one byte. The
  // string size 9 is 8 characters and the terminating zero.
  old.Header(40100, 2).U8(dtInteger).U8(4).U8(0).Name("ID").U8(dtString).U8(9).U8(0).Name("Name");
  // Each record holds number 0, the ID, status 0 and then a flag and value per field, with no hash
  // between ID and status. For i = 1 that is 0, 101, 0, then 1 and 1, then 1 and "n1" padded to 9
  // bytes.
  for (int32_t i = 1; i <= 3; ++i) old.I32(0).I32(100 + i).U8(0).U8(1).I32(i).U8(1).Text("n" + std::to_string(i), 9);
  c->LoadFromStream(old.b.data(), old.b.size(), false, false, 1);
  std::vector<uint8_t> rec;
  for (int32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(GoToId(*c, i, rec));
    EXPECT_EQ(TDataCursor::GetRecordID(rec.data()), 100 + i);
    EXPECT_EQ(GetText(*c, rec.data(), 2), "n" + std::to_string(i));
    Digest16 hash{};
    // Recomputes the hash from the stored record, which shows that the load filled in what the
    // stream could not supply.
    c->ComputeRecordHash(rec.data(), hash);
    EXPECT_TRUE(hash == TDataCursor::GetRecordHash(rec.data()));
  }

  // A stream signed with the default signature text loads; another does not.
  Bytes foreign;
  const MD5Digest fixed = MD5String(kDefaultEngineSignature);
  // A mode 0 record has no number, ID or status in front: the flag and the value 9 follow the
  // definitions directly.
  foreign.Raw(fixed.data(), 16).I64(42500).I16(1).U8(dtInteger).U16(4).U8(0).Name("ID").U8(1).I32(9);
  c->LoadFromStream(foreign.b.data(), foreign.b.size());
  EXPECT_TRUE(GoToId(*c, 9, rec));
  const MD5Digest other = MD5String("'another'");
  std::memcpy(foreign.b.data(), other.data(), 16);
  // The engine's signature is a setting; if it happened to be this very text, the stream would be
  // valid and there would be nothing to refuse.
  if (!SameDigest(other.data(), GetEngine()->SignatureDigest().data()))
    EXPECT_EQ(ErrorOf([&] { c->LoadFromStream(foreign.b.data(), foreign.b.size()); }), KVDB_LOADSTREAMERROR);
}

// Mode 2 applies a change set: status 1 with a number deletes that slot,
// another status with a number changes it, number 0 appends, and the
// load-error handler decides about records that fail.
TEST_F(TableStreamTest, ChangeSetsApplyAndReportFailures) {
  Make("t", {{"ID", dtInteger}, {"Name", dtString, 8}});
  auto c = OpenCursor("t");
  for (int32_t i = 1; i <= 3; ++i) {
    std::vector<uint8_t> rec = c->CreateRecordBuffer();
    c->InitRecord(rec.data());
    SetInt(*c, rec.data(), 1, i);
    SetText(*c, rec.data(), 2, "r" + std::to_string(i));
    c->AppendRecord(rec.data());
  }
  // What a change set needs to address an existing record: its slot number, its ID and the hash of
  // the contents it is expected to have.
  struct Slot {
    int32_t number, id;
    Digest16 hash;
  };
  auto slot_of = [&](int32_t id) {
    std::vector<uint8_t> rec;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // lambda that returns one.
    EXPECT_TRUE(GoToId(*c, id, rec));
    return Slot{TDataCursor::GetRecordNumberField(rec.data()), TDataCursor::GetRecordID(rec.data()),
                TDataCursor::GetRecordHash(rec.data())};
  };
  auto header = [] {
    Bytes b;
    b.Header(kStreamEngineVersion, 2).U8(dtInteger).U16(4).U8(0).Name("ID").U8(dtString).U16(9).U8(0).Name("Name");
    return b;
  };
  auto record = [](Bytes& b, int32_t number, int32_t id, const Digest16& hash, uint8_t status, int32_t value,
                   const std::string& name) {
    // A record takes 4 + 4 + 16 + 1 + 5 + 10 = 40 bytes, with the status at offset 24. The checks
    // of the saved stream at the end rely on this layout.
    b.I32(number).I32(id).Raw(hash.data(), 16).U8(status).U8(1).I32(value).U8(1).Text(name, 9);
  };
  // Read before the load, while both records still have the hashes the change set must name.
  const Slot s1 = slot_of(1), s2 = slot_of(2);
  Bytes changes = header();
  record(changes, s1.number, s1.id, s1.hash, 1, 1, "r1");      // delete record 1
  record(changes, s2.number, s2.id, s2.hash, 2, 2, "second");  // change record 2
  record(changes, 0, 0, Digest16{}, 2, 4, "r4");               // append record 4
  record(changes, 0, 0, Digest16{}, 1, 5, "r5");               // nothing
  c->LoadFromStream(changes.b.data(), changes.b.size(), false, false, 2);
  std::vector<uint8_t> rec;
  EXPECT_FALSE(GoToId(*c, 1, rec));
  ASSERT_TRUE(GoToId(*c, 2, rec));
  EXPECT_EQ(GetText(*c, rec.data(), 2), "second");
  EXPECT_TRUE(GoToId(*c, 4, rec));
  EXPECT_FALSE(GoToId(*c, 5, rec));
  // Three records, less the deleted one, plus the appended one; the last entry adds nothing.
  EXPECT_EQ(c->GetRecordCount(), 3);

  // Deleting record 3 with a stale hash fails; the handler is asked, may
  // retry, and then skips, so the append after it still happens.
  const Slot s3 = slot_of(3);
  Digest16 stale = s3.hash;
  // One flipped bit is enough to make the hash differ from that of the stored record.
  stale[0] ^= 1;
  Bytes failing = header();
  record(failing, s3.number, s3.id, stale, 1, 3, "r3");
  record(failing, 0, 0, Digest16{}, 2, 6, "r6");
  std::vector<bool> retries;
  c->SetLoadErrorCallback([&](int32_t number, const uint8_t*, uint8_t& action, bool retry, LoadErrorOperation op,
                              const std::exception_ptr& error, const uint8_t*) {
    EXPECT_EQ(number, s3.number);
    EXPECT_EQ(op, LoadErrorOperation::kDelete);
    EXPECT_TRUE(error != nullptr);
    retries.push_back(retry);
    // Action 2 asks for another attempt and 3 skips the record. The first call comes with retry
    // false and answers 2, the second with retry true and answers 3, hence the expected false,
    // true.
    action = retry ? 3 : 2;
  });
  c->LoadFromStream(failing.b.data(), failing.b.size(), true, false, 2);
  EXPECT_EQ(retries, (std::vector<bool>{false, true}));
  // The skipped delete left record 3 in place.
  EXPECT_TRUE(GoToId(*c, 3, rec));
  EXPECT_TRUE(GoToId(*c, 6, rec));

  // Without a handler the failure propagates.
  c->SetLoadErrorCallback({});
  // The delete fails first, so the error ends the load before the append behind it, and no second
  // record 6 appears.
  EXPECT_NE(ErrorOf([&] { c->LoadFromStream(failing.b.data(), failing.b.size(), false, false, 2); }), 0);

  // Saving a change set writes only the slots whose status is not 0.
  ASSERT_TRUE(GoToId(*c, 6, rec));
  c->DeleteRecord(rec.data());
  std::vector<uint8_t> saved;
  c->SaveToStream(saved, false, 2);
  const size_t header_size = header().b.size();
  const size_t record_size = 4 + 4 + 16 + 1 + 5 + 10;
  // Checked with ASSERT before the loop: only a whole number of 40-byte records keeps the read at
  // offset 24 inside the stream.
  ASSERT_EQ((saved.size() - header_size) % record_size, 0u);
  for (size_t at = header_size; at < saved.size(); at += record_size) EXPECT_EQ(saved[at + 24], 1);
  EXPECT_EQ((saved.size() - header_size) / record_size, 1u);  // the slot of deleted record 6
}

}  // namespace
}  // namespace kvdb::test
