// A per-profile feature store: a backend extension that keeps one JSON record under one key K
// in a small state store of its own for the current login profile, at
// <state dir>/profile-data/<profile ID>/K/<K in lower-case hex> (in memory when the daemon has
// no state directory). Profile changes reopen the store; every load-change-save runs under the
// extension's lock, so requests never interleave with each other or with a switch.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "types/logger/logger.h"
#include "vav/ipnext/ipnext.h"
#include "vav/prefs.h"
#include "vav/profiles.h"
#include "vav/state_store.h"

namespace feature::profilestore {

// The path of key's store file for profile pid under the state directory dir.
std::string ProfileStorePath(std::string_view dir, const vav::ProfileID& pid, std::string_view key);

// A fresh in-memory store, and the file-backed store at path (directories and an empty store
// file are created when missing).
std::shared_ptr<vav::StateStore> NewMemoryProfileStore();
base::Result<std::shared_ptr<vav::StateStore>> NewFileProfileStore(const types::logger::Logf& logf,
                                                                   const std::string& path);

// The store frame shared by the per-profile features. Record is the JSON record kept under the
// key; an absent or null value loads as a default-built Record.
template <class Record>
class ProfileStoreExtension : public ipnext::Extension {
 public:
  // Limit on a stored value the frame decodes: far above what a client writes.
  static constexpr size_t kMaxValueBytes = 4 << 20;

  ProfileStoreExtension(std::string name, std::string key, std::string noStoreText,
                        types::logger::Logf logf, ipnext::SafeBackend& sb)
      : name_(std::move(name)),
        key_(std::move(key)),
        noStoreText_(std::move(noStoreText)),
        logf_(types::logger::WithPrefix(std::move(logf), name_ + ": ")),
        sb_(&sb) {}

  std::string Name() const override { return name_; }

  base::Error Init(ipnext::Host& host) override {
    host_ = &host;
    host.Hooks().ProfileStateChange.Add(
        [this](const vav::LoginProfileView& p, const vav::PrefsView& prefs, bool sameNode) {
          onChangeProfile(p, prefs, sameNode);
        });
    auto [profile, prefs] = host.Profiles().CurrentProfileState();
    onChangeProfile(profile, prefs, false);
    return nullptr;
  }

  base::Error Shutdown() override { return nullptr; }

  // Opens the store of profile p unless sameNode keeps the one already open for it.
  void onChangeProfile(const vav::LoginProfileView& p, const vav::PrefsView&, bool sameNode) {
    vav::ProfileID pid = p.Valid() ? p.ID() : vav::ProfileID{};
    std::lock_guard lock(mu_);
    if (sameNode && pid == curPID_ && store_) return;
    curPID_ = pid;
    store_.reset();
    if (pid.IsZero()) return;
    std::string dir = sb_->LarkspireVarRoot();
    if (dir.empty()) {
      store_ = NewMemoryProfileStore();
      return;
    }
    auto s = NewFileProfileStore(logf_, ProfileStorePath(dir, pid, key_));
    if (!s) {
      logf_("building store for profile %q: %v", pid.String(), s.error());
      return;
    }
    store_ = std::move(*s);
  }

  // The current profile's record.
  base::Result<Record> Load() {
    std::lock_guard lock(mu_);
    return loadLocked();
  }

  // Under the lock: loads the record, lets change edit it (its error stops the step), saves it
  // and returns what was saved.
  base::Result<Record> Update(const std::function<base::Error(Record&)>& change) {
    std::lock_guard lock(mu_);
    base::Result<Record> cur = loadLocked();
    if (!cur) return cur;
    if (base::Error err = change(*cur)) return base::Unexpected(err);
    if (base::Error err = saveLocked(*cur)) return base::Unexpected(err);
    return cur;
  }

  const types::logger::Logf& logf() const { return logf_; }
  ipnext::SafeBackend& safeBackend() { return *sb_; }

  // For tests: the profile whose store is open, and whether one is.
  std::pair<vav::ProfileID, bool> CurrentForTest() {
    std::lock_guard lock(mu_);
    return {curPID_, store_ != nullptr};
  }

 private:
  base::Result<Record> loadLocked() {
    if (!store_) return Record{};
    base::Result<std::string> raw = store_->ReadState(vav::StateKey{key_});
    if (!raw) {
      if (raw.error() == vav::ErrStateMissing) return Record{};
      return base::Unexpected(raw.error());
    }
    Record rec{};
    base::json::DecodeOptions opts;
    opts.max_bytes = kMaxValueBytes;
    opts.max_depth = 64;
    if (base::Error err = base::json::Unmarshal(*raw, rec, opts)) return base::Unexpected(err);
    return rec;
  }

  base::Error saveLocked(const Record& rec) {
    if (!store_) return base::NewError(noStoreText_);
    base::Result<std::string> js = base::json::Marshal(rec);
    if (!js) return js.error();
    return store_->WriteState(vav::StateKey{key_}, *js);
  }

  const std::string name_;
  const std::string key_;
  const std::string noStoreText_;
  const types::logger::Logf logf_;
  ipnext::SafeBackend* const sb_;
  ipnext::Host* host_ = nullptr;
  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<vav::StateStore> store_;
  vav::ProfileID curPID_;
};

// Writes v as JSON and a newline with "Content-Type" "application/json" and status 200, or 500
// when it cannot be encoded.
template <class T>
void WriteJSON(base::http::ResponseWriter& w, const T& v) {
  base::Result<std::string> js = base::json::Marshal(v);
  if (!js) return base::http::Error(w, js.error().String(), 500);
  *js += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.WriteString(*js);
}

// The largest request body the per-profile routes read.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Decodes the first JSON value of r's body into v ("EOF" for an empty body).
template <class T>
base::Error DecodeBody(base::http::Request& r, T& v) {
  if (!r.Body) return base::json::ErrEOF;
  base::Result<std::string> body = base::io::ReadAll(*r.Body, kMaxBodyBytes);
  if (!body) return body.error();
  base::json::DecodeOptions opts;
  opts.max_depth = 64;
  base::json::Decoder dec(*body, opts);
  return dec.Decode(v);
}

}  // namespace feature::profilestore
