// TStream: the byte stream that BLOB fields read and write their contents
// through. Positions and sizes are 64-bit so that a caller's far seek is seen
// as what it is instead of wrapping round to a small position.
#pragma once
#include <cstdint>

namespace kvdb::db {

enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  // Bytes actually read (0 at or beyond the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Bytes written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // The new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(int64_t new_size) = 0;
  virtual int64_t Size() = 0;
  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
};

}  // namespace kvdb::db
