// Opening state stores by path: registered prefixes ("mem:", and "tpmseal:" when the TPM feature
// is built in) go to their providers, any other path is a JSON file store. Before a file-backed
// store is opened the file is converted between the plaintext and the sealed format as the path
// asks, so switching the "tpmseal:" prefix on or off keeps the state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "health/warnable.h"
#include "types/logger/logger.h"
#include "vav/state_store.h"

namespace health {
class Tracker;
}

namespace vav::store {

// Opens a store for a path (prefix included).
using Provider = std::function<base::Result<std::shared_ptr<StateStore>>(types::logger::Logf,
                                                                         const std::string&)>;

// The prefix of TPM-sealed state files.
inline constexpr std::string_view kTPMPrefix = "tpmseal:";

// Adds the provider of paths starting with prefix. Only during program start. An empty or
// already registered prefix stops the process.
void Register(std::string prefix, Provider provider);

// Opens the store for path: a registered prefix's provider, else a file store (with the
// migration between plaintext and sealed files first).
base::Result<std::shared_ptr<StateStore>> New(types::logger::Logf logf, const std::string& path);

// For the default state file, moves the legacy per-user file into place when the default one is
// missing and returns the path to use; any other path is returned unchanged.
std::string TryWindowsAppDataMigration(types::logger::Logf logf, const std::string& path);

// Opens or creates the JSON file store at path.
base::Result<std::shared_ptr<StateStore>> NewFileStore(types::logger::Logf logf,
                                                       const std::string& path);

// Raised when the daemon's state store cannot be opened.
extern const health::Warnable* const kStateStoreHealth;

// Opens the main store as the daemon's start-up does: on failure logs it, raises
// kStateStoreHealth with the error on tracker and returns an empty memory store; without a
// tracker the failure is "store.New: %w".
base::Result<std::shared_ptr<StateStore>> NewOrMemoryFallback(types::logger::Logf logf,
                                                              const std::string& path,
                                                              health::Tracker* tracker);

// The JSON file store. Its cache is the truth after loading; the file is only rewritten.
class FileStore final : public ExportableStore {
 public:
  base::Result<std::string> ReadState(const StateKey& id) override;
  // Rewrites the file unless the bytes are unchanged (a missing key equals an empty value). On a
  // failed write the cache keeps what the file keeps.
  base::Error WriteState(const StateKey& id, std::optional<std::string_view> bs) override;
  void All(const std::function<bool(const StateKey&, std::string_view)>& visit) override;
  // "FileStore(%q)" with the path.
  std::string String() const override;

  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<StateStore>> NewFileStore(types::logger::Logf,
                                                                const std::string&);
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  std::shared_mutex mu_;
  // Guarded by mu_: the whole content of the file.
  std::map<std::string, std::string> cache_;
};

// Applies one write to cache (std::nullopt deletes) and persists it with persist; when that
// fails the entry is put back, so that the cache keeps matching what was persisted and a retry
// of the same write is not taken for a no-op. Bytes equal to the stored ones (a missing key
// counts as empty) change nothing and persist nothing. The caller holds the cache's lock.
base::Error WriteThrough(std::map<std::string, std::string>& cache, const std::string& key,
                         std::optional<std::string_view> bs,
                         const std::function<base::Error()>& persist);

// The directory part of a file path ("." for none).
std::string DirOf(const std::string& path);

// The state file's bytes for entries: sorted keys, two-space indent, values in standard base64,
// "{}" when empty, no final newline.
std::string EncodeStateFile(const std::map<std::string, std::string>& entries);
// Reads a state file's bytes; JSON null reads as no entries.
base::Error DecodeStateFile(std::string_view data, std::map<std::string, std::string>* entries);

namespace testing {
// Removes prefix's provider so that a test can run without it; returns whether it was there.
bool UnregisterForTest(std::string_view prefix);
}  // namespace testing

}  // namespace vav::store
