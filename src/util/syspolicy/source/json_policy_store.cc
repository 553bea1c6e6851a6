/*
 * Loads policy settings from a JSON document and serves them through typed reads. The file loader
 * checks the owner and mode, reads the file whole and passes the bytes to the byte loader, which
 * turns HuJSON into plain JSON, decodes it and keeps the top-level members. The reads look a key
 * up through Find and report a missing key as ErrNotConfigured and a wrong kind as
 * ErrTypeMismatch, without converting between kinds. Validate goes over the stored members and
 * joins their problems into one error.
 */
#include "util/syspolicy/source/json_policy_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "base/format.h"
#include "hujson/hujson.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "winapi/errors.h"

namespace util::syspolicy::source {

using K = base::json::Value::Kind;
namespace loggerx = internal::loggerx;

namespace {

std::string KindName(const base::json::Value& v) {
  switch (v.kind()) {
    case K::kNull:
      return "null";
    case K::kBool:
      return "bool";
    case K::kNumber:
      return "number";
    case K::kString:
      return "string";
    case K::kArray:
      return "list";
    case K::kObject:
      return "map";
  }
  return "?";
}

}  // namespace

base::Result<std::shared_ptr<JSONPolicyStore>> JSONPolicyStore::NewJSONPolicyStoreFromFile(
    const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Errno values are turned into Windows error codes so that callers can test for winapi errors,
  // such as ErrFileNotFound for a missing file.
  if (fd < 0) return base::Unexpected(winapi::MakeErrno(winapi::FromLinuxErrno(errno)));
  struct stat st;
  // The checks use the open descriptor, not the path, so they apply to the same file that is read
  // below even if the path is replaced in the meantime.
  if (fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    return base::Unexpected(winapi::MakeErrno(winapi::FromLinuxErrno(e)));
  }
  // The file outranks the registry: whoever can write it sets the machine's policy.
  base::Error untrusted;
  if (!S_ISREG(st.st_mode)) {
    untrusted = base::Errorf("%w: %s is not a regular file", ErrUntrustedPolicyFile, path);
  } else if (st.st_uid != 0) {
    untrusted = base::Errorf("%w: %s is owned by uid %d, not root", ErrUntrustedPolicyFile, path,
                             int64_t(st.st_uid));
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // Mode 0644 passes and 0664 is refused, since its group write bit 0020 is set. The 07777 mask
    // drops the file type bits from the printed mode.
    untrusted = base::Errorf("%w: %s is writable by group or others (mode %04o)",
                             ErrUntrustedPolicyFile, path, int64_t(st.st_mode & 07777));
  }
  if (untrusted) {
    close(fd);
    loggerx::Printf("refusing the policy file: %v", untrusted);
    return base::Unexpected(untrusted);
  }
  std::string data;
  char buf[65536];
  // read may return less than a full buffer, so the loop runs until it returns 0 at the end of the
  // file. A call interrupted by a signal is repeated, not treated as a failure.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return base::Unexpected(winapi::MakeErrno(winapi::FromLinuxErrno(e)));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
    // The limit is 67108864 bytes: a file of exactly that size passes, one more byte fails.
    // Testing after each append bounds the memory used even when the file grows while it is read.
    if (data.size() > (size_t(64) << 20)) {
      close(fd);
      return base::Unexpected(base::Errorf("syspolicy: %s is larger than 64 MiB", path));
    }
  }
  close(fd);
  return NewJSONPolicyStoreFromBytes(data);
}

base::Result<std::shared_ptr<JSONPolicyStore>> JSONPolicyStore::NewJSONPolicyStoreFromBytes(
    std::string_view b) {
  // Standardize takes a mutable span, so it gets a private copy and the caller's bytes stay
  // untouched.
  std::string buf(b);
  auto std = hujson::Standardize(std::span<char>(buf.data(), buf.size()));
  if (!std)
    return base::Unexpected(base::Errorf("syspolicy: parsing HuJSON/JSON: %w", std.error()));
  base::json::Value v;
  base::json::DecodeOptions opts;
  opts.max_depth = 1000;
  if (auto err = base::json::Unmarshal(*std, v, opts)) {
    return base::Unexpected(base::Errorf("syspolicy: parsing JSON: %w", err));
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<JSONPolicyStore> s(new JSONPolicyStore());
  // A top-level null leaves m_ unset: the store is still returned, and its reads give
  // ErrNotConfigured. Other kinds, such as a list, are refused.
  if (v.kind() == K::kObject) {
    s->m_ = std::move(v.AsObject());
  } else if (!v.IsNull()) {
    return base::Unexpected(
        base::Errorf("syspolicy: parsing JSON: %w",
                     base::Errorf("json: cannot unmarshal %s into a policy object", KindName(v))));
  }
  return s;
}

// The pointer leads into m_, which does not change after loading, so it stays valid as long as the
// store.
const base::json::Value* JSONPolicyStore::Find(const Key& key) const {
  if (!m_) return nullptr;
  auto it = m_->find(key);
  return it == m_->end() ? nullptr : &it->second;
}

std::pair<bool, base::Error> JSONPolicyStore::ReadBoolean(const Key& key) {
  const auto* v = Find(key);
  if (!v) return {false, setting::ErrNotConfigured};
  if (v->kind() != K::kBool) {
    return {false,
            base::Errorf("%w: %q is %s, want bool", setting::ErrTypeMismatch, key, KindName(*v))};
  }
  return {v->AsBool(), nullptr};
}

std::pair<std::string, base::Error> JSONPolicyStore::ReadString(const Key& key) {
  const auto* v = Find(key);
  if (!v) return {"", setting::ErrNotConfigured};
  if (v->kind() != K::kString) {
    return {"",
            base::Errorf("%w: %q is %s, want string", setting::ErrTypeMismatch, key, KindName(*v))};
  }
  return {v->AsString(), nullptr};
}

std::pair<std::vector<std::string>, base::Error> JSONPolicyStore::ReadStringArray(const Key& key) {
  const auto* v = Find(key);
  if (!v) return {{}, setting::ErrNotConfigured};
  if (v->kind() != K::kArray) {
    return {{},
            base::Errorf("%w: %q is %s, want array", setting::ErrTypeMismatch, key, KindName(*v))};
  }
  std::vector<std::string> out;
  const auto& a = v->AsArray();
  // One bad element fails the whole list, and the elements read so far are dropped. For ["a", 1]
  // the error names index 1 as a number.
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].kind() != K::kString) {
      return {{},
              base::Errorf("%w: %q[%d] is %s, want string", setting::ErrTypeMismatch, key,
                           int64_t(i), KindName(a[i]))};
    }
    out.push_back(a[i].AsString());
  }
  return {std::move(out), nullptr};
}

std::pair<uint64_t, base::Error> JSONPolicyStore::ReadUInt64(const Key& key) {
  const auto* v = Find(key);
  if (!v) return {0, setting::ErrNotConfigured};
  if (v->kind() != K::kNumber) {
    return {0,
            base::Errorf("%w: %q is %s, want number", setting::ErrTypeMismatch, key, KindName(*v))};
  }
  const std::string& t = v->AsNumber().text;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be used up: for 1.5 or 1e3 the parse stops after the 1, and for -1 it
  // fails at the sign, all reported as invalid syntax. 18446744073709551616 is one too large and
  // is reported as out of range.
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) {
    base::Error perr = ec == std::errc::result_out_of_range
                           ? base::Errorf("parsing %q: value out of range", t)
                           : base::Errorf("parsing %q: invalid syntax", t);
    return {0, base::Errorf("%w: %q is not a uint64: %v", setting::ErrTypeMismatch, key, perr)};
  }
  return {n, nullptr};
}

// The names come from m_ itself, so a registered setting that the document leaves out is not a
// problem. A bad member is recorded and the loop goes on to the next.
base::Error JSONPolicyStore::Validate() {
  auto defs = setting::Definitions();
  if (!defs) return defs.error();
  std::map<Key, setting::DefinitionPtr> byKey;
  for (const auto& d : *defs) byKey.emplace(d->GetKey(), d);
  std::vector<base::Error> errs;
  if (m_) {
    for (const auto& [name, v] : *m_) {  // std::map: ascending byte order
      auto it = byKey.find(name);
      if (it == byKey.end()) {
        errs.push_back(base::Errorf("unknown policy setting %q", name));
        continue;
      }
      const auto& d = *it->second;
      base::Error err;
      // The two choice types are read as text and compared exactly, so "Always" is reported
      // although "always" passes.
      if (d.GetType() == setting::Type::PreferenceOption) {
        auto [s, e] = ReadString(name);
        err = e;
        if (!err && s != "always" && s != "never" && s != "user-decides") {
          err = base::Errorf(
              "%w: %q is not a valid PreferenceOption (\"always\", \"never\", or \"user-decides\")",
              setting::ErrTypeMismatch, s);
        }
      } else if (d.GetType() == setting::Type::Visibility) {
        auto [s, e] = ReadString(name);
        err = e;
        if (!err && s != "show" && s != "hide") {
          err = base::Errorf("%w: %q is not a valid Visibility (\"show\" or \"hide\")",
                             setting::ErrTypeMismatch, s);
        }
      } else {
        err = readPolicySettingValue(*this, d).second;
      }
      // Wrapped with %w so that base::Is can still find ErrTypeMismatch behind the added name.
      if (err) errs.push_back(base::Errorf("%q: %w", name, err));
    }
  }
  return base::Join(std::move(errs));
}

}  // namespace util::syspolicy::source
