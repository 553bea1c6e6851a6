/*
 * Keeps updates by hash in two stores, one of maps in memory and one of record files. Both find
 * heads and children through an index from parent hash to child hashes. The memory store keeps
 * that index in step with each change; the file store drops it on commit, purge or removal and
 * rebuilds it from the records at the next call that needs it. Each store has one lock, shared by
 * reads and held alone by writes and index building.
 */
#include "lka/zaded.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "atomicfile/atomicfile.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/fs.h"
#include "types/logger/logger.h"

namespace lka {

const base::Error& ErrAUMNotFound = base::Sentinel("file does not exist");

// ---- Mem ----

base::Error Mem::AUM(const AUMHash& h, lka::AUM& out) {
  std::shared_lock l(mu_);
  auto it = aums_.find(h);
  if (it == aums_.end()) return ErrAUMNotFound;
  out = it->second;
  return nullptr;
}

base::Error Mem::ChildAUMs(const AUMHash& h, std::vector<lka::AUM>& out) {
  std::shared_lock l(mu_);
  out.clear();
  auto it = parentIndex_.find(h);
  if (it == parentIndex_.end()) return nullptr;
  for (const AUMHash& c : it->second) {
    if (auto a = aums_.find(c); a != aums_.end()) out.push_back(a->second);
  }
  return nullptr;
}

base::Error Mem::CommitVerifiedAUMs(const std::vector<lka::AUM>& updates) {
  std::unique_lock l(mu_);
  const base::Time now = clock_ ? clock_->Now() : base::RealClock().Now();
  for (const lka::AUM& a : updates) {
    const AUMHash h = a.Hash();
    aums_[h] = a;
    commitTimes_[h] = now;
    if (auto [p, ok] = a.Parent(); ok) {
      auto& kids = parentIndex_[p];
      // A repeated commit would otherwise list the child twice.
      if (std::find(kids.begin(), kids.end(), h) == kids.end()) kids.push_back(h);
    }
  }
  return nullptr;
}

// A head is an update whose hash has no entry in parentIndex_, whatever the entry holds, so this
// relies on PurgeAUMs erasing lists that become empty.
base::Error Mem::Heads(std::vector<lka::AUM>& out) {
  std::shared_lock l(mu_);
  out.clear();
  for (const auto& [h, a] : aums_) {
    if (!parentIndex_.contains(h)) out.push_back(a);
  }
  return nullptr;
}

base::Error Mem::LastActiveAncestor(std::optional<AUMHash>& out) {
  std::shared_lock l(mu_);
  out = lastActiveAncestor_;
  return nullptr;
}

base::Error Mem::SetLastActiveAncestor(const AUMHash& h) {
  std::unique_lock l(mu_);
  lastActiveAncestor_ = h;
  return nullptr;
}

base::Error Mem::AllAUMs(std::vector<AUMHash>& out) {
  std::shared_lock l(mu_);
  out.clear();
  for (const auto& [h, a] : aums_) out.push_back(h);
  return nullptr;
}

base::Error Mem::CommitTime(const AUMHash& h, base::Time& out) {
  std::shared_lock l(mu_);
  auto it = commitTimes_.find(h);
  if (it == commitTimes_.end()) return ErrAUMNotFound;
  out = it->second;
  return nullptr;
}

// Hashes not stored are skipped. Children of a purged update stay, as does the entry under its
// hash, so ChildAUMs still finds them.
base::Error Mem::PurgeAUMs(const std::vector<AUMHash>& hashes) {
  std::unique_lock l(mu_);
  for (const AUMHash& h : hashes) {
    auto it = aums_.find(h);
    if (it == aums_.end()) continue;
    if (auto [p, ok] = it->second.Parent(); ok) {
      if (auto kids = parentIndex_.find(p); kids != parentIndex_.end()) {
        std::erase(kids->second, h);
        // If B is the one child of A, purging B must drop A's entry, or Heads would go on leaving
        // A out.
        if (kids->second.empty()) parentIndex_.erase(kids);
      }
    }
    aums_.erase(it);
    commitTimes_.erase(h);
  }
  return nullptr;
}

base::Error Mem::RemoveAll() {
  std::unique_lock l(mu_);
  aums_.clear();
  commitTimes_.clear();
  parentIndex_.clear();
  lastActiveAncestor_.reset();
  return nullptr;
}

// ---- record files ----

void CborPut(std::vector<uint8_t>& out, const UnixSeconds& s) {
  if (s.v >= 0) {
    base::cbor::PutHead(out, base::cbor::kUint, uint64_t(s.v));
  } else {
    // CBOR's major type 1 holds -1 minus the number: -5 is written as 4. Adding 1 before negating
    // avoids overflow for INT64_MIN, which becomes 2^63 - 1.
    base::cbor::PutHead(out, 1, uint64_t(-(s.v + 1)));
  }
}

base::Error CborGet(base::cbor::Reader& r, UnixSeconds& s) {
  uint8_t major, info;
  uint64_t v;
  if (base::Error err = r.Head(major, info, v)) return err;
  // One limit serves both signs: on the negative side INT64_MAX gives -1 - INT64_MAX, which is
  // INT64_MIN.
  if ((major != base::cbor::kUint && major != 1) || v > uint64_t(INT64_MAX)) {
    return base::NewError("cbor: cannot unmarshal into int64");
  }
  s.v = major == base::cbor::kUint ? int64_t(v) : -1 - int64_t(v);
  return nullptr;
}

namespace {

const char kLastActiveAncestor[] = "last_active_ancestor";

// ENOTDIR means that a part of the path is not a directory, so no record can lie below it.
bool isNotExist(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

int64_t nowUnix() { return base::RealClock().Now().Unix(); }

// The names in dir in ascending order, with whether each is a directory.
base::Error listDir(const std::string& dir, std::vector<std::pair<std::string, bool>>& out) {
  out.clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // An entry whose type cannot be read counts as no directory.
    out.emplace_back(it->path().filename().string(), it->is_directory(tec));
  }
  if (ec) return base::SyscallErr(("open " + dir).c_str(), ec.value());
  std::sort(out.begin(), out.end());
  return nullptr;
}

}  // namespace

std::string FS::RecordPath(const AUMHash& h) const {
  const std::string t = h.String();
  return base_ + "/" + t.substr(0, 2) + "/" + t;
}

// Takes no lock: the caller holds mu_. The hash is worked out anew from the content, so a record
// under the wrong name is an error; a record without an update passes unchecked. pathOut is set
// even when reading fails.
base::Error FS::readRecord(const AUMHash& h, FSRecord& out, std::string* pathOut) const {
  const std::string path = RecordPath(h);
  if (pathOut) *pathOut = path;
  auto data = base::ReadWholeFile(path, O_NOFOLLOW);
  if (!data) return data.error();
  out = FSRecord{};
  if (base::Error err = base::cbor::Decode(
          std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()), out)) {
    return err;
  }
  if (out.AUM) {
    const AUMHash got = out.AUM->Hash();
    if (got != h) return base::Errorf("%s: AUM does not match file name hash %s", path, got);
  }
  return nullptr;
}

base::Error FS::AUM(const AUMHash& h, lka::AUM& out) {
  std::shared_lock l(mu_);
  FSRecord r;
  if (base::Error err = readRecord(h, r)) return isNotExist(err) ? ErrAUMNotFound : err;
  if (!r.Live()) return ErrAUMNotFound;
  out = std::move(*r.AUM);
  return nullptr;
}

// Gives the recorded creation time if it is above 0, else the file's modification time; if stat
// fails too, a default Time and no error.
base::Error FS::CommitTime(const AUMHash& h, base::Time& out) {
  std::shared_lock l(mu_);
  FSRecord r;
  std::string path;
  if (base::Error err = readRecord(h, r, &path)) return isNotExist(err) ? ErrAUMNotFound : err;
  if (r.Purged() > 0) return ErrAUMNotFound;
  if (r.Created() > 0) {
    out = base::Time::Unix(r.Created(), 0);
    return nullptr;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    out = base::Time();
    return nullptr;
  }
  out = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return nullptr;
}

// The caller holds mu_ alone. The index is built aside and moved in at the end, so a failure
// leaves index_ empty and the next call tries again.
base::Error FS::buildIndex() {
  std::vector<std::pair<std::string, bool>> prefixes, names;
  if (base::Error err = listDir(base_, prefixes)) {
    return base::Errorf("reading prefix dirs: %v", err);
  }
  Index idx;
  for (const auto& [prefix, isDir] : prefixes) {
    if (!isDir) continue;
    if (base::Error err = listDir(base_ + "/" + prefix, names)) {
      return base::Errorf("reading prefix dir: %v", err);
    }
    for (const auto& [name, unused] : names) {
      AUMHash h;
      // A name that is no hash text is logged and passed over, while a record that fails to read
      // under a proper name stops the whole build.
      if (base::Error err = h.UnmarshalText(name)) {
        types::logger::StderrLogf()("ignoring unexpected non-AUM: %s: %v", name, err);
        continue;
      }
      FSRecord r;
      if (base::Error err = readRecord(h, r)) {
        return base::Errorf("reading %s: %v", TextHex(h), err);
      }
      // Purged records take no part, so an update whose children are all purged becomes a head
      // again.
      if (!r.Live()) continue;
      idx.aums.insert(h);
      if (auto [p, ok] = r.AUM->Parent(); ok) idx.children[p].push_back(h);
    }
  }
  index_ = std::move(idx);
  return nullptr;
}

// f runs with mu_ held, so it must not call a method that locks mu_; readRecord does not. The
// shared lock ends with its block because std::shared_mutex cannot turn it into an exclusive one.
template <class F>
base::Error FS::withIndex(F&& f) {
  {
    std::shared_lock l(mu_);
    if (index_) return f(*index_);
  }
  std::unique_lock l(mu_);
  // Another thread may have built the index between the two locks.
  if (!index_) {
    if (base::Error err = buildIndex()) return err;
  }
  return f(*index_);
}

// The index holds hashes alone, so each head is read from its file; an error leaves out empty, not
// partly filled.
base::Error FS::Heads(std::vector<lka::AUM>& out) {
  out.clear();
  return withIndex([&](const Index& idx) -> base::Error {
    for (const AUMHash& h : idx.aums) {
      if (idx.children.contains(h)) continue;
      FSRecord r;
      if (base::Error err = readRecord(h, r)) {
        out.clear();
        return base::Errorf("reading head %s: %w", TextHex(h), err);
      }
      if (r.AUM) out.push_back(std::move(*r.AUM));
    }
    return nullptr;
  });
}

base::Error FS::ChildAUMs(const AUMHash& h, std::vector<lka::AUM>& out) {
  out.clear();
  return withIndex([&](const Index& idx) -> base::Error {
    auto it = idx.children.find(h);
    if (it == idx.children.end()) return nullptr;
    for (size_t i = 0; i < it->second.size(); i++) {
      FSRecord r;
      if (base::Error err = readRecord(it->second[i], r)) {
        out.clear();
        return base::Errorf("reading child %d of %s: %w", i, TextHex(h), err);
      }
      if (r.AUM) out.push_back(std::move(*r.AUM));
    }
    return nullptr;
  });
}

base::Error FS::AllAUMs(std::vector<AUMHash>& out) {
  out.clear();
  return withIndex([&](const Index& idx) -> base::Error {
    out.assign(idx.aums.begin(), idx.aums.end());
    return nullptr;
  });
}

// The caller holds mu_ alone. change gets the stored record, so CreatedUnix survives: a record
// created at 1000, purged at 2000 and committed again at 3000 keeps 1000 and loses its purge time.
template <class F>
base::Error FS::writeRecord(const AUMHash& h, F&& change) {
  FSRecord r;
  if (base::Error err = readRecord(h, r)) {
    // A missing file starts a new record; any other failure stops here and leaves the file as it
    // is.
    if (!isNotExist(err)) return err;
    r = FSRecord{};
    if (const int64_t now = nowUnix(); now != 0) r.CreatedUnix = UnixSeconds{now};
  }
  change(r);
  if (r.AUM) {
    if (const AUMHash got = r.AUM->Hash(); got != h) {
      return base::Errorf("cannot commit AUM with hash %s to %s", TextHex(got), TextHex(h));
    }
  }
  const std::string path = RecordPath(h);
  if (base::Error err = base::MkdirAll(path.substr(0, path.rfind('/')), 0755)) {
    return base::Errorf("creating directory: %v", err);
  }
  if (r.CreatedUnix && r.CreatedUnix->v == 0) r.CreatedUnix.reset();
  if (r.PurgedUnix && r.PurgedUnix->v == 0) r.PurgedUnix.reset();
  const std::vector<uint8_t> bytes = base::cbor::Encode(r);
  return atomicfile::WriteFile(path, bytes, 0644);
}

base::Error FS::CommitVerifiedAUMs(const std::vector<lka::AUM>& updates) {
  std::unique_lock l(mu_);
  // Dropped before the first write: if a later one fails, the earlier updates stay committed, and
  // an old index would not show them.
  index_.reset();
  for (size_t i = 0; i < updates.size(); i++) {
    const AUMHash h = updates[i].Hash();
    if (base::Error err = writeRecord(h, [&](FSRecord& r) {
          r.AUM = updates[i];
          r.PurgedUnix.reset();
        })) {
      return base::Errorf("committing update[%d] (%s): %v", i, TextHex(h), err);
    }
  }
  return nullptr;
}

// Unlike in Mem, a hash with no record file is an error; records purged before it in the list stay
// purged.
base::Error FS::PurgeAUMs(const std::vector<AUMHash>& hashes) {
  if (hashes.empty()) return nullptr;
  std::unique_lock l(mu_);
  index_.reset();
  const int64_t now = nowUnix();
  for (size_t i = 0; i < hashes.size(); i++) {
    FSRecord r;
    if (base::Error err = readRecord(hashes[i], r)) {
      return base::Errorf("reading %d (%s): %w", i, TextHex(hashes[i]), err);
    }
    // A record already purged keeps its first purge time.
    if (!r.Live()) continue;
    if (base::Error err =
            writeRecord(hashes[i], [&](FSRecord& w) { w.PurgedUnix = UnixSeconds{now}; })) {
      return base::Errorf("committing purge[%d] (%s): %w", i, TextHex(hashes[i]), err);
    }
  }
  return nullptr;
}

base::Error FS::SetLastActiveAncestor(const AUMHash& h) {
  std::unique_lock l(mu_);
  return atomicfile::WriteFile(base_ + "/" + kLastActiveAncestor, h.Bytes(), 0644);
}

base::Error FS::LastActiveAncestor(std::optional<AUMHash>& out) {
  std::shared_lock l(mu_);
  out.reset();
  auto data = base::ReadWholeFile(base_ + "/" + kLastActiveAncestor, O_NOFOLLOW);
  // No file means that no ancestor is set: out stays absent and there is no error.
  if (!data) return isNotExist(data.error()) ? nullptr : data.error();
  if (data->size() != AUMHash::kSize) {
    return base::Errorf("stored hash is of wrong length: %d != %d", data->size(), AUMHash::kSize);
  }
  std::array<uint8_t, AUMHash::kSize> b;
  std::copy(data->begin(), data->end(), b.begin());
  out = AUMHash(b);
  return nullptr;
}

// Removes the base directory itself, with last_active_ancestor in it; the next record written
// makes it again through MkdirAll.
base::Error FS::RemoveAll() {
  std::unique_lock l(mu_);
  index_.reset();
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
  if (ec) return base::SyscallErr(("remove " + base_).c_str(), ec.value());
  return nullptr;
}

// The lock and the index belong to the FS object, so two objects on one directory do not shut each
// other out, and a commit through one leaves the other's index as it was.
base::Result<std::unique_ptr<FS>> ZadedDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Unexpected(base::SyscallErr(("stat " + dir).c_str(), errno));
    if (base::Error err = base::MkdirAll(dir, 0755)) {
      return base::Unexpected(base::Errorf("creating zaded root dir: %v", err));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Unexpected(base::Errorf("zaded directory %q is a file", dir));
  }
  return std::unique_ptr<FS>(new FS(dir));
}

}  // namespace lka
