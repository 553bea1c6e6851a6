// The TPM-sealed state store: the whole state map in memory, written on every change to one file
// whose JSON is encrypted with NaCl secretbox under a random 32-byte key that this machine's TPM
// seals under its storage root key.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/crypto/types.h"
#include "base/errors.h"
#include "base/reflect.h"
#include "feature/tpm/conn.h"
#include "syncs/rcu_value.h"
#include "types/logger/logger.h"
#include "vav/state_store.h"

namespace feature::tpm {

// The state file: "key" (the sealed key object), "nonce" (24 bytes), "data" (the secretbox of
// the plaintext map), in this order, written compactly.
struct SealedKeyJSON {
  std::vector<uint8_t> Private;
  std::vector<uint8_t> Public;
  LK_RECORD(SealedKeyJSON, LK_FIELD(Private), LK_FIELD(Public));
};
struct StateFile {
  std::optional<SealedKeyJSON> key;
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> data;
  LK_RECORD(StateFile, LK_FIELD(key), LK_FIELD(nonce), LK_FIELD(data));
};

// Seals plaintext with key: a fresh nonce, the secretbox, and a new TPM seal of key.
base::Result<StateFile> SealState(const types::logger::Logf& logf,
                                  const base::crypto::SymmetricKey& key,
                                  std::span<const uint8_t> plaintext);
// Unseals a parsed state file: the key from the TPM and the plaintext.
struct Unsealed {
  base::crypto::SymmetricKey key;
  std::vector<uint8_t> plaintext;
};
base::Result<Unsealed> UnsealState(const types::logger::Logf& logf, const StateFile& f);

// Parses the file's bytes; "state file %q has not been TPM-sealed or is corrupt" when "data" or
// "nonce" is empty or "key" is missing.
base::Result<StateFile> ParseStateFile(std::string_view path, std::string_view content);

class Store final : public vav::ExportableStore, public vav::EncryptedStateStore {
 public:
  base::Result<std::string> ReadState(const vav::StateKey& id) override;
  // Rewrites and reseals the file unless the bytes are unchanged; a failed write leaves the map
  // as the file has it.
  base::Error WriteState(const vav::StateKey& id, std::optional<std::string_view> bs) override;
  void All(const std::function<bool(const vav::StateKey&, std::string_view)>& visit) override;
  std::string String() const override;

 private:
  friend base::Result<std::shared_ptr<vav::StateStore>> NewStore(types::logger::Logf logf,
                                                                 const std::string& path);
  Store(types::logger::Logf logf, std::string path)
      : logf_(std::move(logf)), path_(std::move(path)) {}
  base::Error WriteSealedLocked();

  const types::logger::Logf logf_;
  const std::string path_;
  // Made when the file is created; the same for the life of the file.
  base::crypto::SymmetricKey key_;
  // Held by writers: the map, the file and the published copy change together.
  std::mutex mu_;
  // Guarded by mu_: the authoritative state.
  std::map<std::string, std::string> cache_;
  // What readers see: a copy of cache_ as the file last had it, read without a lock (writes are
  // rare and each one costs a TPM seal, so copying the map then is nothing beside it).
  syncs::RCUValue<std::map<std::string, std::string>> published_;
};

// The provider of "tpmseal:" paths; the prefix is optional.
base::Result<std::shared_ptr<vav::StateStore>> NewStore(types::logger::Logf logf,
                                                        const std::string& path);

}  // namespace feature::tpm
