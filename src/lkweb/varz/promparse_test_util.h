// A strict reader of the Prometheus text format (0.0.4) for tests: every sample line must parse,
// label values may use only the escapes \\, \" and \n, and TYPE lines come before their samples.
#pragma once

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace promtest {

// Label values are stored with their escapes resolved, so tests compare them with plain text.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Parsing goes on after a bad line, and a sample line that fails is left out of samples. A test
// should therefore check that errors is empty before relying on an absent sample.
struct Parsed {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // metric family to its type
  std::vector<std::string> errors;           // one per bad line

  // The value of the single sample of name with exactly these labels; NaN if absent.
  double Value(const std::string& name,
               const std::map<std::string, std::string>& labels = {}) const {
    // Labels must match as a whole map, so a sample with an extra label is passed over. The first
    // match wins, and a sample whose value is NaN looks the same as a missing one.
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nan("");
  }
};

inline bool NameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
inline bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// On success the name is cut from the front of s; on failure s and out stay as they were. Colons
// belong to metric names only: read as a label, a:b yields a and leaves :b, which the caller then
// rejects for lack of an equals sign.
inline bool ReadName(std::string_view& s, std::string& out, bool label) {
  if (s.empty() || !NameStart(s[0]) || (label && s[0] == ':')) return false;
  size_t i = 0;
  while (i < s.size() && NameChar(s[i]) && !(label && s[i] == ':')) i++;
  out.assign(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

inline bool ReadValue(std::string_view s, double& v) {
  if (s == "+Inf") {
    v = INFINITY;
  } else if (s == "-Inf") {
    v = -INFINITY;
  } else if (s == "NaN") {
    v = NAN;
  } else {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must use up the whole text, so 1x is refused although its first character parses.
    return ec == std::errc() && p == s.data() + s.size();
  }
  return true;
}

// The family a sample name belongs to (histogram suffixes removed when the base is typed).
inline std::string Family(const std::string& name,
                          const std::map<std::string, std::string>& types) {
  for (std::string_view suf : {"_bucket", "_sum", "_count"}) {
    // The strict length test keeps a metric named just _sum from being cut to an empty name. With
    // x typed, x_count belongs to x; without that TYPE line it stands for itself.
    if (name.size() > suf.size() && name.ends_with(suf)) {
      std::string base = name.substr(0, name.size() - suf.size());
      if (types.contains(base)) return base;
    }
  }
  return name;
}

inline Parsed Parse(std::string_view text) {
  Parsed p;
  std::set<std::string> seen_samples, helps;
  size_t lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // An unfinished last line is reported and not parsed, even if its content is well formed.
    if (nl == std::string_view::npos) {
      p.errors.push_back("text does not end with a line feed");
      break;
    }
    std::string_view line = text.substr(0, nl);
    // The line is taken off before any check, so each continue below moves on to the next one.
    text.remove_prefix(nl + 1);
    lineno++;
    auto bad = [&](std::string why) {
      p.errors.push_back("line " + std::to_string(lineno) + ": " + why + ": " + std::string(line));
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string_view rest = line.substr(1);
      bool help = rest.starts_with(" HELP "), type = rest.starts_with(" TYPE ");
      if (!help && !type) continue;  // a comment
      // Both keywords with their surrounding spaces are six characters long.
      rest.remove_prefix(6);
      std::string name;
      if (!ReadName(rest, name, false)) {
        bad("bad metric name");
        continue;
      }
      if (type) {
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                     "untyped"};
        // Everything after the single space is looked up as the type, so trailing text on the line
        // also counts as a bad type.
        if (rest.empty() || rest[0] != ' ' || !kTypes.contains(std::string(rest.substr(1)))) {
          bad("bad type");
        } else if (p.types.contains(name)) {
          bad("second TYPE line");
        } else if (seen_samples.contains(name)) {
          bad("TYPE after samples");
        } else {
          p.types[name] = std::string(rest.substr(1));
        }
      } else {
        if (!helps.insert(name).second) bad("second HELP line");
        for (size_t i = 0; i < rest.size(); i++) {
          if (rest[i] == '\\' &&
              (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
            bad("bad escape in help");
          }
          // Skips the escaped character, so that in two backslashes followed by n the second
          // backslash does not begin an escape of its own.
          if (rest[i] == '\\') i++;
        }
      }
      continue;
    }
    Sample s;
    std::string_view rest = line;
    if (!ReadName(rest, s.name, false)) {
      bad("bad sample name");
      continue;
    }
    bool ok = true;
    if (!rest.empty() && rest[0] == '{') {
      rest.remove_prefix(1);
      while (ok && !rest.empty() && rest[0] != '}') {
        std::string lname, lvalue;
        if (!ReadName(rest, lname, true) || rest.size() < 2 || rest[0] != '=' || rest[1] != '"') {
          ok = false;
          break;
        }
        rest.remove_prefix(2);
        // Reads up to the first unescaped quote, so a comma or closing brace inside the quotes is
        // part of the value.
        for (;;) {
          if (rest.empty()) {
            ok = false;
            break;
          }
          char c = rest[0];
          rest.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            if (rest.empty()) {
              ok = false;
              break;
            }
            char e = rest[0];
            rest.remove_prefix(1);
            if (e == '\\' || e == '"') {
              lvalue += e;
            } else if (e == 'n') {
              lvalue += '\n';
            } else {
              ok = false;
              break;
            }
          } else {
            lvalue += c;
          }
        }
        if (!ok) break;
        // A label name given twice on one sample makes the line bad.
        if (!s.labels.emplace(lname, lvalue).second) ok = false;
        // The comma may also follow the last pair, since the loop then stops at the closing brace.
        if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      }
      // Running out of text here means that the closing brace is missing.
      if (!ok || rest.empty()) {
        bad("bad labels");
        continue;
      }
      rest.remove_prefix(1);
    }
    if (rest.empty() || rest[0] != ' ') {
      bad("no value");
      continue;
    }
    rest.remove_prefix(1);
    // Text after a second space, where the format allows a timestamp, is dropped unread.
    if (size_t sp = rest.find(' '); sp != std::string_view::npos) rest = rest.substr(0, sp);
    if (!ReadValue(rest, s.value)) {
      bad("bad value");
      continue;
    }
    // Remembers the name so that a later TYPE line for it is reported. It must come before the
    // move, which empties s.
    seen_samples.insert(Family(s.name, p.types));
    p.samples.push_back(std::move(s));
  }
  return p;
}

}  // namespace promtest
