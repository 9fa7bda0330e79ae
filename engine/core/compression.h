// Compression of whole buffers over zlib, and the compressed stream format that
// stores a whole file in independently compressed chunks (backups and engine
// file copies).
//
// Stream format: with a level above 0, a 16-byte marker (the MD5 digest of
// "KVDB_COMP"), the level byte (1..9), then chunks: a signed 32-bit
// little-endian length n > 0 and n bytes of compressed data for the next 65528
// source bytes. No end mark and no stored size: a stream ends at the end of its
// data or where the reader has produced the size it was told. Level 0 stores the
// bytes unchanged without a marker.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/md5.h"

namespace kvdb {

constexpr size_t kStreamChunkSource = 65528;   // source bytes per chunk
constexpr size_t kStreamChunkBuffer = 131056;  // largest compressed chunk a reader accepts
constexpr size_t kStreamMarkerSize = 16;
constexpr size_t kStreamHeaderSize = 17;  // marker and level byte
// zlib never inflates one input byte into more than this many: what a stored
// block of compressed bytes can stand for is bounded by its size.
constexpr uint64_t kMaxInflateRatio = 1032;
const MD5Digest& CompressedStreamMarker();

// The application's own compression (the engine's OnCompress and OnDecompress
// events). Either may be empty; an exception from one becomes 15001 / 15002.
struct CompressionHooks {
  std::function<std::vector<uint8_t>(const uint8_t* source, size_t count, uint8_t level)> compress;
  std::function<std::vector<uint8_t>(const uint8_t* source, size_t count)> decompress;
};

// zlib over one buffer (RFC 1950, window 15, memory level 8, default strategy).
// Failures throw std::runtime_error with "Compression error: " or
// "Decompression error: " and zlib's text. Decompression stops with an error when
// the output would pass `max_size`; a stream without its end is an error.
std::vector<uint8_t> ZCompressBuffer(const uint8_t* source, size_t count, uint8_t level);
std::vector<uint8_t> ZDecompressBuffer(const uint8_t* source, size_t count, size_t max_size = SIZE_MAX);

// The engine services: hooks when installed, else zlib; any failure raises
// KVDB_COMPRESS (15001) or KVDB_UNCOMPRESS (15002) with an empty context.
std::vector<uint8_t> CompressBuffer(const uint8_t* source, size_t count, uint8_t level,
                                    const CompressionHooks* hooks = nullptr);
std::vector<uint8_t> DecompressBuffer(const uint8_t* source, size_t count, const CompressionHooks* hooks = nullptr,
                                      size_t max_size = SIZE_MAX);

// Where a stream reads from: a file handle or a memory buffer. Read returns the
// bytes read (fewer only at the end of the data) and raises on failure.
class StreamInput {
 public:
  virtual ~StreamInput() = default;
  virtual size_t Read(uint8_t* buffer, size_t count) = 0;
  virtual int64_t Position() = 0;
  virtual void Seek(int64_t position) = 0;
};
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void Write(const uint8_t* buffer, size_t count) = 0;
};

// Memory versions, for remote messages, tests and callers that hold the bytes.
class MemoryStreamInput : public StreamInput {
 public:
  MemoryStreamInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(uint8_t* buffer, size_t count) override;
  int64_t Position() override { return int64_t(pos_); }
  void Seek(int64_t position) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};
class MemoryStreamOutput : public StreamOutput {
 public:
  void Write(const uint8_t* buffer, size_t count) override { data.insert(data.end(), buffer, buffer + count); }
  std::vector<uint8_t> data;
};

// Progress in whole percent (truncated): 0 before the first chunk, after a chunk
// whenever it grew by at least `step` since the last report, 100 at the end.
struct StreamProgress {
  std::function<void(int percent)> report;
  int step = 1;
};

// Writes the stream of the source (read from its current position to its end;
// `source_size` only scales the progress) at `level` (0..9).
void WriteCompressedStream(StreamInput& source, uint64_t source_size, StreamOutput& target, uint8_t level,
                           const CompressionHooks* hooks = nullptr, const StreamProgress* progress = nullptr);

// Reads a stream that fills the rest of its data (a whole compressed file of
// `stream_size` bytes from the current position). A damaged or truncated chunk,
// or output beyond `max_size` bytes, raises KVDB_UNCOMPRESS; data without the
// marker is copied unchanged.
void ReadCompressedFile(StreamInput& source, uint64_t stream_size, StreamOutput& target,
                        const CompressionHooks* hooks = nullptr, const StreamProgress* progress = nullptr,
                        uint64_t max_size = UINT64_MAX);

// Reads one stream from the source's current position until `uncompressed_size`
// bytes have been produced (several streams stand one after another in a backup
// file); `target` null skips it. Leaves the source just behind the stream. Data
// that ends early, a bad chunk length or a chunk producing more than the size
// left raises KVDB_UNCOMPRESS.
void ReadCompressedStream(StreamInput& source, uint64_t uncompressed_size, StreamOutput* target,
                          const CompressionHooks* hooks = nullptr, const StreamProgress* progress = nullptr);

}  // namespace kvdb
