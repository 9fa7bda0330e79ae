// zlib over whole buffers and the chunked compressed-stream format.
//
// Everything a stream reader meets is untrusted: a chunk length must be
// positive and fit the chunk buffer, a chunk must inflate to no more than one
// chunk's source bytes (and no more than the size still expected), and data that
// ends inside a length or a chunk is a damaged stream. Each raises 15002, so no
// input can make a reader allocate without bound.
#include "engine/core/compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"

namespace kvdb {

namespace {

size_t RoundUp256(size_t n) { return (n + 255) / 256 * 256; }

std::string ZlibMessage(int code, const z_stream& z) {
  if (z.msg) return z.msg;
  const char* text = zError(code);
  return text ? text : "unknown error";
}

[[noreturn]] void RaiseCompress() { RaiseError(KVDB_COMPRESS); }
[[noreturn]] void RaiseUncompress() { RaiseError(KVDB_UNCOMPRESS); }

}  // namespace

const MD5Digest& CompressedStreamMarker() {
  static const MD5Digest marker = MD5String("KVDB_COMP");
  return marker;
}

std::vector<uint8_t> ZCompressBuffer(const uint8_t* source, size_t count, uint8_t level) {
  // zlib counts input in 32 bits; engine buffers never come near that.
  if (count > UINT32_MAX / 2) throw std::runtime_error("Compression error: buffer too large");
  z_stream z{};
  int rc = deflateInit2(&z, level > 9 ? 9 : level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw std::runtime_error("Compression error: " + ZlibMessage(rc, z));
  std::vector<uint8_t> out(RoundUp256(count + count / 10 + 12));
  z.next_in = const_cast<Bytef*>(source);
  z.avail_in = uInt(count);
  size_t produced = 0;
  for (;;) {
    z.next_out = out.data() + produced;
    z.avail_out = uInt(out.size() - produced);
    rc = deflate(&z, Z_FINISH);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string message = ZlibMessage(rc, z);
      deflateEnd(&z);
      throw std::runtime_error("Compression error: " + message);
    }
    out.resize(out.size() + 256);
  }
  deflateEnd(&z);
  out.resize(produced);
  return out;
}

std::vector<uint8_t> ZDecompressBuffer(const uint8_t* source, size_t count, size_t max_size) {
  if (count > UINT32_MAX / 2) throw std::runtime_error("Decompression error: buffer too large");
  z_stream z{};
  int rc = inflateInit(&z);
  if (rc != Z_OK) throw std::runtime_error("Decompression error: " + ZlibMessage(rc, z));
  size_t step = std::max<size_t>(RoundUp256(count), 256);
  // One byte more than allowed tells "exactly the limit" from "larger".
  const size_t cap = max_size == SIZE_MAX ? SIZE_MAX : max_size + 1;
  std::vector<uint8_t> out(std::min(step, cap));
  z.next_in = const_cast<Bytef*>(source);
  z.avail_in = uInt(count);
  size_t produced = 0;
  for (;;) {
    z.next_out = out.data() + produced;
    z.avail_out = uInt(out.size() - produced);
    rc = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    std::string failure;
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (z.avail_out != 0) {
        // Output room left, so zlib stopped for want of input: the stream ends early.
        failure = ZlibMessage(Z_BUF_ERROR, z);
      } else if (out.size() >= cap) {
        failure = "data larger than stated";
      } else {
        // Geometric growth keeps highly compressed data from costing quadratic copies.
        size_t grow = std::max(step, out.size());
        out.resize(out.size() + std::min(grow, cap - out.size()));
        continue;
      }
    } else {
      failure = ZlibMessage(rc, z);
    }
    inflateEnd(&z);
    throw std::runtime_error("Decompression error: " + failure);
  }
  inflateEnd(&z);
  if (produced > max_size) throw std::runtime_error("Decompression error: data larger than stated");
  out.resize(produced);
  return out;
}

std::vector<uint8_t> CompressBuffer(const uint8_t* source, size_t count, uint8_t level, const CompressionHooks* hooks) {
  try {
    if (hooks && hooks->compress) return hooks->compress(source, count, level);
    return ZCompressBuffer(source, count, level);
  } catch (...) {
    RaiseCompress();
  }
}

std::vector<uint8_t> DecompressBuffer(const uint8_t* source, size_t count, const CompressionHooks* hooks,
                                      size_t max_size) {
  std::vector<uint8_t> out;
  try {
    if (hooks && hooks->decompress) {
      out = hooks->decompress(source, count);
    } else {
      out = ZDecompressBuffer(source, count, max_size);
    }
  } catch (...) {
    RaiseUncompress();
  }
  if (out.size() > max_size) RaiseUncompress();
  return out;
}

size_t MemoryStreamInput::Read(uint8_t* buffer, size_t count) {
  size_t n = std::min(count, size_ - pos_);
  if (n) std::memcpy(buffer, data_ + pos_, n);
  pos_ += n;
  return n;
}

void MemoryStreamInput::Seek(int64_t position) { pos_ = position < 0 ? 0 : std::min(size_t(position), size_); }

namespace {

// Reports whole percents, truncated, when they grew by at least the step.
class ProgressReporter {
 public:
  explicit ProgressReporter(const StreamProgress* p) : p_(p && p->report ? p : nullptr) {}
  void Start() {
    if (p_) p_->report(0);
  }
  void Update(uint64_t done, uint64_t total) {
    if (!p_ || total == 0) return;
    int percent = int(std::min<uint64_t>(done, total) * 100 / total);
    int step = p_->step < 1 ? 1 : p_->step;
    if (percent - last_ >= step) {
      last_ = percent;
      p_->report(percent);
    }
  }
  void Finish() {
    if (p_) p_->report(100);
  }

 private:
  const StreamProgress* p_;
  int last_ = 0;
};

// Reads up to count bytes, looping over short reads until the data ends.
size_t ReadFully(StreamInput& in, uint8_t* buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    size_t n = in.Read(buffer + got, count - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Reads the marker and level byte at the current position; without the marker
// the position goes back and the level is 0.
uint8_t ReadStreamHeader(StreamInput& in) {
  int64_t start = in.Position();
  uint8_t head[kStreamMarkerSize];
  if (ReadFully(in, head, sizeof head) == sizeof head && SameDigest(head, CompressedStreamMarker().data())) {
    uint8_t level = 0;
    if (ReadFully(in, &level, 1) != 1 || level == 0 || level > 9) RaiseUncompress();
    return level;
  }
  in.Seek(start);
  return 0;
}

// One chunk: its length read and checked, its bytes inflated, at most `room`
// bytes produced. False at a clean end of the data (no length byte at all).
bool ReadChunk(StreamInput& in, std::vector<uint8_t>& compressed, std::vector<uint8_t>& out, size_t room,
               const CompressionHooks* hooks, size_t& consumed) {
  uint8_t length_bytes[4];
  size_t got = ReadFully(in, length_bytes, 4);
  if (got == 0) return false;
  if (got != 4) RaiseUncompress();
  int32_t length = GetI32(length_bytes);
  if (length <= 0 || size_t(length) > kStreamChunkBuffer) RaiseUncompress();
  compressed.resize(size_t(length));
  if (ReadFully(in, compressed.data(), size_t(length)) != size_t(length)) RaiseUncompress();
  out = DecompressBuffer(compressed.data(), compressed.size(), hooks, std::min(room, kStreamChunkSource));
  consumed = 4 + size_t(length);
  return true;
}

}  // namespace

void WriteCompressedStream(StreamInput& source, uint64_t source_size, StreamOutput& target, uint8_t level,
                           const CompressionHooks* hooks, const StreamProgress* progress) {
  if (level > 9) level = 9;
  ProgressReporter report(progress);
  if (level > 0) {
    target.Write(CompressedStreamMarker().data(), kStreamMarkerSize);
    target.Write(&level, 1);
  }
  report.Start();
  std::vector<uint8_t> block(kStreamChunkSource);
  uint64_t done = 0;
  for (;;) {
    size_t n = ReadFully(source, block.data(), block.size());
    if (n > 0) {
      if (level > 0) {
        std::vector<uint8_t> packed = CompressBuffer(block.data(), n, level, hooks);
        if (packed.empty() || packed.size() > size_t(INT32_MAX)) RaiseCompress();
        uint8_t length[4];
        PutI32(length, int32_t(packed.size()));
        target.Write(length, 4);
        target.Write(packed.data(), packed.size());
      } else {
        target.Write(block.data(), n);
      }
      done += n;
      report.Update(done, source_size);
    }
    if (n < block.size()) break;
  }
  report.Finish();
}

void ReadCompressedFile(StreamInput& source, uint64_t stream_size, StreamOutput& target, const CompressionHooks* hooks,
                        const StreamProgress* progress, uint64_t max_size) {
  ProgressReporter report(progress);
  uint8_t level = ReadStreamHeader(source);
  if (level > 0) stream_size = stream_size > kStreamHeaderSize ? stream_size - kStreamHeaderSize : 0;
  report.Start();
  uint64_t done = 0;
  uint64_t produced = 0;
  if (level > 0) {
    std::vector<uint8_t> compressed, out;
    size_t consumed = 0;
    while (ReadChunk(source, compressed, out, kStreamChunkSource, hooks, consumed)) {
      produced += out.size();
      if (produced > max_size) RaiseUncompress();
      target.Write(out.data(), out.size());
      done += consumed;
      report.Update(done, stream_size);
    }
  } else {
    std::vector<uint8_t> block(kStreamChunkSource);
    for (;;) {
      size_t n = ReadFully(source, block.data(), block.size());
      produced += n;
      if (produced > max_size) RaiseUncompress();
      if (n) target.Write(block.data(), n);
      done += n;
      report.Update(done, stream_size);
      if (n < block.size()) break;
    }
  }
  report.Finish();
}

void ReadCompressedStream(StreamInput& source, uint64_t uncompressed_size, StreamOutput* target,
                          const CompressionHooks* hooks, const StreamProgress* progress) {
  ProgressReporter report(progress);
  uint8_t level = ReadStreamHeader(source);
  report.Start();
  uint64_t done = 0;
  if (level > 0) {
    std::vector<uint8_t> compressed, out;
    size_t consumed = 0;
    // An empty stream is its header alone: stop at the size before any length
    // is read, so the next stream's bytes are left where they are.
    while (done < uncompressed_size) {
      uint64_t room = uncompressed_size - done;
      if (!ReadChunk(source, compressed, out, size_t(std::min<uint64_t>(room, kStreamChunkSource)), hooks, consumed))
        RaiseUncompress();
      if (out.empty()) RaiseUncompress();
      if (target) target->Write(out.data(), out.size());
      done += out.size();
      report.Update(done, uncompressed_size);
    }
  } else {
    std::vector<uint8_t> block(kStreamChunkSource);
    while (done < uncompressed_size) {
      size_t want = size_t(std::min<uint64_t>(uncompressed_size - done, block.size()));
      size_t n = ReadFully(source, block.data(), want);
      if (n == 0) RaiseUncompress();
      if (target) target->Write(block.data(), n);
      done += n;
      report.Update(done, uncompressed_size);
    }
  }
  report.Finish();
}

}  // namespace kvdb
