// The local date and time that lead a line of the standard log: "2006/01/02 15:04:05".
#pragma once

#include <ctime>
#include <string>

namespace base {

inline std::string LocalLogTime(std::time_t t = std::time(nullptr)) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace base
