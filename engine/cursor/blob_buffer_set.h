// The open BLOB buffers of one cursor.
//
// A TDataCursor owns one BlobBufferSet. A record names an open buffer by its
// negated handle in place of the stored block reference; the cursor's BLOB
// operations (cursor_blobs.cpp) open, read, write and free the buffers and,
// at post, pick the ones the posted record names into the post list.
//
// Invariants:
//   - At most kMaxOpenBlobBuffers buffers are open; each handle names one.
//   - Every entry of the post list names a buffer of the set: destroying a
//     buffer drops its entry.
//   - `read_ahead` is the number of BLOB blocks the next chain read may
//     bring in at once (0 until a read set it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kvdb {

class TBlobBuffer;

constexpr uint32_t kMaxOpenBlobBuffers = 128;

class BlobBufferSet {
 public:
  // A buffer to write back at post, and its field's not-null byte in the record.
  struct PostEntry {
    TBlobBuffer* buffer;
    uint32_t offset;
  };

  BlobBufferSet();
  ~BlobBufferSet();
  BlobBufferSet(const BlobBufferSet&) = delete;
  BlobBufferSet& operator=(const BlobBufferSet&) = delete;

  size_t Count() const { return buffers_.size(); }
  bool Full() const { return buffers_.size() >= kMaxOpenBlobBuffers; }
  TBlobBuffer& At(size_t index) const { return *buffers_[index]; }
  // Where `buffer` stands in the set; false when it is not open here.
  bool Find(const TBlobBuffer* buffer, size_t& index) const;
  // The open buffer with `handle`, else null.
  TBlobBuffer* FindByHandle(uint32_t handle) const;
  TBlobBuffer& Adopt(std::unique_ptr<TBlobBuffer> buffer);
  // Frees the buffer at `index` and its post entry.
  void Destroy(size_t index);

  const std::vector<PostEntry>& Post() const { return post_; }
  void AddPost(TBlobBuffer* buffer, uint32_t offset);
  void ClearPost() { post_.clear(); }

  uint32_t read_ahead = 0;

 private:
  std::vector<std::unique_ptr<TBlobBuffer>> buffers_;
  std::vector<PostEntry> post_;
};

}  // namespace kvdb
