// The limits a table structure must keep: each rule with its exact error and
// message, and what validation normalises in a structure it accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/table_structure.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb::test {
namespace {

// Two plain fields, an integer and a 20-character string.
TableStructure BaseStructure() {
  // The cases below reach these fields both by position and by number: fields[0] to fields[2] are
  // ID, Name and Notes, and an index names them as 1, 2 and 3. Reordering them would make many
  // cases break a different rule from the one in their label.
  return MakeStructure({{"ID", dtInteger}, {"Name", dtString, 20}, {"Notes", dtBlob, 0, dstMemo}});
}

// One row of the table: `change` breaks a single rule, or goes right up to its limit, in an
// otherwise valid structure, so the error raised can only come from that rule.
struct RuleCase {
  const char* label;
  std::function<void(TableStructure&)> change;
  uint16_t code;        // 0: accepted
  // nullptr leaves the text unchecked, for rows whose error code already has its message compared
  // elsewhere or needs only the code. The empty string in accepted rows is never read.
  const char* message;  // the system's text filled in
};

std::string MessageOf(const EKVDBEngineError& e) {
  // The search starts behind the 20-character prefix, so the first blank found is the one after
  // the code: in "KVDB Engine Error # 9492 Maximum..." it is at 24 and the message starts at 25.
  // Without such a blank the whole text comes back, and a failed comparison then shows it.
  std::string what = e.what();
  // "KVDB Engine Error # <code> <message>"
  const size_t at = what.find(' ', std::string("KVDB Engine Error # ").size());
  return at == std::string::npos ? what : what.substr(at + 1);
}

TEST(StructureRulesTest, EachLimitRaisesItsErrorWithItsMessage) {
  // Sizes are rounded up to a multiple of 8 before their limits apply. Page size 1016 already is
  // one and falls short of 1024, while 1017 becomes 1024 and passes; 16385 becomes 16392 and is
  // over the maximum of 16384. BLOB blocks go the same way: 56 stays and is refused, 57 becomes 64
  // and is accepted.
  const std::vector<RuleCase> cases = {
      {"encrypted without password",
       [](TableStructure& s) {
         // A password is only wrong here because the table is encrypted, so each password case
         // sets both. Blanks alone count as no password.
         s.encrypted = true;
         s.password = "   ";
       },
       10015, "Password provided for the table 'T' is invalid"},
      {"password of 129 characters",
       [](TableStructure& s) {
         s.encrypted = true;
         s.password = std::string(129, 'p');
       },
       10015, "Password provided for the table 'T' is invalid"},
      {"password of 128 characters",
       [](TableStructure& s) {
         s.encrypted = true;
         s.password = std::string(128, 'p');
       },
       0, ""},
      {"unknown locale", [](TableStructure& s) { s.locale_id = 0x7FFF1234; }, 15878,
       "The locale support for the table 'T' is not available or installed"},
      {"no fields", [](TableStructure& s) { s.fields.clear(); }, 9492,
       "Maximum or minimum limits on number of fields exceeded in the table 'T'"},
      {"page size 1016", [](TableStructure& s) { s.index_page_size = 1016; }, 9487,
       "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in "
       "an index exceeded in the table 'T'"},
      {"page size 1017 rounds to 1024", [](TableStructure& s) { s.index_page_size = 1017; }, 0, ""},
      {"page size 1020 rounds to 1024", [](TableStructure& s) { s.index_page_size = 1020; }, 0, ""},
      {"page size 16385 rounds to 16392", [](TableStructure& s) { s.index_page_size = 16385; }, 9487, nullptr},
      {"31 secondary indexes",
       [](TableStructure& s) {
         // The names I0 to I30 all differ and field 1 may be indexed, so nothing but the number of
         // indexes can be refused.
         for (int i = 0; i < 31; ++i)
           s.secondary_indexes.push_back(MakeIndex({"I" + std::to_string(i), {1}}, s.fields));
       },
       9487, nullptr},
      {"BLOB block 56", [](TableStructure& s) { s.blob_block_size = 56; }, 9498,
       "Too many BLOB fields or invalid BLOB block size specified for the table 'T'"},
      {"BLOB block 65537", [](TableStructure& s) { s.blob_block_size = 65537; }, 9498, nullptr},
      {"BLOB block 57 rounds to 64", [](TableStructure& s) { s.blob_block_size = 57; }, 0, ""},
      {"field named RecordID", [](TableStructure& s) { s.fields[1].name = "recordid"; }, 10038,
       "Invalid or duplicate field name 'recordid' specified for the table 'T'"},
      {"field named RecordHash", [](TableStructure& s) { s.fields[1].name = "RECORDHASH"; }, 10038, nullptr},
      {"field name with a digit first", [](TableStructure& s) { s.fields[1].name = "1st"; }, 10038, nullptr},
      {"empty field name", [](TableStructure& s) { s.fields[1].name = "  "; }, 10038, nullptr},
      {"duplicate field name", [](TableStructure& s) { s.fields[1].name = " id "; }, 10038,
       "Invalid or duplicate field name 'id' specified for the table 'T'"},
      {"field name of 61 characters", [](TableStructure& s) { s.fields[1].name = std::string(61, 'n'); }, 0, ""},
      {"duplicate field number", [](TableStructure& s) { s.fields[1].number = 1; }, 10000,
       "Invalid field definition specified for the field 'Name' in the table 'T'"},
      {"data type 0", [](TableStructure& s) { s.fields[0].data_type = 0; }, 10000, nullptr},
      {"unknown data type", [](TableStructure& s) { s.fields[0].data_type = 14; }, 10000, nullptr},
      {"string of 513", [](TableStructure& s) { s.fields[1].size = 513; }, 10000, nullptr},
      {"string of 512", [](TableStructure& s) { s.fields[1].size = 512; }, 0, ""},
      {"string of 0", [](TableStructure& s) { s.fields[1].size = 0; }, 10000, nullptr},
      {"wide string of 257",
       [](TableStructure& s) {
         // Wide strings have half the limit of plain ones: 256 characters against 512. A size of
         // 257 would pass without the subtype.
         s.fields[1].size = 257;
         s.fields[1].sub_type = dstWideChar;
       },
       10000, nullptr},
      {"wide string of 256",
       [](TableStructure& s) {
         s.fields[1].size = 256;
         s.fields[1].sub_type = dstWideChar;
       },
       0, ""},
      {"bad default", [](TableStructure& s) { s.fields[0].default_value = "abc"; }, 10006,
       "Invalid default expression or min/max constraint specified for the field 'ID' in the table 'T'"},
      {"bad maximum", [](TableStructure& s) { s.fields[0].max_value = "x1"; }, 10006, nullptr},
      {"compression on a non-BLOB", [](TableStructure& s) { s.fields[0].blob_compression = 1; }, 10000, nullptr},
      {"compression 10 on a BLOB", [](TableStructure& s) { s.fields[2].blob_compression = 10; }, 10000, nullptr},
      {"compression 9 on a BLOB", [](TableStructure& s) { s.fields[2].blob_compression = 9; }, 0, ""},
      {"computed field not allowed", [](TableStructure& s) { s.fields[1].computed = 1; }, 10000, nullptr},
      {"secondary index name with a digit first",
       [](TableStructure& s) {
         s.secondary_indexes.push_back(MakeIndex({"9x", {1}}, s.fields));
       },
       10022, "Invalid secondary index name '9x' specified for the table 'T'"},
      {"duplicate secondary index name",
       [](TableStructure& s) {
         s.secondary_indexes.push_back(MakeIndex({"ByName", {2}}, s.fields));
         // This name differs from the first in its leading blank and its case, yet it is a
         // duplicate: names are trimmed and compared without regard to case. The message shows it
         // trimmed but in the case it was given.
         s.secondary_indexes.push_back(MakeIndex({" byname", {1}}, s.fields));
       },
       10027, "The secondary index 'byname' already exists for the table 'T'"},
      {"index on an unknown field",
       [](TableStructure& s) {
         s.secondary_indexes.push_back(MakeIndex({"ByName", {2}}, s.fields));
         // The index is built on a valid field and its number overwritten afterwards, so that
         // validation is what meets the unknown 9.
         s.secondary_indexes[0].fields[0] = 9;
       },
       10023, "Invalid field number '9' specified in the index 'ByName' for the table 'T'"},
      {"primary index with a gap",
       [](TableStructure& s) {
         s.primary_index = MakeIndex({"", {1}}, s.fields);
         // A zero ends the list of fields, so a number behind it is an error even though field 2
         // exists. The message names the number after the gap, and calls the nameless primary
         // index 'Primary'.
         s.primary_index.fields[0] = 0;
         s.primary_index.fields[1] = 2;
       },
       10023, "Invalid field number '2' specified in the index 'Primary' for the table 'T'"},
      {"BLOB in a secondary index",
       [](TableStructure& s) {
         s.secondary_indexes.push_back(MakeIndex({"ByName", {2}}, s.fields));
         // Field 3 exists, so this is not the unknown number error 10023 but 12292, for a type the
         // index cannot hold.
         s.secondary_indexes[0].fields[1] = 3;
       },
       12292, "Invalid field 'Notes' specified for the index 'ByName' in the table 'T'"},
      {"integer in the full-text index", [](TableStructure& s) { s.text_index = FullTextIndexDescriptor({1}); }, 12292,
       "Invalid field 'ID' specified for the index 'Sys Text' in the table 'T'"},
      {"memo and string in the full-text index",
       [](TableStructure& s) {
         // The same Notes field that a secondary index refuses is welcome here, since the
         // full-text index takes memos as well as strings.
         s.text_index = FullTextIndexDescriptor({2, 3});
       },
       0, ""},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs its own copy, because both `change` and the validation modify the structure
    // in place.
    TableStructure s = BaseStructure();
    c.change(s);
    if (c.code == 0) {
      EXPECT_NO_THROW(ValidateTableStructure(s, "T", false));
      continue;
    }
    try {
      ValidateTableStructure(s, "T", false);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      if (c.message) EXPECT_EQ(MessageOf(e), c.message);
    }
  }
}

// A structure whose index "Big" has exactly `key_bytes` field bytes: strings
// of n characters take n + 2 key bytes (not-null byte and terminator).
TableStructure StructureWithKeyBytes(uint32_t key_bytes, uint32_t page_size, bool unique) {
  std::vector<FieldShape> shapes;
  uint32_t left = key_bytes;
  while (left > 0) {
    // 514 is the key size of the longest string allowed, 512 characters. For 4106 bytes the loop
    // makes seven such fields (3598 bytes) and one of 506 characters for the last 508. The
    // remainder must be at least 3 bytes: 2 would give a string of size 0, and 1 would wrap around
    // in uint16_t.
    const uint32_t take = std::min<uint32_t>(left, 514);
    shapes.push_back({"S" + std::to_string(shapes.size()), dtString, uint16_t(take - 2)});
    left -= take;
  }
  TableStructure s = MakeStructure(shapes, nullptr, {}, page_size);
  IndexShape big{"Big", {}, unique};
  // Field numbers count from 1, positions in the vector from 0.
  for (size_t i = 0; i < shapes.size(); ++i) big.fields.push_back(int16_t(i + 1));
  s.secondary_indexes.push_back(MakeIndex(big, s.fields));
  return s;
}

// Two limits apply and the smaller one decides: a fixed 4106 bytes, and (page size - 13) / 3
// rounded down. On a page of 16384 the second would allow 5457, so 4106 holds; on 12312 it gives
// 4099 and takes over. All page sizes used are multiples of 8, so rounding does not shift the
// limits.
TEST(StructureRulesTest, KeySizeLimits) {
  struct KeyCase {
    uint32_t key_bytes;
    uint32_t page_size;
    bool unique;
    bool accepted;
  };
  const std::vector<KeyCase> cases = {
      {4106, 16384, true, true},  {4107, 16384, true, false},
      {4106, 16384, false, true},                           // the RecordID suffix is not part of the limit
      {4100, 12312, true, false},                           // (12312 - 13) / 3 = 4099
      {4099, 12312, true, true},  {337, 1024, true, true},  // (1024 - 13) / 3 = 337
      {338, 1024, true, false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_bytes) + " bytes on " + std::to_string(c.page_size));
    TableStructure s = StructureWithKeyBytes(c.key_bytes, c.page_size, c.unique);
    if (c.accepted) {
      EXPECT_NO_THROW(ValidateTableStructure(s, "T", false));
      // The stored key size does include the 4-byte RecordID suffix of a non-unique index: 4106
      // field bytes are accepted and come out as 4110.
      EXPECT_EQ(s.secondary_indexes[0].key_size, c.key_bytes + (c.unique ? 0 : 4));
      continue;
    }
    try {
      ValidateTableStructure(s, "T", false);
      ADD_FAILURE() << "accepted";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_INVALIDKEY);
      EXPECT_EQ(MessageOf(e), "Invalid key size specified in the index 'Big' for the table 'T'");
    }
  }
}

TEST(StructureRulesTest, NormalisesWhatItAccepts) {
  TableStructure s = MakeStructure({{"  Code ", dtString, 10}, {"Amount", dtBcd, 0, 0, 4}, {"When", dtDate}});
  s.fields[2].size = 99;     // not a sized type: cleared
  s.fields[2].decimals = 3;  // not BCD: cleared
  // The order of steps shows in the result: trimming first and then cutting to 60 leaves 60
  // letters, where cutting first would leave only 58.
  s.fields[0].name = "  " + std::string(70, 'c');
  s.index_page_size = 1020;
  s.blob_block_size = 100;
  s.primary_index = MakeIndex({"", {1}}, s.fields);
  // A primary index keeps neither a name nor a cleared unique flag; validation empties the one and
  // sets the other.
  s.primary_index.name = "Named";
  s.primary_index.unique = 0;
  s.secondary_indexes.push_back(MakeIndex({"  ByWhen  ", {3}}, s.fields));
  s.secondary_indexes[0].key_size = 1;  // recomputed
  // Only the field is given, the string Code; the name, key size, compression and field count
  // checked below are filled in by validation.
  s.text_index.fields[0] = 1;
  ValidateTableStructure(s, "T", false);

  EXPECT_EQ(s.index_page_size, 1024u);
  EXPECT_EQ(s.blob_block_size, 104u);
  EXPECT_EQ(s.fields[0].name, std::string(60, 'c'));
  EXPECT_EQ(s.fields[2].size, 0);
  EXPECT_EQ(s.fields[2].decimals, 0);
  EXPECT_EQ(s.fields[1].decimals, 4);
  EXPECT_EQ(s.fields[1].physical_size, FieldPhysicalSize(dtBcd, 0, 0));
  // Offsets: behind the 25-byte header, each field behind the previous one.
  EXPECT_EQ(s.fields[0].offset, 25);
  // Code takes 12 bytes in the record: 10 characters, a terminator and a null flag byte.
  EXPECT_EQ(s.fields[1].offset, 25 + 11 + 1);
  // Amount adds 35 bytes to the 12 of Code, so When starts at 72.
  EXPECT_EQ(s.fields[2].offset, 25 + 12 + 35);
  EXPECT_TRUE(s.primary_index.name.empty());
  EXPECT_EQ(s.primary_index.unique, 1);
  EXPECT_EQ(s.primary_index.key_size, 12);
  EXPECT_EQ(s.secondary_indexes[0].name, "ByWhen");
  EXPECT_EQ(s.secondary_indexes[0].field_count, 1);
  // The date takes 5 key bytes, and the index is not unique, so 4 more follow for the RecordID.
  // The 1 set above is gone.
  EXPECT_EQ(s.secondary_indexes[0].key_size, 5 + 4);
  EXPECT_EQ(s.text_index.name, "Sys Text");
  EXPECT_EQ(s.text_index.key_size, 68);
  EXPECT_EQ(s.text_index.compression, 3);
  EXPECT_EQ(s.text_index.no_subtree_counts, 1);
  EXPECT_EQ(s.text_index.field_count, 1);
}

TEST(StructureRulesTest, PrimaryWithoutFieldsIsTheDefaultIndex) {
  TableStructure s = BaseStructure();
  ValidateTableStructure(s, "T", false);
  // An empty field list is not an error for the primary index: validation puts the record ID in
  // its first place.
  EXPECT_EQ(s.primary_index.fields[0], kRecordIdFieldNumber);
  EXPECT_EQ(s.primary_index.key_size, 5);
  EXPECT_EQ(s.primary_index.unique, 1);
  // No full-text fields: the full-text definition all the same, indexing nothing.
  EXPECT_EQ(s.text_index.name, "Sys Text");
  EXPECT_EQ(s.text_index.key_size, 68);
  EXPECT_EQ(s.text_index.compression, 3);
  EXPECT_EQ(s.text_index.no_subtree_counts, 1);
  EXPECT_EQ(s.text_index.field_count, 0);
}

// The largest key among all the indexes picks the page size. Up to 256 bytes stay on 4096, 260 to
// 508 need 8192, and 513 needs 16384.
TEST(StructureRulesTest, IndexPageSizeForGeneratedTables) {
  const std::vector<FieldDescriptor> fields =
      MakeFields({{"A", dtInteger}, {"S250", dtString, 250}, {"S254", dtString, 254}, {"S512", dtString, 512}});
  struct PageCase {
    std::vector<int16_t> index_fields;
    bool unique;
    uint32_t page;
  };
  // String n: n + 2 key bytes.
  const std::vector<PageCase> cases = {
      {{}, true, 4096},          // default primary only: 5 bytes
      {{3}, true, 4096},         // 256
      {{3}, false, 8192},        // 260
      {{2, 3}, true, 8192},      // 508
      {{2, 3, 1}, true, 16384},  // 513
      {{4}, true, 16384},        // 514
  };
  for (const PageCase& c : cases) {
    std::vector<IndexDescriptor> secondary;
    // An empty field list means no secondary index at all, which leaves the default primary alone
    // to decide. For a non-unique index the suffix counts here, unlike in the key size limit:
    // field 3 has 256 bytes, and 260 with the suffix moves it to the next page size.
    if (!c.index_fields.empty()) secondary.push_back(MakeIndex({"I", c.index_fields, c.unique}, fields));
    EXPECT_EQ(CalcIndexPageSize(fields, IndexDescriptor(), secondary), c.page);
  }
  // The primary index counts with its own fields.
  EXPECT_EQ(CalcIndexPageSize(fields, MakeIndex({"", {4}}, fields), {}), 16384u);
}

}  // namespace
}  // namespace kvdb::test
