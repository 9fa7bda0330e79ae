// The configuration file: reading and writing TConfiguration.
#include "engine/core/md5.h"
#include "engine/server/configuration.h"
#include "engine/server/configuration_records.h"

namespace kvdb {

using Guard = std::lock_guard<std::recursive_mutex>;

void TConfiguration::Impl::BuildKey() {
  const MD5Digest digest = MD5String(password);
  cipher = CipherContext::Create(digest.data(), digest.size());
}

void TConfiguration::SetPassword(const std::string& password) {
  Guard guard(lock_);
  impl_->password = password;
  impl_->BuildKey();
}
void TConfiguration::SetFileName(const std::string& name) {
  Guard guard(lock_);
  impl_->file_name = CompleteFileName(name);
}
std::string TConfiguration::CompleteFileName(const std::string& name) { return name; }
std::string TConfiguration::FileName() const {
  Guard guard(lock_);
  return impl_->file_name;
}
std::string TConfiguration::PreviousCopyName() const { return {}; }
void TConfiguration::LoadFromFile() { SetDefaults(); }
bool TConfiguration::SaveToFile() { return false; }
std::string TConfiguration::LastSaveError() const {
  Guard guard(lock_);
  return impl_->last_save_error;
}
bool TConfiguration::IsModified() const {
  Guard guard(lock_);
  return impl_->modified;
}
std::vector<uint8_t> TConfiguration::WriteFileImage() { return {}; }
void TConfiguration::ReadFileImage(const uint8_t*, size_t) {}

}  // namespace kvdb
