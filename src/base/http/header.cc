#include "base/http/header.h"

#include <algorithm>

namespace base::http {

namespace {

// RFC 7230 tchar.
bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Whether key is already canonical (the common case: no allocation needed to look it up).
bool IsCanonical(std::string_view key) {
  bool upper = true;
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return true;  // left as is
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (auto& [k, v] : fields) Add(k, v);
}

Header::Entry* Header::Find(std::string_view canonical) {
  if (!index_.empty()) {
    auto it = index_.find(canonical);
    return it == index_.end() ? nullptr : &fields_[it->second];
  }
  for (auto& e : fields_) {
    if (e.first == canonical) return &e;
  }
  return nullptr;
}

const Header::Entry* Header::Find(std::string_view canonical) const {
  return const_cast<Header*>(this)->Find(canonical);
}

void Header::Append(std::string_view canonical, std::string_view value) {
  fields_.emplace_back(std::string(canonical), std::vector<std::string>{std::string(value)});
  if (!index_.empty()) {
    index_.emplace(fields_.back().first, fields_.size() - 1);
  } else if (fields_.size() > kScanLimit) {
    index_.reserve(fields_.size() * 2);
    for (size_t i = 0; i < fields_.size(); i++) index_.emplace(fields_[i].first, i);
  }
}

// Runs fn with the canonical form of key, allocating only when key is not canonical already.
template <class F>
static auto WithCanonical(std::string_view key, F fn) {
  if (IsCanonical(key)) return fn(key);
  std::string c = CanonicalHeaderKey(key);
  return fn(std::string_view(c));
}

std::string Header::Get(std::string_view key) const {
  return WithCanonical(key, [&](std::string_view k) -> std::string {
    const Entry* e = Find(k);
    return e && !e->second.empty() ? e->second.front() : std::string();
  });
}

std::vector<std::string> Header::Values(std::string_view key) const {
  return WithCanonical(key, [&](std::string_view k) {
    const Entry* e = Find(k);
    return e ? e->second : std::vector<std::string>{};
  });
}

bool Header::Has(std::string_view key) const {
  return WithCanonical(key, [&](std::string_view k) {
    const Entry* e = Find(k);
    return e && !e->second.empty();
  });
}

void Header::Set(std::string_view key, std::string_view value) {
  WithCanonical(key, [&](std::string_view k) {
    if (Entry* e = Find(k)) {
      e->second.assign(1, std::string(value));
    } else {
      Append(k, value);
    }
  });
}

void Header::Add(std::string_view key, std::string_view value) {
  WithCanonical(key, [&](std::string_view k) {
    if (Entry* e = Find(k)) {
      e->second.emplace_back(value);
    } else {
      Append(k, value);
    }
  });
}

void Header::Del(std::string_view key) {
  WithCanonical(key, [&](std::string_view k) {
    Entry* e = Find(k);
    if (!e) return;
    size_t at = size_t(e - fields_.data());
    fields_.erase(fields_.begin() + ptrdiff_t(at));
    if (index_.empty()) return;
    if (fields_.size() <= kScanLimit) {
      index_.clear();
      return;
    }
    index_.erase(index_.find(k));
    for (size_t i = at; i < fields_.size(); i++) index_.find(fields_[i].first)->second = i;
  });
}

}  // namespace base::http
