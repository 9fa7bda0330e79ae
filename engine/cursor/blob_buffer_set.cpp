/*
 * Owns a cursor's open BLOB buffers in a vector searched linearly by address or handle, beside a
 * post list that only borrows pointers to them.
 */
#include "engine/cursor/blob_buffer_set.h"

#include <algorithm>

#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"

namespace kvdb {

// Defaulted here, not in the header, where TBlobBuffer is incomplete and unique_ptr could not
// delete it.
BlobBufferSet::BlobBufferSet() = default;
BlobBufferSet::~BlobBufferSet() = default;

bool BlobBufferSet::Find(const TBlobBuffer* buffer, size_t& index) const {
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i].get() == buffer) {
      index = i;
      return true;
    }
  }
  return false;
}

TBlobBuffer* BlobBufferSet::FindByHandle(uint32_t handle) const {
  for (const auto& b : buffers_)
    if (b->Handle() == handle) return b.get();
  return nullptr;
}

TBlobBuffer& BlobBufferSet::Adopt(std::unique_ptr<TBlobBuffer> buffer) {
  // Room for all 128 pointers is taken at the first buffer, so a set that never opens one
  // allocates nothing.
  if (buffers_.capacity() == 0) buffers_.reserve(kMaxOpenBlobBuffers);
  buffers_.push_back(std::move(buffer));
  return *buffers_.back();
}

void BlobBufferSet::Destroy(size_t index) {
  TBlobBuffer* b = buffers_[index].get();
  post_.erase(std::remove_if(post_.begin(), post_.end(), [b](const PostEntry& e) { return e.buffer == b; }),
              post_.end());
  // Later buffers move down one: after Destroy(1) of three, the buffer at index 2 is at 1, so
  // indexes held from before go stale, but references to the other buffers stay valid.
  buffers_.erase(buffers_.begin() + std::ptrdiff_t(index));
}

void BlobBufferSet::AddPost(TBlobBuffer* buffer, uint32_t offset) {
  if (post_.capacity() == 0) post_.reserve(kMaxBlobFieldCount);
  post_.push_back({buffer, offset});
}

}  // namespace kvdb
