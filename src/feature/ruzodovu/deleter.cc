/*
 * Keeps a queue of file names ordered by insertion time and deletes those an hour old, using one
 * timer armed for the front entry. Names enter through Insert, called from outside or by the
 * start-up scan, and leave through Remove or a successful sweep. One mutex guards the queue, the
 * name index and the timer, which have to change together. Init must come first: until it has made
 * the shared state, the other public calls return without effect.
 */
#include "feature/ruzodovu/deleter.h"

#include "feature/ruzodovu/redact.h"

namespace feature::ruzodovu {
namespace {
constexpr base::Duration kDeleteDelay = base::Hour;
}  // namespace

// Shared with the sweep timer, so that a sweep firing after Shutdown finds the queue closed.
struct fileDeleter::state : std::enable_shared_from_this<state> {
  struct deleteFile {
    std::string name;
    base::Time inserted;
  };

  types::logger::Logf logf;
  base::Clock* clock = nullptr;
  std::shared_ptr<FileOps> fs;

  base::Mutex mu;  // guards the fields below
  bool shutdown = false;
  std::list<deleteFile> queue;
  std::map<std::string, std::list<deleteFile>::iterator, std::less<>> byName;
  base::Timer sweepTimer;  // armed while the queue is non-empty

  void armLocked(base::Duration wait) {
    mu.AssertHeld();
    sweepTimer.Stop();
    // A weak pointer, so that a pending timer does not keep the state alive; lock() holds it for
    // the length of a sweep.
    std::weak_ptr<state> self = weak_from_this();
    sweepTimer = clock->AfterFunc(wait, [self] {
      if (auto s = self.lock()) s->sweep();
    });
  }

  bool removeOK(const std::string& name) {
    base::Error err = fs->Remove(name);
    if (!err || IsNotExist(err)) return true;
    logf("could not delete: %v", redactError(err));
    return false;
  }

  void sweep() {
    std::lock_guard lk(mu);
    if (shutdown) return;
    const base::Time t = clock->Now();
    std::list<deleteFile> kept;
    while (!queue.empty()) {
      auto it = queue.begin();
      if (t.Sub(it->inserted) < kDeleteDelay) break;
      bool ok = true;
      // For "a.txt.deleted" this removes "a.txt" first and the marker after it, so a failure
      // leaves the marker as the record for the retry. A file already gone counts as removed.
      if (it->name.ends_with(".deleted"))
        ok = removeOK(it->name.substr(0, it->name.size() - std::string_view(".deleted").size()));
      if (ok) ok = removeOK(it->name);
      if (ok) {
        byName.erase(it->name);
        queue.erase(it);
      } else {
        it->inserted = t;
        // Splicing moves the node without copying it, so the iterator held in byName stays valid.
        kept.splice(kept.end(), queue, it);
      }
    }
    queue.splice(queue.end(), kept);
    // With a front entry 20 minutes old the next sweep comes in 40 minutes.
    if (!queue.empty()) armLocked(kDeleteDelay - t.Sub(queue.front().inserted));
  }
};

void fileDeleter::Init(types::logger::Logf logf, base::Clock& clock, std::shared_ptr<FileOps> fs,
                       bool doScan, InProgressFn inProgress) {
  st_ = std::make_shared<state>();
  st_->logf = std::move(logf);
  st_->clock = &clock;
  st_->fs = std::move(fs);
  if (doScan) scanTask_ = std::jthread([this, f = std::move(inProgress)] { scan(f); });
}

void fileDeleter::scan(InProgressFn inProgress) {
  if (st_->fs == nullptr) {
    st_->logf("deleter: nil FileOps");
    return;
  }
  auto names = st_->fs->ListFiles();
  if (!names) {
    st_->logf("deleter: ListDir error: %v", redactError(names.error()));
    return;
  }
  for (const std::string& name : *names) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->shutdown) return;
    }
    std::string_view n = name;
    if (n.ends_with(".partial")) {
      n.remove_suffix(std::string_view(".partial").size());
      // "a.txt.n1.partial" splits at the last dot into name "a.txt" and ID "n1"; without both
      // parts the file is queued unasked.
      size_t dot = n.rfind('.');
      if (dot == std::string_view::npos || dot == 0) {
        Insert(name);
        continue;
      }
      if (!inProgress || !inProgress(n.substr(dot + 1), n.substr(0, dot))) Insert(name);
    } else if (n.ends_with(".deleted")) {
      base::Error err = st_->fs->Remove(std::string(n.substr(0, n.size() - 8)));
      if (!err) err = st_->fs->Remove(name);
      if (err) Insert(name);
    }
  }
}

void fileDeleter::Insert(const std::string& name) {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  if (st_->shutdown || st_->byName.contains(name)) return;
  st_->queue.push_back({name, st_->clock->Now()});
  st_->byName.emplace(name, std::prev(st_->queue.end()));
  // Later entries need no timer of their own, because each sweep arms the next one for whatever is
  // then in front.
  if (st_->queue.size() == 1) st_->armLocked(kDeleteDelay);
}

void fileDeleter::Remove(const std::string& name) {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  auto it = st_->byName.find(name);
  if (it == st_->byName.end()) return;
  st_->queue.erase(it->second);
  st_->byName.erase(it);
  if (st_->queue.empty()) st_->sweepTimer.Stop();
}

void fileDeleter::Shutdown() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    st_->shutdown = true;
    st_->sweepTimer.Stop();
  }
  // Joined outside the lock, since the scan takes the same mutex and would otherwise deadlock; it
  // stops at the next name once it sees the flag.
  if (scanTask_.joinable()) scanTask_.join();
}

std::vector<std::string> fileDeleter::queued() {
  std::vector<std::string> out;
  if (!st_) return out;
  std::lock_guard lk(st_->mu);
  for (const auto& d : st_->queue) out.push_back(d.name);
  return out;
}

}  // namespace feature::ruzodovu
