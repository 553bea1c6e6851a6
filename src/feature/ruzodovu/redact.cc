/*
 * Replaces file paths inside error text with short checksums, so that equal paths still give equal
 * marks. redactError walks the error chain, collects the paths of path and rename errors and
 * rewrites the outer message; redactedError carries the new text and keeps the original error
 * reachable by unwrapping.
 */
#include "feature/ruzodovu/redact.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "feature/ruzodovu/fileops.h"

namespace feature::ruzodovu {
namespace {

class redactedError final : public base::ErrorBase {
 public:
  redactedError(std::string msg, base::Error inner)
      : msg_(std::move(msg)), inner_(std::move(inner)) {}
  std::string Message() const override { return msg_; }
  base::Error Unwrap() const override { return inner_; }

 private:
  std::string msg_;
  base::Error inner_;
};

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (from.empty()) return;
  // Moving past the inserted text keeps one call from searching its own replacement.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string redactString(std::string_view s) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : s) {
    // Both sums stay below 65521, so each fits in 16 bits and the two pack into one word: "a"
    // gives a = b = 98, hence "redacted.620062".
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return base::Sprintf("redacted.%x", (b << 16) | a);
}

base::Error redactError(const base::Error& err) {
  if (!err) return err;
  std::vector<std::string> paths;
  base::detail::WalkErrors(
      err,
      [](const base::Error& e, void* p) {
        auto* out = static_cast<std::vector<std::string>*>(p);
        if (auto* pe = dynamic_cast<const base::PathError*>(e.Impl())) {
          out->push_back(pe->path);
        } else if (auto* le = dynamic_cast<const LinkError*>(e.Impl())) {
          out->push_back(le->oldPath);
          out->push_back(le->newPath);
        }
        return true;
      },
      &paths);
  if (paths.empty()) return err;
  std::string msg = err.String();
  // Longer paths first, so that a path that contains another is replaced whole.
  std::sort(paths.begin(), paths.end(), [](auto& x, auto& y) { return x.size() > y.size(); });
  for (const auto& p : paths) replaceAll(msg, p, redactString(p));
  return base::MakeError<redactedError>(std::move(msg), err);
}

}  // namespace feature::ruzodovu
