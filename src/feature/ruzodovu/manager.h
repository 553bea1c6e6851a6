// The received-file store of one login profile: receives bodies into partial files (resuming at
// an offset), publishes finished files, lists, opens and deletes waiting files, and answers the
// block hashes a sender resumes from.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto/sha.h"
#include "base/io/io.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "client/larkspire/apitype/apitype.h"
#include "feature/ruzodovu/deleter.h"
#include "feature/ruzodovu/fileops.h"
#include "types/logger/logger.h"
#include "vav/notify.h"

namespace vav {
class StateStore;
}

namespace feature::ruzodovu {

namespace apitype = client::larkspire::apitype;

inline const base::Error& ErrNoStorage = base::Sentinel("Ruzodovu disabled; no storage directory");
inline const base::Error& ErrFileExists = base::Sentinel("file already exists");
inline const base::Error& ErrNotAccessible =
    base::Sentinel("Ruzodovu folder not configured or accessible");

// The block size of resumption hashes.
inline constexpr int64_t kBlockSize = 64 << 10;

// One hashed block of a partial file.
struct blockChecksum {
  base::crypto::Sha256Digest Checksum{};
  std::string Algorithm = "sha256";
  int64_t Size = 0;
};
// The JSON form {"checksum":"<hex>","algo":"sha256","size":N}.
struct blockChecksumWire {
  std::string Checksum;
  std::string Algorithm;
  int64_t Size = 0;
  LK_RECORD(blockChecksumWire, LK_FIELD(Checksum, "checksum"), LK_FIELD(Algorithm, "algo"),
            LK_FIELD(Size, "size"));
};
std::string marshalBlockChecksum(const blockChecksum& b);
// The checksum of a wire form; "invalid hex length: %d" for one not 64 characters long.
base::Result<blockChecksum> fromWire(blockChecksumWire w);
// Reads one JSON object.
base::Result<blockChecksum> unmarshalBlockChecksum(std::string_view js);

struct managerOptions {
  types::logger::Logf Logf;
  base::Clock* Clock = nullptr;
  vav::StateStore* State = nullptr;
  bool DirectFileMode = false;
  std::shared_ptr<FileOps> fileOps;
  std::function<void()> SendFileNotify;
  // A receive that would leave fewer bytes free on the receive directory's file system fails.
  uint64_t MinFreeBytes = 0;
};

// A "next" operation over a partial file's blocks: a value, nullopt at the end, or an error.
class blockHasher {
 public:
  virtual ~blockHasher() = default;
  virtual base::Result<std::optional<blockChecksum>> next() = 0;
};

class manager {
 public:
  explicit manager(managerOptions opts);
  ~manager();

  // Final length (offset + bytes written) or the error.
  base::Result<int64_t> PutFile(const std::string& id, const std::string& baseName,
                                base::io::Reader& r, int64_t offset, int64_t length);
  base::Result<std::optional<std::vector<std::string>>> PartialFiles(const std::string& id);
  base::Result<std::unique_ptr<blockHasher>> HashPartialFile(const std::string& id,
                                                             const std::string& baseName);
  base::Result<std::optional<std::vector<apitype::WaitingFile>>> WaitingFiles();
  bool HasFilesWaiting();
  struct opened {
    std::unique_ptr<base::io::ReadCloser> r;
    int64_t size = 0;
  };
  base::Result<opened> OpenFile(const std::string& baseName);
  base::Error DeleteFile(const std::string& baseName);
  std::vector<vav::PartialFile> IncomingFiles();
  void Shutdown();

  // The deletion queue (for tests).
  fileDeleter& deleter() { return deleter_; }

 private:
  struct incomingFile;
  struct key {
    std::string id, name;
    auto operator<=>(const key&) const = default;
  };
  friend class countingWriter;

  managerOptions opts_;
  std::shared_mutex incomingMu_;  // guards incomingFiles_
  std::map<key, std::shared_ptr<incomingFile>> incomingFiles_;
  fileDeleter deleter_;
  std::atomic<int64_t> totalReceived_{0};
  std::atomic<int64_t> emptySince_{-1};
};

// Checks a base name: the file layer's rules and no ".deleted" or ".partial" ending.
base::Error validateBaseName(std::string_view name);

// The partial file's name for a sender.
std::string partialName(std::string_view name, std::string_view id);

}  // namespace feature::ruzodovu
