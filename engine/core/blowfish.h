// Blowfish in cipher-block-chaining mode, and the cipher context that encrypts
// table files, remote messages and the server configuration.
//
// Every buffer is encrypted in whole 8-byte blocks with the chaining restarted
// from the initial vector, so buffers (a record, a page, a header, a message)
// can be encrypted and decrypted independently and in any order; a tail
// shorter than 8 bytes stays plain.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kvdb {

// The 4184-byte Blowfish context: initial vector, chaining block, S-boxes, P-array.
struct BlowfishContext {
  uint8_t initial_vector[8];
  uint8_t chain[8];
  uint32_t s[4][256];
  uint32_t p[18];
};
constexpr size_t kBlowfishContextSize = 4184;

// Loads the pi tables, sets vector and chain (zeros when `initial_vector` is null)
// and runs the key schedule. A key length of 0 is treated as one zero byte.
void BlowfishInit(BlowfishContext& context, const uint8_t* key, size_t key_length,
                  const uint8_t* initial_vector = nullptr);
void BlowfishEncryptBlock(const BlowfishContext& context, const uint8_t in[8], uint8_t out[8]);
void BlowfishDecryptBlock(const BlowfishContext& context, const uint8_t in[8], uint8_t out[8]);
void BlowfishEncryptCBC(BlowfishContext& context, uint8_t block[8]);
void BlowfishDecryptCBC(BlowfishContext& context, uint8_t block[8]);
void BlowfishResetCBC(BlowfishContext& context);
// target[i] = source[i] ^ mask[i]; target may be source.
void XorBytes(const uint8_t* source, const uint8_t* mask, uint8_t* target, size_t count);

// A cipher the application puts in place of Blowfish (the engine's OnCryptoInit,
// OnEncryptBlock, OnDecryptBlock and OnCryptoReset, with the same signatures):
// `init` returns the context bytes, whose size is the context size; the block
// routines work on one 8-byte block in place.
struct CipherHooks {
  std::function<std::vector<uint8_t>(const uint8_t* key, uint32_t key_length)> init;
  std::function<void(std::vector<uint8_t>& context, uint8_t* block8)> encrypt_block;
  std::function<void(std::vector<uint8_t>& context, uint8_t* block8)> decrypt_block;
  std::function<void(std::vector<uint8_t>& context)> reset;
  bool installed() const { return bool(init); }
};

// The opaque result of the engine's InitCrypto for a key (always a 16-byte digest
// where the engine derives it). One context serves one buffer operation at a
// time; its owner serialises.
class CipherContext {
 public:
  // Without hooks (or with hooks whose init is empty) a Blowfish context with
  // the zero vector; otherwise whatever the hooks' init returns. The hooks are
  // copied, so a later change of the engine's hooks leaves this context alone.
  static std::unique_ptr<CipherContext> Create(const uint8_t* key, size_t key_length,
                                               const CipherHooks* hooks = nullptr);
  ~CipherContext();
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  size_t size() const { return size_; }
  void EncryptBlock(uint8_t* block);
  void DecryptBlock(uint8_t* block);
  void Reset();
  // In place; whole blocks only, chaining reset afterwards (also when a block raises).
  void EncryptBuffer(void* buffer, size_t length);
  void DecryptBuffer(void* buffer, size_t length);

 private:
  CipherContext() = default;
  std::unique_ptr<BlowfishContext> blowfish_;
  std::vector<uint8_t> custom_;
  CipherHooks hooks_;
  size_t size_ = 0;
};

}  // namespace kvdb
