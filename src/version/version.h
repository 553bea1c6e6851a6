// What build is running: the short and long version texts, the --version report, the build's
// stability track, the running program's command name and fixed platform properties.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/buildinfo.h"
#include "base/reflect.h"

namespace version {

// The short version: "1.104.7".
std::string Short();
// The long version: "1.104.7-bw.ccf438ddb".
std::string Long();
// The multi-line report printed by --version.
std::string String();
// Whether this build is on the unstable track (an odd minor version).
bool IsUnstableBuild();
// The platform this system is built for: always "windows".
std::string OS();
inline bool IsSandboxedMacOS() { return false; }
inline bool IsMacSys() { return false; }
inline bool IsMacAppStore() { return false; }
inline bool IsAppleTV() { return false; }
// Whether the running program is one of the GUI executables; false for all three programs.
bool IsWindowsGUI();
// The running program's command name ("larkspired" for the daemon); "cmd" when the executable
// can't be found.
std::string CmdName();

// The version record the command line prints as JSON.
struct Meta {
  std::string MajorMinorPatch;  // the short version up to its first "-"
  bool IsDev = false;           // the short version holds "-dev"
  std::string Short;
  std::string Long;
  bool UnstableBranch = false;
  std::string GitCommit;
  bool GitDirty = false;
  std::string OSVariant;
  std::string ExtraGitCommit;
  std::string DaemonLong;  // filled by the caller that knows the daemon's version
  std::string GitCommitTime;
  std::string LarkspireGoGitHash;  // the build's "larkspire.toolchain.rev" setting
  int Cap = 0;                     // the LocalAPI capability version

  LK_RECORD(Meta, LK_FIELD(MajorMinorPatch, "majorMinorPatch"), LK_FIELD(IsDev, "isDev,omitempty"),
            LK_FIELD(Short, "short"), LK_FIELD(Long, "long"),
            LK_FIELD(UnstableBranch, "unstableBranch,omitempty"),
            LK_FIELD(GitCommit, "gitCommit,omitempty"), LK_FIELD(GitDirty, "gitDirty,omitempty"),
            LK_FIELD(OSVariant, "osVariant,omitempty"),
            LK_FIELD(ExtraGitCommit, "extraGitCommit,omitempty"),
            LK_FIELD(DaemonLong, "daemonLong,omitempty"),
            LK_FIELD(GitCommitTime, "gitCommitTime,omitempty"),
            LK_FIELD(LarkspireGoGitHash, "larkspireGoGitHash,omitempty"), LK_FIELD(Cap, "cap"));
};
// This build's record, computed once.
const Meta& GetMeta();

// The values fixed when the program is built.
struct BuildValues {
  std::string ShortVersion;  // "1.104.7" (empty: fall back to VersionText)
  std::string LongVersion;   // "1.104.7-bw.<9 hex digits>" (empty: fall back)
  std::string Commit;        // full source commit
  std::string ExtraCommit;   // commit of a second source tree, or empty
  bool Dirty = false;        // the source tree had local changes
  std::string VersionText;   // the version file: "1.104.7\n"
};

// What the build record says about the source.
struct EmbeddedInfo {
  bool valid = false;
  std::string mainModule;
  std::string commit;
  std::string commitDate;  // "20261201"
  std::string commitTime;  // the whole vcs.time setting
  bool dirty = false;
  std::string commitAbbrev() const { return commit.substr(0, 9); }
};

// The toolchain named in the report's last line.
struct Toolchain {
  std::string Name;     // "g++"
  std::string Version;  // "12.2.0"
  std::string Rev;      // the record's "larkspire.toolchain.rev" setting, or empty
};

namespace detail {
EmbeddedInfo EmbeddedInfoFrom(const std::optional<base::BuildRecord>& rec);
std::string ShortFrom(const BuildValues& bv, const EmbeddedInfo& ei);
std::string LongFrom(const BuildValues& bv, const EmbeddedInfo& ei);
std::string ReportFrom(const BuildValues& bv, const EmbeddedInfo& ei, const Toolchain& tc);
bool IsUnstable(std::string_view short_version);
// The executable's last path element without extension, lower-cased, without "-<arch>".
std::string PrepExeNameForCmp(std::string_view path, std::string_view arch);
// The command name of the executable at path (reads its build record from the file).
std::string CmdNameOf(const std::string& path);
// Finds needle in the file from offset `from`, reading in 64 KiB chunks; -1 when absent.
long long FindOffset(std::FILE* f, std::string_view needle, long long from);
// The record text between the markers in the file, or nullopt (with the reason in err).
std::optional<std::string> FindModuleInfo(const std::string& path, std::string* err);
// The build values of this program, taken from its embedded record.
BuildValues ThisBuild();
}  // namespace detail

}  // namespace version
