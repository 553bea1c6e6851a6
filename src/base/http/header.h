// HTTP header fields: a multimap from canonical keys to values, in the order keys were added.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base::http {

// The canonical form of a header key: the first letter and each letter after a hyphen upper
// case, the rest lower case ("content-type" -> "Content-Type"). A key holding a byte that is not
// a token character (a space, a colon, a control byte) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields. Keys are stored canonical, so lookups ignore case; the values of one key keep
// their order, and keys iterate in the order they were first added.
class Header {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  Header() = default;
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  // The first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  // Every value of key, in order (empty when absent).
  std::vector<std::string> Values(std::string_view key) const;
  // Whether key has at least one value.
  bool Has(std::string_view key) const;
  // Replaces the values of key with the single value.
  void Set(std::string_view key, std::string_view value);
  // Appends a value to key.
  void Add(std::string_view key, std::string_view value);
  // Removes key.
  void Del(std::string_view key);
  // A deep copy (Header is a value type; this reads as Go's Clone).
  Header Clone() const { return *this; }

  // The number of distinct keys.
  size_t Len() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  friend bool operator==(const Header& a, const Header& b) { return a.fields_ == b.fields_; }

 private:
  // Up to this many keys a lookup scans the list; past it, index_ maps each key to its position.
  static constexpr size_t kScanLimit = 16;

  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };

  Entry* Find(std::string_view canonical);
  const Entry* Find(std::string_view canonical) const;
  // Appends a new key with its first value.
  void Append(std::string_view canonical, std::string_view value);

  std::vector<Entry> fields_;
  // Position of each key in fields_; filled exactly while fields_ holds more than kScanLimit keys.
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
};

}  // namespace base::http
