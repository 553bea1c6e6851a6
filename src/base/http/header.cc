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
  for (auto& e : fields_) {
    if (e.first == canonical) return &e;
  }
  return nullptr;
}

const Header::Entry* Header::Find(std::string_view canonical) const {
  return const_cast<Header*>(this)->Find(canonical);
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
      fields_.emplace_back(std::string(k), std::vector<std::string>{std::string(value)});
    }
  });
}

void Header::Add(std::string_view key, std::string_view value) {
  WithCanonical(key, [&](std::string_view k) {
    if (Entry* e = Find(k)) {
      e->second.emplace_back(value);
    } else {
      fields_.emplace_back(std::string(k), std::vector<std::string>{std::string(value)});
    }
  });
}

void Header::Del(std::string_view key) {
  WithCanonical(key, [&](std::string_view k) {
    std::erase_if(fields_, [&](const Entry& e) { return e.first == k; });
  });
}

}  // namespace base::http
