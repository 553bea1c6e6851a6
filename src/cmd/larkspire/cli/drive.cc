// drive: the folders this node shares on the network drive: share, rename, unshare and list,
// each a request to the daemon, which keeps the shares and checks their names.
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/withheld.h"
#include "larkcfg/nodecap/nodecap.h"

namespace cmd::larkspire::cli {
namespace {

// These lines serve the wrong-argument errors, the subcommands and the ShortUsage of the parent
// command, so a change here reaches all three.
constexpr const char* kShareUsage = "larkspire drive share <name> <path>";
constexpr const char* kRenameUsage = "larkspire drive rename <oldname> <newname>";
constexpr const char* kUnshareUsage = "larkspire drive unshare <name>";
constexpr const char* kListUsage = "larkspire drive list";

// The example network name of the guide.
constexpr const char* kExampleNetwork = "pangolin-lizard.example";

// The guide, with {network} for the example network's name, {cap} for the drive capability and
// one %s for what this build adds about whose rights a share is served with (nothing).
constexpr const char* kShareLongHelpTemplate =
    R"(Zurovuvaz allows you to share directories with other machines on your larknet.

In order to share folders, your node needs to have the node attribute "drive:share".

In order to access shares, your node needs to have the node attribute "drive:access".

For example, the following policy snippet gives both attributes to all member nodes:

  "nodeAttrs": [
    {
      "target": ["autogroup:member"],
      "attr": [
        "drive:share",
        "drive:access",
      ],
    }]

Each share is identified by a name and points to a directory at a specific path. For example, to share the path /Users/me/Documents under the name "docs", you would run:

  $ larkspire drive share docs /Users/me/Documents

Note that the system forces share names to lowercase to avoid problems with clients that don't support case-sensitive filenames.

Share names may only contain the letters a-z, underscore _, parentheses (), or spaces. Leading and trailing spaces are omitted.

All Zurovuvaz shares reside under a path that is made of your larknet's name, the machine's name and the share's name: /<network>/<machine>/<share>. For example, the share "docs" on a machine named "mylaptop" is at:

  /{network}/mylaptop/docs

Other machines on your larknet reach that path on the WebDAV server at 100.100.100.100 port 8080, for example:

  http://100.100.100.100:8080/{network}/mylaptop/docs

Access is granted by policy grants that carry the capability "{cap}", with a list of "shares" and an "access" of "ro" (read-only) or "rw" (read-write). For example, the following grant gives the group "home" read-only access to the share "docs":

  "grants": [
    {
      "src": ["group:home"],
      "dst": ["mylaptop"],
      "app": {
        "{cap}": [
          {
            "shares": ["docs"],
            "access": "ro"
          }
        ]
      }
    }]

Whenever anyone in the group "home" connects to the share, they connect as if they are using your local machine user. They'll be able to read the same files as your user, and if they create files, those files will be owned by your user.%s

On small larknets, it may be convenient to give every member full access to all shares on their own machines:

  "grants": [
    {
      "src": ["autogroup:member"],
      "dst": ["autogroup:self"],
      "app": {
        "{cap}": [
          {
            "shares": ["*"],
            "access": "rw"
          }
        ]
      }
    }]

You can rename shares, for example you could rename the above share by running:

  $ larkspire drive rename docs newdocs

You can remove shares by name, for example you could remove the above share by running:

  $ larkspire drive unshare newdocs

You can get a list of currently published shares by running:

  $ larkspire drive list)";

// A failed write becomes the command's error. By then the daemon has already carried out the
// request, so an error from here does not mean that the share was left unchanged.
base::Error out(const std::string& s) {
  if (auto r = ProcessStdout().WriteString(s); r.err) return r.err;
  return nullptr;
}

base::Error usage(const char* u) { return base::Errorf("usage: %s", std::string(u)); }

// Sends the daemon one share with an absolute path. A relative path has to be resolved here,
// against the working directory of this process, since the daemon runs in a process of its own.
base::Error runDriveShare(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return usage(kShareUsage);
  const std::string& name = args[0];
  const std::string& path = args[1];
  // The error_code overload reports failure through ec instead of throwing; the message then names
  // the path as the user typed it.
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Errorf("%s: %s", path, ec.message());
  vav::Share s;
  s.Name = name;
  // Normalising is purely textual: "/home/me/../docs" becomes "/home/docs" without a look at the
  // disk. Symbolic links are not followed, and nothing here checks that the directory exists.
  s.Path = abs.lexically_normal().string();
  if (base::Error err = localClient().DriveShareSet(ctx, s)) return err;
  // Echoes both arguments as typed, not as sent or stored: for "." the message shows ".", although
  // the daemon was given the absolute path.
  return out(base::Sprintf("Sharing %q as %q\n", path, name));
}

base::Error runDriveRename(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return usage(kRenameUsage);
  // The old name comes first, then the new one, in the order of the usage line.
  if (base::Error err = localClient().DriveShareRename(ctx, args[0], args[1])) return err;
  return out(base::Sprintf("Renamed share %q to %q\n", args[0], args[1]));
}

base::Error runDriveUnshare(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return usage(kUnshareUsage);
  // The confirmation is printed only once the daemon has accepted the removal; its error is
  // returned as it stands.
  if (base::Error err = localClient().DriveShareRemove(ctx, args[0])) return err;
  return out(base::Sprintf("No longer sharing %q\n", args[0]));
}

// Prints a table sized to its contents, so the shares are walked twice: once to measure and once
// to print. Without shares, the heading and its rule still appear.
base::Error runDriveList(const base::Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return usage(kListUsage);
  auto shares = localClient().DriveShareList(ctx);
  if (!shares) return shares.error();
  // The starting widths are the lengths of the headings "name", "path" and "as", so a column is
  // never narrower than its heading.
  size_t nameW = 4, pathW = 4, asW = 2;
  for (const vav::Share& s : *shares) {
    nameW = std::max(nameW, s.Name.size());
    pathW = std::max(pathW, s.Path.size());
    asW = std::max(asW, s.As.size());
  }
  // Builds the row format from the widths; a doubled percent sign comes out as one. With widths 8
  // and 20 the result is "%-8s    %-20s    %s\n". The last column is left unpadded, so rows don't
  // end in filler spaces.
  const std::string format = base::Sprintf("%%-%ds    %%-%ds    %%s\n", nameW, pathW);
  std::string text = base::Sprintf(format, "name", "path", "as");
  // The rule under the headings is the one place where the width of the third column counts.
  text += base::Sprintf(format, std::string(nameW, '-'), std::string(pathW, '-'),
                        std::string(asW, '-'));
  // Names and paths are passed as arguments, never as the format, so a percent sign in them prints
  // as it is.
  for (const vav::Share& s : *shares) text += base::Sprintf(format, s.Name, s.Path, s.As);
  return out(text);
}

}  // namespace

// Fills the guide in two steps: the named placeholders by search and replace, then the single %s
// through Sprintf.
std::string buildShareLongHelp() {
  std::string t = kShareLongHelpTemplate;
  for (auto [word, value] :
       {std::pair<std::string_view, std::string_view>{"{network}", kExampleNetwork},
        {"{cap}", larkcfg::nodecap::kCapDrive}}) {
    // The search resumes behind the text just put in, so each occurrence is replaced once and a
    // value that contained its own placeholder could not loop forever.
    for (size_t at = t.find(word); at != std::string::npos; at = t.find(word, at + value.size()))
      t.replace(at, word.size(), value);
  }
  // The text is itself a format at this point, so any other percent sign in the template, or in a
  // value put in above, would have to be doubled.
  return base::Sprintf(t, "");
}

// No Exec is set on this command, so "drive" without a known subcommand ends in the error
// Command::Parse gives for a missing Exec.
std::shared_ptr<Command> driveCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "drive";
  c->ShortUsage =
      std::string(kShareUsage) + "\n" + kRenameUsage + "\n" + kUnshareUsage + "\n" + kListUsage;
  c->ShortHelp = "Share a directory with your larknet";
  c->LongHelp = buildShareLongHelp();
  c->Usage = usageFuncNoDefaultValues;
  c->Flags = newFlagSet("drive", Stderr);
  // Command::Parse compares names in this order without regard to ASCII case, so "drive LIST"
  // works too.
  c->Subcommands = {
      subCmd("share", kShareUsage, "[ALPHA] Create or modify a share", runDriveShare),
      subCmd("rename", kRenameUsage, "[ALPHA] Rename a share", runDriveRename),
      subCmd("unshare", kUnshareUsage, "[ALPHA] Remove a share", runDriveUnshare),
      subCmd("list", kListUsage, "[ALPHA] List current shares", runDriveList),
  };
  return c;
}

}  // namespace cmd::larkspire::cli
