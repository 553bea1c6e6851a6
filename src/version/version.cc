/*
 * Works out which build is running and turns that into version texts, a report, a Meta record and
 * a command name. Two sources feed it: constants compiled in here and the build record, whose
 * values Build() and Embedded() each hold after the first use. The functions in detail take their
 * inputs as arguments, while Short, Long, String and GetMeta pass them the real values and cache
 * the results. CmdName goes another way: it scans the executable file for the record text and
 * falls back to the file's name.
 */
#include "version/version.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "base/format.h"

namespace version {

namespace {

constexpr std::string_view kShortVersion = "1.104.7";
constexpr std::string_view kVersionText = "1.104.7\n";
constexpr std::string_view kCoreModule = "ostrel";

// The casts matter: std::isspace is undefined for negative values, which a plain char above 0x7F
// can be. The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Compares exactly, so the name must already have gone through PrepExeNameForCmp.
bool IsGUIExeName(std::string_view name) {
  return name == "larkspire-vav" || name == "larkspire-gui";
}

std::string ExePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error, so a result that fills the buffer may be
  // incomplete and counts as a failure.
  if (n <= 0 || size_t(n) >= sizeof buf) return "";
  return std::string(buf, size_t(n));
}

Toolchain ThisToolchain() {
  const auto& rec = base::ReadBuildRecord();
  Toolchain tc;
  if (rec) {
    tc.Name = rec->Setting("compiler");
    tc.Version = rec->Setting("compiler.version");
    tc.Rev = rec->Setting("larkspire.toolchain.rev");
  }
  if (tc.Name.empty()) tc.Name = "c++";
  return tc;
}

const EmbeddedInfo& Embedded() {
  // A function-local static is initialised once, even when several threads make the first call.
  static const EmbeddedInfo ei = detail::EmbeddedInfoFrom(base::ReadBuildRecord());
  return ei;
}

const BuildValues& Build() {
  static const BuildValues bv = detail::ThisBuild();
  return bv;
}

}  // namespace

namespace detail {

BuildValues ThisBuild() {
  BuildValues bv;
  bv.ShortVersion = std::string(kShortVersion);
  bv.VersionText = std::string(kVersionText);
  const auto& rec = base::ReadBuildRecord();
  if (rec) {
    bv.Commit = rec->Setting("vcs.revision");
    bv.Dirty = rec->Setting("vcs.modified") == "true";
  }
  // Without a commit LongVersion stays empty. EmbeddedInfoFrom reads the same setting and is then
  // invalid too, so LongFrom ends up with "1.104.7-ERR-BuildInfo".
  if (!bv.Commit.empty()) bv.LongVersion = bv.ShortVersion + "-bw." + bv.Commit.substr(0, 9);
  return bv;
}

// Needs both a commit and a date: lacking either, it returns a default EmbeddedInfo in which even
// mainModule and dirty are cleared.
EmbeddedInfo EmbeddedInfoFrom(const std::optional<base::BuildRecord>& rec) {
  EmbeddedInfo ei;
  if (!rec) return ei;
  ei.mainModule = rec->MainModule;
  ei.commit = rec->Setting("vcs.revision");
  ei.commitTime = rec->Setting("vcs.time");
  // "2026-12-01T19:31:17Z" gives "20261201". A shorter time leaves commitDate empty, which makes
  // the whole result invalid below.
  if (ei.commitTime.size() >= 10) {
    for (char c : std::string_view(ei.commitTime).substr(0, 10)) {
      if (c != '-') ei.commitDate += c;
    }
  }
  ei.dirty = rec->Setting("vcs.modified") == "true";
  if (ei.commit.empty() || ei.commitDate.empty()) return EmbeddedInfo{};
  ei.valid = true;
  return ei;
}

std::string ShortFrom(const BuildValues& bv, const EmbeddedInfo& ei) {
  if (!bv.ShortVersion.empty()) return bv.ShortVersion;
  std::string v(TrimSpace(bv.VersionText));
  if (ei.valid) return v + "-dev" + ei.commitDate;
  return v + "-ERR-BuildInfo";
}

std::string LongFrom(const BuildValues& bv, const EmbeddedInfo& ei) {
  if (!bv.LongVersion.empty()) return bv.LongVersion;
  std::string v(TrimSpace(bv.VersionText));
  if (!ei.valid) return v + "-ERR-BuildInfo";
  return base::Sprintf("%s-dev%s-%s%s%s", v, ei.commitDate,
                       ei.mainModule == kCoreModule ? "t" : "g", ei.commitAbbrev(),
                       bv.Dirty || ei.dirty ? "-dirty" : "");
}

// Looks at the text between the first two dots, so "1.105.0" is unstable while "1.105" is not. The
// last digit alone decides parity, so a long minor number can't overflow.
bool IsUnstable(std::string_view s) {
  size_t a = s.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = s.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  std::string_view minor = s.substr(a + 1, b - a - 1);
  if (minor.empty()) return false;
  for (char c : minor) {
    if (c < '0' || c > '9') return false;
  }
  return (minor.back() - '0') % 2 == 1;
}

std::string ReportFrom(const BuildValues& bv, const EmbeddedInfo& ei, const Toolchain& tc) {
  std::string out = ShortFrom(bv, ei) + "\n";
  if (IsUnstable(ShortFrom(bv, ei))) {
    out += "  track: unstable (dev); frequent updates and bugs are likely\n";
  }
  std::string commit = !bv.Commit.empty() ? bv.Commit : ei.commit;
  if (!commit.empty()) {
    base::Appendf(out, "  larkspire commit: %s%s\n", commit, bv.Dirty || ei.dirty ? "-dirty" : "");
  }
  base::Appendf(out, "  long version: %s\n", LongFrom(bv, ei));
  if (!bv.ExtraCommit.empty()) base::Appendf(out, "  other commit: %s\n", bv.ExtraCommit);
  out += "  " + tc.Name + " version: " + tc.Version;
  if (!tc.Rev.empty()) out += " (larkspire/" + tc.Name + " " + tc.Rev.substr(0, 10) + ")";
  out += "\n";
  // Takes off the final newline, and also the blank after "version:" when the toolchain's Version
  // and Rev are both empty.
  return std::string(TrimSpace(out));
}

// The directory goes first so that a dot in it isn't taken for the extension: "C:\dir.d\prog"
// gives "prog". The name is lower-cased but arch is not, so arch must be passed in lower case.
std::string PrepExeNameForCmp(std::string_view path, std::string_view arch) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  std::string name = Lower(base);
  std::string suffix = "-" + std::string(arch);
  if (name.size() >= suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

// needle must be shorter than a chunk, or pos would stop moving forward. After a full chunk
// without a match, a 16-byte needle moves pos by 65520, so the last 16 bytes are read again.
long long FindOffset(std::FILE* f, std::string_view needle, long long from) {
  constexpr size_t kChunk = 65536;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  long long pos = from;
  for (;;) {
    if (std::fseek(f, long(pos), SEEK_SET) != 0) return -1;
    size_t n = std::fread(buf.get(), 1, kChunk, f);
    if (n == 0) return -1;
    std::string_view chunk(buf.get(), n);
    size_t at = chunk.find(needle);
    if (at != std::string_view::npos) return pos + (long long)at;
    if (n < kChunk) return -1;
    // Step back so a needle split across two chunks is still found.
    pos += (long long)(n - needle.size());
  }
}

std::optional<std::string> FindModuleInfo(const std::string& path, std::string* err) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    if (err) *err = "open failed";
    return std::nullopt;
  }
  long long start = FindOffset(f.get(), base::BuildRecordStartMarker(), 0);
  if (start < 0) {
    if (err) *err = "no start marker";
    return std::nullopt;
  }
  // From here start is the first byte after the marker, so end - start is the length of the text.
  // It is 0 for an empty record, which yields an empty string and not nullopt.
  start += (long long)base::BuildRecordStartMarker().size();
  long long end = FindOffset(f.get(), base::BuildRecordEndMarker(), start);
  if (end < 0) {
    if (err) *err = "no end marker";
    return std::nullopt;
  }
  if (end - start > 65536) {
    if (err) *err = "mod info too large";
    return std::nullopt;
  }
  std::string text(size_t(end - start), '\0');
  if (std::fseek(f.get(), long(start), SEEK_SET) != 0 ||
      std::fread(text.data(), 1, text.size(), f.get()) != text.size()) {
    if (err) *err = "read failed";
    return std::nullopt;
  }
  return text;
}

std::string CmdNameOf(const std::string& path) {
  std::string fallback = PrepExeNameForCmp(path, "amd64");
  auto info = FindModuleInfo(path, nullptr);
  if (!info) return fallback;
  std::string_view rest = *info;
  std::string result;
  bool found = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The first such line decides: "path\tx/cmd/larkspired" gives "larkspired".
    if (line.starts_with("path\t")) {
      std::string_view p = line.substr(5);
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      size_t slash = p.rfind('/');
      result = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
      if (result.empty()) result = ".";
      found = true;
      break;
    }
  }
  if (!found || result.empty()) return fallback;
  // With "path\tx/gui" in larkspire-gui.exe the result is "gui", and the file's own name
  // "larkspire-gui" is returned instead.
  if (result.starts_with("gui") && IsGUIExeName(fallback)) return fallback;
  return result;
}

}  // namespace detail

std::string Short() {
  static const std::string s = detail::ShortFrom(Build(), Embedded());
  return s;
}

std::string Long() {
  static const std::string s = detail::LongFrom(Build(), Embedded());
  return s;
}

std::string String() {
  static const std::string s = detail::ReportFrom(Build(), Embedded(), ThisToolchain());
  return s;
}

bool IsUnstableBuild() {
  static const bool b = detail::IsUnstable(Short());
  return b;
}

const Meta& GetMeta() {
  static const Meta m = [] {
    Meta m;
    m.Short = Short();
    m.Long = Long();
    // Short must be set before the fields derived from it. Without a "-" in it, find returns npos
    // and substr keeps the whole text.
    m.MajorMinorPatch = m.Short.substr(0, m.Short.find('-'));
    m.IsDev = m.Short.find("-dev") != std::string::npos;
    m.UnstableBranch = IsUnstableBuild();
    m.GitCommit = Build().Commit.empty() ? Embedded().commit : Build().Commit;
    m.GitDirty = Build().Dirty || Embedded().dirty;
    m.ExtraGitCommit = Build().ExtraCommit;
    m.GitCommitTime = Embedded().commitTime;
    m.LarkspireGoGitHash = ThisToolchain().Rev;
    m.Cap = 148;
    return m;
  }();
  return m;
}

std::string OS() { return "windows"; }

bool IsWindowsGUI() {
  static const bool b = IsGUIExeName(detail::PrepExeNameForCmp(ExePath(), "amd64"));
  return b;
}

// The result isn't cached: each call that finds the executable's path opens and scans the file
// again.
std::string CmdName() {
  std::string exe = ExePath();
  if (exe.empty()) return "cmd";
  return detail::CmdNameOf(exe);
}

}  // namespace version
