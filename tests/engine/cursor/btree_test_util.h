// A table with one string field and one secondary index over it, on real
// table files in a temporary folder, for the B-tree tests: builds record keys
// and reaches the index's pages directly to inspect or damage them.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/cursor/btree.h"
#include "engine/cursor/index_key.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "tests/engine/storage/engine_file_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb::test {

// The page format of the index and the table's settings. The format comes
// first, in the order the tests' tables of formats list it:
// {page size, unique, compression, string size, no counts, descending, locale}.
struct TreeConfig {
  uint32_t page_size = 1024;
  bool unique = true;
  uint8_t compression = 0;
  uint16_t string_size = 20;  // physical bytes of the string field
  bool no_subtree_counts = false;
  bool descending = false;
  uint32_t locale = 0;
  uint32_t cache_bytes = 1u << 28;  // the default keeps the whole tree cached
  std::string password;             // encrypts the table's files when set
  uint32_t expanded_pages = 0;      // pages kept in slot form (0: the cache's default)
};

// The largest string field whose key part is allowed on a page size.
inline uint16_t LargestStringSize(uint32_t page_size) {
  const uint32_t field_bytes = std::min<uint32_t>(kMaxKeySize, (page_size - kPageHeaderSize) / 3);
  return uint16_t(field_bytes - 1);
}

class TreeHarness {
 public:
  static constexpr uint8_t kIndex = 1;

  explicit TreeHarness(const TreeConfig& c) : config_(c) {
    if (!c.password.empty()) table_.SetPassword(c.password);
    data_ = std::make_unique<TDataFile>(&table_);
    data_->SetFileName(dir_.File("t.dat"));
    data_->CreateFile();
    fields_.resize(1);
    fields_[0].number = 1;
    fields_[0].name = "Name";
    fields_[0].data_type = dtString;
    fields_[0].size = uint16_t(c.string_size - 1);
    fields_[0].physical_size = c.string_size;
    fields_[0].offset = kRecordHeaderSize;
    data_->SetDescriptors(fields_);

    NewIndexFile();
    index_->CreateFile();
    index_->SetIndexDescriptor(0, DefaultPrimaryIndex());
    IndexDescriptor d;
    d.name = "ByName";
    d.key_size = uint16_t(c.string_size + 1 + (c.unique ? 0 : 4));
    d.unique = c.unique ? 1 : 0;
    d.compression = c.compression;
    d.field_count = 1;
    d.fields[0] = 1;
    d.field_descending[0] = c.descending ? 1 : 0;
    d.no_subtree_counts = c.no_subtree_counts ? 1 : 0;
    index_->SetIndexDescriptor(kIndex, d);
    index_->SetIndexCount(1);
    keys_.SetTableLocale(c.locale);
    ok_ = keys_.LoadIndexSetup(kIndex, d, fields_, uint32_t(kRecordHeaderSize + 1 + c.string_size));
    tree_ = std::make_unique<BTreeIndex>(index_.get(), &keys_, nullptr);
    record_.assign(kRecordHeaderSize + 1 + c.string_size, 0);
  }

  bool SetupLoaded() const { return ok_; }

  // Writes every page, closes the index file and opens it again from disk.
  void Reopen() {
    index_->FlushBuffers(false);
    index_->WriteHeader(true);
    index_->WriteDescriptors(true);
    index_->Close();
    tree_.reset();
    NewIndexFile();
    index_->Open();
    tree_ = std::make_unique<BTreeIndex>(index_.get(), &keys_, nullptr);
  }
  BTreeIndex& Tree() { return *tree_; }
  IndexKeys& Keys() { return keys_; }
  TIndexFile& Index() { return *index_; }
  uint16_t KeyLength() const { return keys_.KeyLength(); }

  // The key of a record holding `text` (cut to the field) with RecordID `id`.
  std::vector<uint8_t> Key(const std::string& text, int32_t id) {
    std::fill(record_.begin(), record_.end(), 0);
    PutI32(record_.data() + 5, id);
    record_[kRecordHeaderSize] = 1;
    const size_t n = std::min<size_t>(text.size(), config_.string_size - 1);
    std::copy_n(text.begin(), n, record_.begin() + kRecordHeaderSize + 1);
    std::vector<uint8_t> key(keys_.KeyLength());
    keys_.BuildKey(record_.data(), key.data());
    return key;
  }

  // Pinned page access for inspection and damage; released by the caller.
  struct PageHandle {
    TIndexFile* file;
    TPage* page;
    ~PageHandle() { file->ReleaseBuffer(page); }
    TPage* operator->() const { return page; }
  };
  PageHandle Page(int32_t n) { return PageHandle{index_.get(), index_->GetPage(nullptr, kIndex, uint32_t(n))}; }
  int32_t Root() { return index_->GetRootPage(kIndex); }

 private:
  void NewIndexFile() {
    index_ = std::make_unique<TIndexFile>(&table_, data_.get());
    TableFileSettings s = index_->Settings();
    s.max_index_buffer_size = config_.cache_bytes;
    s.expanded_buffers = config_.expanded_pages;
    index_->SetSettings(s);
    index_->SetPageSize(config_.page_size);
    index_->SetFileName(dir_.File("t.idx"));
  }

  TreeConfig config_;
  TempDir dir_;
  FakeTable table_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TIndexFile> index_;
  std::vector<FieldDescriptor> fields_;
  IndexKeys keys_;
  std::unique_ptr<BTreeIndex> tree_;
  std::vector<uint8_t> record_;
  bool ok_ = false;
};

inline std::string NumberText(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08u", n);
  return buf;
}

// Every entry of two trees, in order, at the same positions; where counts
// are kept the positions run from 1 up.
inline void ExpectSameEntries(TreeHarness& a, TreeHarness& b, bool counts, int64_t expected) {
  std::vector<uint8_t> ka(a.KeyLength()), kb(b.KeyLength());
  BTreePosition pa, pb;
  bool more_a = a.Tree().First(pa), more_b = b.Tree().First(pb);
  int64_t seen = 0;
  while (more_a && more_b) {
    ASSERT_EQ(b.Tree().ReadEntry(pb, kb.data()), a.Tree().ReadEntry(pa, ka.data()));
    ASSERT_EQ(kb, ka);
    ASSERT_EQ(pb.record_number, pa.record_number);
    ++seen;
    if (counts) {
      ASSERT_EQ(seen, pa.record_number);
    }
    more_a = a.Tree().Next(pa);
    more_b = b.Tree().Next(pb);
  }
  EXPECT_FALSE(more_a || more_b);
  EXPECT_EQ(expected, seen);
}

}  // namespace kvdb::test
