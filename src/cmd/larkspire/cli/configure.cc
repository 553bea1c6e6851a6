// configure: preparing other software on the host to use the mesh. Its one subcommand,
// kubeconfig, adds a cluster, user and context for a peer's Kubernetes auth proxy to the
// user's kubeconfig and makes the context current.
#include "cmd/larkspire/cli/configure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/netip/netip.h"
#include "base/strings.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/withheld.h"
#include "util/dnsname/dnsname.h"

namespace cmd::larkspire::cli {

namespace {

// The one error for every kubeconfig that is refused: too large, not parsable, of another kind or
// version, or beyond the emitter's bounds. The YAML library's own message is not passed on.
const base::Error& errInvalidKubeconfig = base::Sentinel("invalid kubeconfig");
// The name of the user entry that all contexts written here share, whichever peer they are for.
constexpr std::string_view kAuthUser = "larkspire-auth";

// Filled by the --http flag when the command line is parsed and read when the command runs; a
// scheme in the host argument overrides it.
bool kubeHTTP = false;

base::Error pathErr(std::string op, const std::string& path, int code) {
  return base::MakeError<base::PathError>(std::move(op), path, code);
}

// Empty pieces are kept, so "a::b" gives "a", "" and "b". The result holds at least one element
// even for empty input, which lets kubeconfigPath take back() without a check.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t c = s.find(':');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// The text a scalar node's value has, or null for other nodes.
const std::string* scalarText(const YAML::Node& n) { return n.IsScalar() ? &n.Scalar() : nullptr; }

// False for lists, maps and missing keys alike, so callers can test a key without first checking
// that it is there.
bool isText(const YAML::Node& n, std::string_view want) {
  const std::string* s = scalarText(n);
  return s && *s == want;
}

// Writes a node with every mapping's keys in ascending order, within the depth and node bounds.
class sortedEmitter {
 public:
  explicit sortedEmitter(size_t maxNodes) : maxNodes_(maxNodes) {}
  bool emit(const YAML::Node& n, int depth) {
    // Counts visits rather than distinct nodes: a node reached through two aliases is written and
    // counted twice. The depth bound also ends the recursion on a node that contains itself. After
    // a false return the output is incomplete, so text() may be used only when the outermost emit
    // returned true.
    if (depth > kMaxKubeconfigDepth || ++nodes_ > maxNodes_) return false;
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out_ << YAML::Null;
        return true;
      case YAML::NodeType::Scalar:
        // A quoted scalar stays quoted, so that "123" or "true" stays a string.
        if (n.Tag() == "!") out_ << YAML::DoubleQuoted;
        out_ << n.Scalar();
        return true;
      case YAML::NodeType::Sequence:
        out_ << YAML::BeginSeq;
        for (const auto& e : n)
          if (!emit(e, depth + 1)) return false;
        out_ << YAML::EndSeq;
        return true;
      case YAML::NodeType::Map: {
        std::vector<std::pair<std::string, const YAML::detail::iterator_value*>> keys;
        // The entries are copied first because keys points into this vector; it must not grow or
        // go away before the map has been written.
        std::vector<YAML::detail::iterator_value> entries(n.begin(), n.end());
        keys.reserve(entries.size());
        for (const auto& e : entries) {
          std::string k;
          if (const std::string* s = scalarText(e.first)) {
            k = *s;
          } else {
            // A key that is a list or map has no text of its own, so its emitted form serves as
            // the sort key.
            YAML::Emitter ke;
            ke << e.first;
            k = ke.c_str();
          }
          keys.emplace_back(std::move(k), &e);
        }
        // Compares bytes, so capitals come before small letters. Keys with equal text keep the
        // order they had in the file.
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out_ << YAML::BeginMap;
        for (const auto& [k, e] : keys) {
          out_ << YAML::Key;
          if (!emit(e->first, depth + 1)) return false;
          out_ << YAML::Value;
          if (!emit(e->second, depth + 1)) return false;
        }
        out_ << YAML::EndMap;
        return true;
      }
    }
    return false;
  }
  std::string text() const { return std::string(out_.c_str(), out_.size()) + "\n"; }
  bool good() const { return out_.good(); }

 private:
  YAML::Emitter out_;
  size_t maxNodes_;
  size_t nodes_ = 0;
};

// Puts entry into cfg[key]: over the first map entry with its name, else at the end; a value
// that is no list becomes a list of the entry alone.
void upsert(YAML::Node cfg, const std::string& key, const YAML::Node& entry) {
  // A YAML::Node is a handle onto shared data, so changes made through these copies reach the
  // caller's document. A missing key reads as an undefined node and takes the fresh-list path
  // below.
  YAML::Node list = cfg[key];
  if (!list.IsSequence()) {
    YAML::Node fresh(YAML::NodeType::Sequence);
    fresh.push_back(entry);
    cfg[key] = fresh;
    return;
  }
  // The entry must carry a scalar "name", as the three built in updateKubeconfig do.
  const std::string name = entry["name"].Scalar();
  for (size_t i = 0; i < list.size(); ++i) {
    YAML::Node e = list[i];
    // List elements that are not maps, or whose name is no scalar, never match and stay where they
    // are.
    if (e.IsMap() && isText(e["name"], name)) {
      // The old entry is replaced whole, not merged: fields it had beyond those of the new one are
      // gone.
      list[i] = entry;
      return;
    }
  }
  list.push_back(entry);
}

// False for every stat failure, not just a missing file; the reason is left in errno, which
// setKubeconfigForPeer reads right after the call. Links are followed, so one that points nowhere
// counts as absent.
bool exists(const std::string& p, struct stat* st = nullptr) {
  struct stat s;
  return ::stat(p.c_str(), st ? st : &s) == 0;
}

// Names the path the user would recognise, even when the probe failed on one of its parents; the
// wrapped error names the place that failed.
base::Error kubeconfigAccessErr(const std::string& path, base::Error err) {
  return base::Errorf("cannot write kubeconfig at %q: %w", path, err);
}

// Tests by doing rather than by reading permission bits. For a directory it creates a temporary
// file and removes it again; for anything else it opens the path for writing.
base::Error isWritable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathErr("stat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    std::string tmpl = path + "/.larkspire-kubeconfig-XXXXXX";
    // Replaces the X characters in tmpl with the name it chose, so the unlink below removes the
    // file that was really created.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return pathErr("open", tmpl, errno);
    ::close(fd);
    if (::unlink(tmpl.c_str()) != 0) return pathErr("remove", tmpl, errno);
    return nullptr;
  }
  // Opened without O_TRUNC or O_CREAT, so the probe neither empties the file nor makes one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return pathErr("open", path, errno);
  ::close(fd);
  return nullptr;
}

// What the host argument names and whether plain HTTP is wanted.
base::Result<std::pair<std::string, bool>> getInputs(const std::string& arg, bool httpArg) {
  auto u = base::http::ParseURL(arg);
  if (!u) return base::Unexpected(base::Errorf("error parsing inputs: %w", u.error()));
  if (u->Scheme == "http" || u->Scheme == "https")
    return std::pair<std::string, bool>{u->Host, u->Scheme == "http"};
  return std::pair<std::string, bool>{arg, httpArg};
}

// The first extra record the host names: by address, or by first label or full name.
const larkcfg::DNSRecord* serviceDNSRecordFromDNSConfig(const larkcfg::DNSConfig& nm,
                                                        std::string_view host) {
  if (!nm.ExtraRecords) return nullptr;
  // An argument that parses as an address is compared with the records' values only and never
  // falls through to the names. Parsed addresses are compared, so two spellings of one address are
  // equal.
  if (auto ip = base::netip::ParseAddr(host)) {
    for (const auto& r : *nm.ExtraRecords)
      if (auto v = base::netip::ParseAddr(r.Value); v && *v == *ip) return &r;
    return nullptr;
  }
  auto fqdn = util::dnsname::ToFQDN(host);
  if (!fqdn) return nullptr;
  for (const auto& r : *nm.ExtraRecords) {
    // A record named "db.corp.example" answers to "db" as well as to its full name, in any letter
    // case. The first record in the list that fits wins, so two records with the same first label
    // depend on their order.
    std::string_view first = r.Name;
    if (size_t dot = first.find('.'); dot != std::string_view::npos) first = first.substr(0, dot);
    if (base::EqualFoldASCII(first, host)) return &r;
    if (auto rf = util::dnsname::ToFQDN(r.Name);
        rf && base::EqualFoldASCII(rf->value(), fqdn->value())) {
      return &r;
    }
  }
  return nullptr;
}

base::Error runConfigureKubeconfig(const base::Context& ctx, const std::vector<std::string>& args) {
  // No argument, several or an empty one all lead to the help, before the daemon is asked
  // anything.
  if (args.size() != 1 || args.front().empty()) return ErrHelp;
  auto in = getInputs(args.front(), kubeHTTP);
  if (!in) return in.error();
  const auto& [host, useHTTP] = *in;

  auto st = localClient().Status(ctx);
  if (!st) return st.error();
  if (st->BackendState != "Running") return base::NewError("Larkspire is not running");
  // The five seconds cover only the DNS query, not the status call before it. The context is
  // cancelled as soon as the call returns, on success and failure alike, to release its timer.
  auto [dctx, cancel] = base::WithTimeout(ctx, 5 * base::Second);
  auto nm = localClient().DNSConfig(dctx);
  cancel();
  if (!nm) return nm.error();
  auto name = nodeOrServiceDNSNameFromArg(*st, *nm, host);
  if (!name) return name.error();
  std::string dnsName = std::move(*name);
  // The name goes into the server URL and the entry names, so "proxy.example." has to become
  // "proxy.example".
  if (dnsName.ends_with('.')) dnsName.pop_back();

  const std::string path = kubeconfigPath();
  // Runs before setKubeconfigForPeer so that a path that cannot be written is reported before any
  // directory is created.
  if (auto err = checkKubeconfigWritable(path)) return err;
  const std::string scheme = useHTTP ? "http://" : "https://";
  if (auto err = setKubeconfigForPeer(scheme, dnsName, path)) return err;
  Stdout->WriteString(
      base::Sprintf("kubeconfig configured for %q at URL %q\n", dnsName, scheme + dnsName));
  return nullptr;
}

std::shared_ptr<Command> configureKubeconfigCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "kubeconfig";
  c->ShortUsage = "larkspire configure kubeconfig <hostname-or-fqdn>";
  c->ShortHelp = "[ALPHA] Connect to a Kubernetes cluster using a Larkspire Auth Proxy";
  c->LongHelp =
      "Run this command to configure kubectl to connect to a Kubernetes cluster over "
      "Larkspire.\n\nThe hostname argument should be set to the Larkspire hostname of the peer "
      "running as an auth proxy in the cluster.\n\nSee: https://larkspire.com/s/k8s-auth-proxy";
  c->Flags = newFlagSet("kubeconfig", StartStderr);
  c->Flags->BoolVar(&kubeHTTP, "http", false,
                    "use HTTP instead of HTTPS to connect to the auth proxy. Ignored if you "
                    "include a scheme in the hostname argument.");
  c->Exec = runConfigureKubeconfig;
  return c;
}

}  // namespace

// Works on text alone and touches no file: it returns the complete new document or an error. The
// document is written afresh, so its keys come out sorted and its layout is the emitter's.
base::Result<std::string> updateKubeconfig(std::string_view content, std::string_view scheme,
                                           std::string_view dnsName) {
  // Checked before parsing, so the parser's work is bounded too.
  if (content.size() > kMaxKubeconfigBytes) return base::Unexpected(errInvalidKubeconfig);
  YAML::Node cfg;
  try {
    if (!content.empty()) cfg = YAML::Load(std::string(content));
  } catch (const std::exception&) {
    return base::Unexpected(errInvalidKubeconfig);
  }
  try {
    // A default-constructed node is null, so empty content lands here, as does a file that holds
    // only comments. Both start a new Config.
    if (!cfg.IsDefined() || cfg.IsNull()) {
      cfg = YAML::Node(YAML::NodeType::Map);
      cfg["apiVersion"] = "v1";
      cfg["kind"] = "Config";
    } else if (!cfg.IsMap() || !isText(cfg["apiVersion"], "v1") || !isText(cfg["kind"], "Config")) {
      return base::Unexpected(errInvalidKubeconfig);
    }
    const std::string name(dnsName);
    YAML::Node cluster(YAML::NodeType::Map);
    cluster["name"] = name;
    cluster["cluster"]["server"] = std::string(scheme) + name;
    YAML::Node user(YAML::NodeType::Map);
    user["name"] = std::string(kAuthUser);
    user["user"]["token"] = "unused";
    YAML::Node context(YAML::NodeType::Map);
    context["name"] = name;
    context["context"]["user"] = std::string(kAuthUser);
    context["context"]["cluster"] = name;
    // Running again for the same peer replaces its entries instead of adding more. Another peer
    // adds a cluster and a context, while the shared user is overwritten with the same content.
    upsert(cfg, "clusters", cluster);
    upsert(cfg, "users", user);
    upsert(cfg, "contexts", context);
    cfg["current-context"] = name;

    // Every node of a file without aliases takes at least two bytes of it, so this budget only
    // stops aliases expanded far beyond the file's own size.
    sortedEmitter e(std::min(kMaxKubeconfigNodes, 10000 + 4 * content.size()));
    // For 1000 bytes of input the budget is 14000 nodes, or kMaxKubeconfigNodes where that is
    // lower. The emitter's state is checked as well, because it records a failure instead of
    // returning one.
    if (!e.emit(cfg, 0) || !e.good()) return base::Unexpected(errInvalidKubeconfig);
    return e.text();
  } catch (const std::exception&) {
    return base::Unexpected(errInvalidKubeconfig);
  }
}

std::string kubeconfigPath() {
  const char* env = std::getenv("KUBECONFIG");
  if (env && *env) {
    std::vector<std::string> list = splitList(env);
    for (const auto& p : list) {
      struct stat st;
      // The exists call has to come before S_ISDIR, since it is what fills st.
      if (p.empty() || !exists(p, &st) || S_ISDIR(st.st_mode)) continue;
      return p;
    }
    // None of the listed files exists, so the last one is chosen to be created: "/a:/b" gives
    // "/b".
    return list.back();
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.kube/config";
}

// Climbs from the file to the nearest thing that exists and probes that. For /home/u/.kube/config
// without a .kube directory, it ends up creating and removing a temporary file in /home/u.
base::Error checkKubeconfigWritable(const std::string& path) {
  // Made absolute so that climbing from a relative path passes through the working directory and
  // its parents.
  std::filesystem::path p = std::filesystem::absolute(path);
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (auto err = isWritable(p.string())) return kubeconfigAccessErr(path, err);
      return nullptr;
    }
    // Only a missing path justifies climbing; a denied search or a file in place of a directory is
    // reported at once.
    if (errno != ENOENT) return kubeconfigAccessErr(path, pathErr("stat", p.string(), errno));
    // The root directory has no relative part, and its parent is itself, so without this stop the
    // loop would not end.
    if (!p.has_relative_path()) return nullptr;
    p = p.parent_path();
  }
}

base::Error setKubeconfigForPeer(std::string_view scheme, std::string_view dnsName,
                                 const std::string& path) {
  // A symlink is followed: the file it points at is the one rewritten, in its own directory.
  std::string target = path;
  // Fails when the file does not exist yet, and target then stays as given. The returned string is
  // allocated with malloc and has to be freed here.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  const std::string dir = std::filesystem::path(target).parent_path().string();
  struct stat dst;
  // An empty dir means a bare file name in the working directory, where there is nothing to
  // create.
  if (!dir.empty() && ::stat(dir.c_str(), &dst) != 0) {
    if (errno != ENOENT) return pathErr("stat", dir, errno);
    if (auto err = base::MkdirAll(dir, 0755)) return kubeconfigAccessErr(path, err);
  }
  std::string content;
  // For a new file, readable by its owner only; an existing file keeps its own permission bits,
  // taken below without the file-type bits.
  mode_t mode = 0600;
  if (auto b = base::ReadWholeFile(target)) {
    content = std::move(*b);
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else if (!exists(target) && errno == ENOENT) {
    // A new file.
  } else {
    // Only a missing file may count as empty. Going on after any other failed read would replace
    // the user's clusters and contexts with the new ones alone.
    return base::Errorf("reading kubeconfig: %w", b.error());
  }
  // The whole text is built before anything is written, so a kubeconfig that is refused stays as
  // it was.
  auto out = updateKubeconfig(content, scheme, dnsName);
  if (!out) return out.error();
  return atomicfile::WriteFile(target, *out, mode);
}

base::Result<std::string> nodeOrServiceDNSNameFromArg(const vav::ipnstate::Status& st,
                                                      const larkcfg::DNSConfig& nm,
                                                      std::string_view arg) {
  // Peers are tried first, so a peer's name wins over an extra DNS record of the same name.
  if (auto [name, ok] = nodeDNSNameFromArg(st, arg); ok) return name;
  const larkcfg::DNSRecord* rec = serviceDNSRecordFromDNSConfig(nm, arg);
  if (!rec) return base::Unexpected(base::Errorf("no peer found for %q", arg));
  auto ip = base::netip::ParseAddr(rec->Value);
  if (!ip)
    return base::Unexpected(
        base::Errorf("error parsing ExtraRecord IP address %q: %w", rec->Value, ip.error()));
  const base::netip::Prefix want = base::netip::PrefixFrom(*ip, ip->BitLen());
  if (st.Peer) {
    for (const auto& [key, ps] : *st.Peer) {
      if (!ps || !ps->AllowedIPs) continue;
      for (const auto& p : *ps->AllowedIPs)
        if (p == want) return rec->Name;
    }
  }
  return base::Unexpected(
      base::Errorf("%q is in RurerUZO, but is not currently reachable on any known peer", arg));
}

// Sets no Exec of its own, since the work lies in the subcommand.
std::shared_ptr<Command> configureCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "configure";
  c->ShortUsage = "larkspire configure <subcommand>";
  c->ShortHelp = "Configure the host to enable more Larkspire features";
  c->LongHelp =
      "The 'configure' set of commands are intended to provide a way to enable different\n"
      "services on the host to use Larkspire in more ways.";
  c->Flags = newFlagSet("configure", StartStderr);
  // kubeconfig, then slots this build leaves empty.
  for (auto sub : {configureKubeconfigCmd()})
    if (sub) c->Subcommands.push_back(std::move(sub));
  return c;
}

}  // namespace cmd::larkspire::cli
