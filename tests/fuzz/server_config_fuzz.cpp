// libFuzzer target of the database server's configuration file reader. The
// first byte picks the input's form: even, the rest is a whole file; odd, the
// next byte picks a file version and the rest is a plain body, which the
// harness compresses and encrypts with the default key so that the body
// reader sees it (random bytes almost never decrypt into a body).
//
// Any input must be read or refused with EConfigurationError; what was read
// must write an image that reads back and writes the same image again, and
// its events must go through the due test.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/core/blowfish.h"
#include "engine/core/coding.h"
#include "engine/core/compression.h"
#include "engine/core/md5.h"
#include "engine/server/configuration.h"
#include "engine/server/scheduled_events.h"

namespace {

constexpr int64_t kVersions[] = {40000, 40400, 40401, 40900, 42200, 42300, 42500, 50000};

std::vector<uint8_t> Seal(int64_t version, const uint8_t* body, size_t size) {
  std::vector<uint8_t> sealed = kvdb::ZCompressBuffer(body, size, 1);
  const kvdb::MD5Digest key = kvdb::MD5String(kvdb::kDefaultConfigPassword);
  kvdb::CipherContext::Create(key.data(), key.size())->EncryptBuffer(sealed.data(), sealed.size());
  std::vector<uint8_t> file(8);
  kvdb::PutI64(file.data(), version);
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> image;
  if (data[0] & 1) {
    if (size < 2) return 0;
    image = Seal(kVersions[data[1] % 8], data + 2, size - 2);
  } else {
    image.assign(data + 1, data + size);
  }
  kvdb::TConfiguration config;
  try {
    config.ReadFileImage(image.data(), image.size());
  } catch (const kvdb::EConfigurationError&) {
    return 0;
  }
  // Whatever schedule was read, the due test and the run bookkeeping cope.
  std::vector<std::string> events;
  config.GetEventNames(events);
  for (const std::string& name : events) {
    kvdb::ConfigEventInfo e;
    if (!config.GetEvent(name, e)) abort();
    for (double now : {0.0, 46203.5, -700000.25, 2958465.99999}) kvdb::IsScheduledEventDue(e, now);
    config.SetEventRunning(name, true, 46203.5);
    config.SetEventRunning(name, false, 46203.5);
  }
  const std::vector<uint8_t> written = config.WriteFileImage();
  kvdb::TConfiguration again;
  again.ReadFileImage(written.data(), written.size());  // must not raise
  if (again.WriteFileImage() != written) abort();
  return 0;
}
