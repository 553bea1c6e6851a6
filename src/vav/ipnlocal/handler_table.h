// A process-wide table of handlers filled at program start and read afterwards without a lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/format.h"

namespace ipnlocal::detail {

template <class H>
class HandlerTable {
 public:
  // Adds h under key; an empty h or a repeated key stops the process with the format
  // nilFormat or dupFormat, each given the key for its %q.
  void Add(std::string_view key, H h, std::string_view nilFormat, std::string_view dupFormat) {
    if (!h) base::Fatal(base::Sprintf(nilFormat, key));
    if (!m_.emplace(std::string(key), std::move(h)).second) {
      base::Fatal(base::Sprintf(dupFormat, key));
    }
  }
  // The handler under key, or null.
  const H* Find(std::string_view key) const {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, H, std::less<>>& Map() const { return m_; }

 private:
  std::map<std::string, H, std::less<>> m_;
};

}  // namespace ipnlocal::detail
