/*
 * Receives files into one directory and hands them out again by name. An incoming body is written
 * to a partial file named after the file and the id, under a free-space floor, and is renamed to
 * its final name only when complete. A failed transfer leaves its partial file queued with
 * deleter_, and its block hashes let a later attempt continue it. incomingFiles_, guarded by
 * incomingMu_, holds the running transfers and keeps two of them off the same partial file. Files
 * that cannot be removed are hidden by a marker, which listing and opening respect.
 */
#include "feature/ruzodovu/manager.h"

#include <algorithm>

#include "base/defer.h"
#include "base/encoding.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/freespace.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "envknob/envknob.h"
#include "feature/ruzodovu/redact.h"
#include "util/backoff/backoff.h"
#include "vav/state_store.h"
#include "version/distro/distro.h"

namespace feature::ruzodovu {
namespace {

// Both endings are reserved for files the manager makes itself: validateBaseName refuses them in
// incoming names, and the waiting list leaves them out.
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kDeletedSuffix = ".deleted";

bool noStore(const managerOptions& o) { return o.fileOps == nullptr; }

}  // namespace

std::string marshalBlockChecksum(const blockChecksum& b) {
  blockChecksumWire j{base::HexEncode(b.Checksum), b.Algorithm, b.Size};
  return base::json::Marshal(j).value_or("{}");
}

base::Result<blockChecksum> unmarshalBlockChecksum(std::string_view js) {
  blockChecksumWire j;
  if (auto err = base::json::Unmarshal(js, j)) return base::Unexpected(err);
  return fromWire(std::move(j));
}

// The length check must come before the copy, because 64 hex digits fill the 32-byte checksum
// exactly. Algorithm and size are passed on unchecked; resumeReader tests them before use.
base::Result<blockChecksum> fromWire(blockChecksumWire j) {
  if (j.Checksum.size() != 64)
    return base::Unexpected(base::Errorf("invalid hex length: %d", j.Checksum.size()));
  auto raw = base::HexDecode(j.Checksum);
  if (!raw) return base::Unexpected(raw.error());
  blockChecksum b;
  std::copy(raw->begin(), raw->end(), b.Checksum.begin());
  b.Algorithm = std::move(j.Algorithm);
  b.Size = j.Size;
  return b;
}

base::Error validateBaseName(std::string_view name) {
  if (!ValidFileName(name) || name.ends_with(kDeletedSuffix) || name.ends_with(kPartialSuffix))
    return ErrInvalidFileName;
  return nullptr;
}

// For a.txt and n1 this gives a.txt.n1.partial, and without an id a.txt.partial. PartialFiles
// passes an empty name to get just the ending, .n1.partial.
std::string partialName(std::string_view name, std::string_view id) {
  std::string out(name);
  if (!id.empty()) out.append(".").append(id);
  out.append(kPartialSuffix);
  return out;
}

struct manager::incomingFile {
  base::Clock* clock = nullptr;
  base::Time started;
  // The length of this request's body, or negative if unknown. Like copied, it does not include
  // the bytes before the offset of a resumed transfer.
  int64_t size = -1;
  std::unique_ptr<base::io::WriteCloser> w;
  std::function<void()> sendFileNotify;
  std::string partialPath;
  std::string finalPath;

  base::Mutex mu;  // guards the three fields below
  int64_t copied = 0;
  bool done = false;
  base::Time lastNotify;
};

// Writes into a transfer's partial file, counting bytes, notifying at most once a second and
// failing before the file system's free space would drop under the floor.
class countingWriter final : public base::io::Writer {
 public:
  countingWriter(manager::incomingFile& f, base::FreeSpaceFloor& floor) : f_(f), floor_(floor) {}
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    // The floor is asked before the write, so a refused chunk leaves the file as it was.
    if (base::Error err = floor_.BeforeWrite(p.size())) return {0, err};
    auto res = f_.w->Write(p);
    if (res.n == 0) return res;
    bool due = false;
    {
      std::lock_guard lk(f_.mu);
      // Counts what was actually written, even if the same result also carries an error.
      f_.copied += static_cast<int64_t>(res.n);
      base::Time now = f_.clock->Now();
      if (f_.lastNotify.IsZero() || now.Sub(f_.lastNotify) > base::Second) {
        f_.lastNotify = now;
        due = true;
      }
    }
    // Called after the lock is released, so that a listener may ask for IncomingFiles, which takes
    // the same lock.
    if (due && f_.sendFileNotify) f_.sendFileNotify();
    return res;
  }

 private:
  manager::incomingFile& f_;
  base::FreeSpaceFloor& floor_;
};

manager::manager(managerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.SendFileNotify) opts_.SendFileNotify = [] {};
  if (opts_.Clock == nullptr) opts_.Clock = &base::RealClock();
  bool scan = false;
  // The state key is set once a transfer has opened its file. Without it, or without a state
  // store, deleter_ is started with scan off.
  if (opts_.State != nullptr) {
    auto v = opts_.State->ReadState(vav::kFileReceivedStateKey);
    scan = v && !v->empty();
  }
  deleter_.Init(opts_.Logf, *opts_.Clock, opts_.fileOps, scan,
                [this](std::string_view id, std::string_view name) {
                  // This takes incomingMu_, so a call into deleter_ made while holding that lock
                  // could block. PutFile makes its calls with the lock free.
                  std::shared_lock lk(incomingMu_);
                  return incomingFiles_.contains(key{std::string(id), std::string(name)});
                });
}

manager::~manager() { Shutdown(); }

void manager::Shutdown() { deleter_.Shutdown(); }

// Writes the body at offset into the partial file and publishes it on success. length counts only
// this body, and a negative one turns off the length check. The result is the full size: offset
// 400 plus 600 copied bytes gives 1000.
base::Result<int64_t> manager::PutFile(const std::string& id, const std::string& baseName,
                                       base::io::Reader& r, int64_t offset, int64_t length) {
  if (noStore(opts_) || !envknob::CanRuzodovu()) return base::Unexpected(ErrNoStorage);
  if (version::distro::Get() == "unraid" && !opts_.DirectFileMode)
    return base::Unexpected(ErrNotAccessible);
  if (auto err = validateBaseName(baseName)) return base::Unexpected(err);

  auto inFile = std::make_shared<incomingFile>();
  inFile->clock = opts_.Clock;
  inFile->started = opts_.Clock->Now();
  inFile->size = length;
  inFile->sendFileNotify = opts_.SendFileNotify;
  const key k{id, baseName};
  {
    std::unique_lock lk(incomingMu_);
    // Inserting and testing in one step under the lock means that of two simultaneous transfers
    // with the same id and name, only one goes on.
    if (!incomingFiles_.emplace(k, inFile).second) return base::Unexpected(ErrFileExists);
  }
  base::Defer release([&] {
    std::unique_lock lk(incomingMu_);
    incomingFiles_.erase(k);
  });
  auto fail = [&](std::string_view op, const base::Error& err) {
    base::Error red = redactError(err);
    opts_.Logf("put %s error: %v", op, red);
    return base::Unexpected(red);
  };

  const std::string partial = partialName(baseName, id);
  // Takes the partial file off the deletion queue before it is opened, since an earlier failed
  // attempt may have put it there.
  deleter_.Remove(partial);
  FileOps* fileOps = opts_.fileOps.get();
  base::FreeSpaceFloor floor(opts_.MinFreeBytes, [fileOps] { return fileOps->FreeBytes(); });
  if (base::Error err = floor.Admit(length)) return fail("Create", err);
  auto opened = opts_.fileOps->OpenWriter(partial, offset, 0666);
  if (!opened) return fail("Create", opened.error());
  if (opts_.DirectFileMode) inFile->partialPath = opened->path;
  inFile->w = std::move(opened->w);
  bool ok = false;
  // Being declared later, this runs before release. The key is thus still held while the file is
  // closed and queued, and a retry cannot start in between and have its own partial file queued
  // for deletion.
  base::Defer onExit([&] {
    if (inFile->w) (void)inFile->w->Close();
    if (!ok) deleter_.Insert(partial);
  });

  if (opts_.State != nullptr) {
    auto v = opts_.State->ReadState(vav::kFileReceivedStateKey);
    // Written only while the key is still empty, so later transfers do not touch the store. A
    // failed write is logged and does not stop the transfer.
    if (!v || v->empty()) {
      if (auto err = opts_.State->WriteState(vav::kFileReceivedStateKey, std::string_view("\x01")))
        opts_.Logf("WriteState error: %v", err);
    }
  }

  countingWriter cw(*inFile, floor);
  // Large writes: one system call per 256 KiB of body, not per 32 KiB.
  std::vector<uint8_t> copyBuf(256 << 10);
  auto [copied, cerr] = base::io::CopyBuffer(cw, r, copyBuf);
  if (cerr) return fail("Copy", cerr);
  // A body that ends early without a read error is caught here, so a truncated file is not
  // published.
  if (length >= 0 && static_cast<int64_t>(copied) != length)
    return fail("Copy", base::Errorf("copied %d bytes; expected %d", copied, length));
  base::Error closeErr = inFile->w->Close();
  // Dropping the writer keeps the exit handler from closing it a second time. The close error
  // still counts, as data may fail to reach the disk only then.
  inFile->w.reset();
  if (closeErr) return fail("Close", closeErr);
  {
    std::lock_guard lk(inFile->mu);
    inFile->done = true;
  }
  auto final = opts_.fileOps->Rename(opened->path, baseName);
  if (!final) return fail("Rename", final.error());
  ok = true;
  {
    std::lock_guard lk(inFile->mu);
    inFile->finalPath = *final;
  }
  // The counter must rise before the notification; otherwise a listener calling HasFilesWaiting
  // could get the remembered empty answer.
  totalReceived_++;
  opts_.SendFileNotify();
  return offset + static_cast<int64_t>(copied);
}

// Returns nullopt rather than an empty list when nothing matches. An empty id selects the partial
// files of all ids.
base::Result<std::optional<std::vector<std::string>>> manager::PartialFiles(const std::string& id) {
  if (noStore(opts_)) return base::Unexpected(ErrNoStorage);
  auto names = opts_.fileOps->ListFiles();
  if (!names) return base::Unexpected(redactError(names.error()));
  const std::string suffix = id.empty() ? std::string(kPartialSuffix) : partialName("", id);
  std::optional<std::vector<std::string>> out;
  for (auto& n : *names)
    if (n.ends_with(suffix)) {
      if (!out) out.emplace();
      out->push_back(n);
    }
  return out;
}

namespace {

class noBlocks final : public blockHasher {
 public:
  base::Result<std::optional<blockChecksum>> next() override { return std::nullopt; }
};

class fileBlocks final : public blockHasher {
 public:
  explicit fileBlocks(std::unique_ptr<base::io::ReadCloser> f)
      : f_(std::move(f)), buf_(kBlockSize) {}
  ~fileBlocks() override { (void)f_->Close(); }
  // A file of two and a half blocks gives two full blocks, then a half one with its real size,
  // then nullopt. Reaching the end is not an error.
  base::Result<std::optional<blockChecksum>> next() override {
    auto [n, err] = base::io::ReadFull(*f_, buf_);
    if (err && err != base::io::ErrEOF && err != base::io::ErrUnexpectedEOF)
      return base::Unexpected(redactError(err));
    if (n == 0) return std::nullopt;
    blockChecksum b;
    b.Checksum = base::crypto::Sha256Sum(std::span(buf_.data(), n));
    b.Size = static_cast<int64_t>(n);
    return b;
  }

 private:
  std::unique_ptr<base::io::ReadCloser> f_;
  std::vector<uint8_t> buf_;  // reused for every block
};

}  // namespace

base::Result<std::unique_ptr<blockHasher>> manager::HashPartialFile(const std::string& id,
                                                                    const std::string& baseName) {
  if (noStore(opts_)) return base::Unexpected(ErrNoStorage);
  auto f = opts_.fileOps->OpenReader(partialName(baseName, id));
  if (!f) {
    // A missing partial file is the normal case for a new transfer. It gives an empty sequence of
    // hashes, so the sender starts at 0.
    if (IsNotExist(f.error())) return std::unique_ptr<blockHasher>(std::make_unique<noBlocks>());
    return base::Unexpected(redactError(f.error()));
  }
  return std::unique_ptr<blockHasher>(std::make_unique<fileBlocks>(std::move(*f)));
}

base::Result<std::optional<std::vector<apitype::WaitingFile>>> manager::WaitingFiles() {
  if (noStore(opts_)) return base::Unexpected(ErrNoStorage);
  std::optional<std::vector<apitype::WaitingFile>> out;
  if (opts_.DirectFileMode) return out;
  auto names = opts_.fileOps->ListFiles();
  if (!names) return base::Unexpected(redactError(names.error()));
  for (auto& n : *names) {
    if (n.ends_with(kDeletedSuffix) || n.ends_with(kPartialSuffix)) continue;
    // A marker beside the file means it was deleted but could not be removed yet, so it is not
    // offered.
    if (opts_.fileOps->Stat(n + std::string(kDeletedSuffix))) continue;
    auto st = opts_.fileOps->Stat(n);
    // The file may have gone since the listing; it is left out and the call still succeeds.
    if (!st) continue;
    if (!out) out.emplace();
    out->push_back({n, st->Size});
  }
  return out;
}

bool manager::HasFilesWaiting() {
  if (noStore(opts_) || opts_.DirectFileMode) return false;
  // The counter is read before the directory. If it is 7 and another file arrives during the
  // search, 7 is remembered as empty, the counter is 8, and the next call searches again.
  const int64_t total = totalReceived_.load();
  if (total == emptySince_.load()) return false;
  // Asked at every notification: the directory is read only up to the first waiting file, not
  // listed whole, so that receiving many files costs no full listing per file.
  auto found = opts_.fileOps->AnyFile([&](std::string_view n) {
    if (n.ends_with(kDeletedSuffix) || n.ends_with(kPartialSuffix)) return false;
    return !opts_.fileOps->Stat(std::string(n) + std::string(kDeletedSuffix)).has_value();
  });
  // A failed search is not remembered as empty, so the next call tries again.
  if (!found) return false;
  if (*found) return true;
  emptySince_.store(total);
  return false;
}

base::Result<manager::opened> manager::OpenFile(const std::string& baseName) {
  if (noStore(opts_)) return base::Unexpected(ErrNoStorage);
  if (opts_.DirectFileMode)
    return base::Unexpected(base::NewError("opens not allowed in direct mode"));
  // A file marked as deleted is reported as missing, even though its data is still there.
  if (opts_.fileOps->Stat(baseName + std::string(kDeletedSuffix)))
    return base::Unexpected(
        redactError(base::Error(std::make_shared<base::PathError>("open", baseName, ENOENT))));
  auto f = opts_.fileOps->OpenReader(baseName);
  if (!f) return base::Unexpected(redactError(f.error()));
  auto st = opts_.fileOps->Stat(baseName);
  if (!st) {
    (void)(*f)->Close();
    return base::Unexpected(redactError(st.error()));
  }
  return opened{std::move(*f), st->Size};
}

// Retries for about five seconds, then leaves a marker and returns the last error, so the file
// disappears from listings although the call failed. It blocks its caller, and no context can cut
// the wait short.
base::Error manager::DeleteFile(const std::string& baseName) {
  if (noStore(opts_)) return ErrNoStorage;
  if (opts_.DirectFileMode) return base::NewError("deletes not allowed in direct mode");
  const base::Time start = opts_.Clock->Now();
  std::optional<util::backoff::Backoff> bo;
  for (;;) {
    base::Error err = opts_.fileOps->Remove(baseName);
    // A file that is already gone counts as deleted, so repeating a delete succeeds.
    if (!err || IsNotExist(err)) return nullptr;
    if (!bo) {
      bo.emplace("delete-retry", opts_.Logf, base::Second);
      bo->Clock = opts_.Clock;
    }
    if (opts_.Clock->Since(start) >= 5 * base::Second) {
      const std::string marker = baseName + std::string(kDeletedSuffix);
      auto w = opts_.fileOps->OpenWriter(marker, 0, 0666);
      if (w) {
        (void)w->w->Close();
      } else {
        opts_.Logf("peerapi: failed to leave deleted marker: %v", redactError(w.error()));
      }
      // The name is queued even if the marker could not be created, so deleter_ still learns of
      // the file.
      deleter_.Insert(marker);
      base::Error red = redactError(err);
      opts_.Logf("peerapi: failed to DeleteFile: %v", red);
      return red;
    }
    bo->BackOff(base::Background(), err);
  }
}

std::vector<vav::PartialFile> manager::IncomingFiles() {
  std::vector<vav::PartialFile> out;
  {
    std::shared_lock lk(incomingMu_);
    for (auto& [k, f] : incomingFiles_) {
      // The lock order is incomingMu_ first, then the file's own lock; taking them the other way
      // round elsewhere could deadlock.
      std::lock_guard flk(f->mu);
      out.push_back(
          {k.name, f->started, f->size, f->copied, f->partialPath, f->finalPath, f->done});
    }
  }
  // Oldest transfer first; those that started at the same moment keep the map's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Started.Before(b.Started); });
  return out;
}

}  // namespace feature::ruzodovu
