// A bounded, thread-safe log of the most recent values.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace util::ringlog {

template <class T>
class RingLog {
 public:
  // An empty log holding at most max (at least 1) values.
  explicit RingLog(size_t max) : max_(max < 1 ? 1 : max) {}

  // Appends v, overwriting the oldest value once full.
  void Add(T v) {
    std::lock_guard lock(mu_);
    if (buf_.size() < max_) {
      buf_.push_back(std::move(v));
      return;
    }
    buf_[pos_] = std::move(v);
    pos_ = (pos_ + 1) % max_;
  }
  // All stored values, oldest first.
  std::vector<T> GetAll() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    out.reserve(buf_.size());
    for (size_t i = 0; i < buf_.size(); i++) out.push_back(buf_[(i + pos_) % buf_.size()]);
    return out;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }

 private:
  mutable std::mutex mu_;  // guards pos_ and buf_
  size_t pos_ = 0;         // index of the oldest value once full
  std::vector<T> buf_;
  size_t max_;
};

// A missing log behaves as an empty, disabled one.
template <class T>
void Add(RingLog<T>* l, T v) {
  if (l) l->Add(std::move(v));
}
template <class T>
std::optional<std::vector<T>> GetAll(const RingLog<T>* l) {
  if (!l) return std::nullopt;
  return l->GetAll();
}
template <class T>
size_t Len(const RingLog<T>* l) {
  return l ? l->Len() : 0;
}

}  // namespace util::ringlog
