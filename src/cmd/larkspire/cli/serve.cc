// serve and funnel: command records, flags, argument grammar, and the run that adds or removes
// one entry of the daemon's serve configuration.
#include "cmd/larkspire/cli/serve.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "client/local/connect_error.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/debug.h"
#include "cmd/larkspire/cli/risks.h"
#include "cmd/larkspire/cli/serveedit.h"
#include "cmd/larkspire/cli/sigwatch.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {

namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Empty pieces are kept: "a," gives "a" and "", and an empty text gives one empty piece. The views
// point into s, so its text must outlive them.
std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t c = s.find(',');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s = s.substr(c + 1);
  }
}

constexpr std::string_view kServeDocsURL = "https://larkspire.com/kb/1242/larkspire-serve";

struct commandInfo {
  std::string Name;
  std::string ShortHelp;
  std::string LongHelp;
};

// Returns a reference to a static record, so callers may keep it. Any mode other than funnel gets
// the serve texts, which is why newServeV2Command checks the mode before it asks.
const commandInfo& infoFor(serveMode m) {
  static const commandInfo serve{
      "serve", "Serve content and local servers on your larknet",
      "Larkspire Serve enables you to share a local server securely within your larknet.\n\n"
      "To share a local server on the internet, use `larkspire funnel`\n\n"};
  static const commandInfo funnel{
      "funnel", "Serve content and local servers on the internet",
      "Rurazo enables you to share a local server on the internet using Larkspire.\n\n"
      "To share only within your larknet, use `larkspire serve`\n\n"};
  return m == serveMode::funnel ? funnel : serve;
}

std::string targetHelp(std::string_view name) {
  std::string t =
      "<target> can be a file, directory, text, or most commonly the location to a service "
      "running on the\n"
      "local machine. The location to the location service can be expressed as a port number "
      "(e.g., 3000),\n"
      "a partial URL (e.g., localhost:3000), or a full URL including a path (e.g., "
      "http://localhost:3000/foo).\n"
      "On Unix-like systems, you can also specify a Unix domain socket (e.g., "
      "unix:/tmp/myservice.sock).\n"
      "\n"
      "EXAMPLES\n"
      "  - Expose an HTTP server running at 127.0.0.1:3000 in the foreground:\n"
      "    $ larkspire {name} 3000\n"
      "\n"
      "  - Expose an HTTP server running at 127.0.0.1:3000 in the background:\n"
      "    $ larkspire {name} --bg 3000\n"
      "\n"
      "  - Expose an HTTPS server with invalid or self-signed certificates at "
      "https://localhost:8443\n"
      "    $ larkspire {name} https+insecure://localhost:8443\n"
      "\n"
      "  - Expose a service listening on a Unix socket (Linux/macOS/BSD only):\n"
      "    $ larkspire {name} unix:/var/run/myservice.sock\n"
      "\n"
      "For more examples and use cases visit our docs site https://larkspire.com/kb/1247/"
      "funnel-serve-use-cases";
  // Searches again from the start after each replacement; this ends because neither command name
  // contains the placeholder.
  for (size_t at; (at = t.find("{name}")) != std::string::npos;) t.replace(at, 6, name);
  return t;
}

// A flag value that accepts decimal, or hexadecimal after 0x or 0X. The whole text must be
// consumed, so "80a", "-1", " 80" and a bare "0x" all fail, as does a number beyond 64 bits. The
// target is written only on success. The port range is not checked here but in
// srvTypeAndPortFromFlags.
class uintValue final : public Value {
 public:
  explicit uintValue(uint64_t* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    uint64_t v = 0;
    int base = 10;
    std::string_view d = s;
    if (d.starts_with("0x") || d.starts_with("0X")) {
      base = 16;
      d.remove_prefix(2);
    }
    auto r = std::from_chars(d.data(), d.data() + d.size(), v, base);
    if (d.empty() || r.ec != std::errc() || r.ptr != d.data() + d.size()) {
      return base::NewError("parse error");
    }
    *p_ = v;
    return nullptr;
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string KindWord() const override { return "uint"; }

 private:
  uint64_t* p_;
};

// Records that the flag was given as well as its value. runServe needs the difference: with
// --service an unset flag becomes true, while an explicit --bg=false is an error. String reports
// "default" until the flag has been set.
class bgValue final : public Value {
 public:
  explicit bgValue(bgBoolFlag* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    static const std::vector<std::string_view> yes = {"1", "t", "T", "true", "TRUE", "True"};
    static const std::vector<std::string_view> no = {"0", "f", "F", "false", "FALSE", "False"};
    bool v;
    if (std::find(yes.begin(), yes.end(), s) != yes.end()) {
      v = true;
    } else if (std::find(no.begin(), no.end(), s) != no.end()) {
      v = false;
    } else {
      return base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", s);
    }
    p_->Value = v;
    p_->IsSet = true;
    return nullptr;
  }
  std::string String() const override {
    if (!p_->IsSet) return "default";
    return p_->Value ? "true" : "false";
  }
  bool IsBoolFlag() const override { return true; }

 private:
  bgBoolFlag* p_;
};

// Stores a name only after it validates, so a bad one leaves the earlier value in place. An empty
// value closes the flag: it and every later value are accepted without effect.
class serviceNameValue final : public Value {
 public:
  explicit serviceNameValue(larkcfg::ServiceName* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    if (s.empty() || closed_) {
      closed_ = true;
      return nullptr;
    }
    larkcfg::ServiceName n{std::string(s)};
    if (n.Validate()) return base::Errorf("invalid service name: %q", s);
    *p_ = n;
    return nullptr;
  }
  std::string String() const override { return p_->String(); }
  std::string KindWord() const override { return "string"; }

 private:
  larkcfg::ServiceName* p_;
  bool closed_ = false;
};

// One or more labels of letters, digits and hyphens each ending in a dot, one more label, a
// slash, then letters, digits, hyphens or slashes.
bool validAppCap(std::string_view s) {
  enum { kLabel, kAfterDot, kName } state = kAfterDot;
  // labelHasRune is true while the current label has a character, which rejects empty labels such
  // as the one in "a..b/x". sawDot demands at least two labels: "example.com/cap" passes and
  // "example/cap" does not. Once the first slash leads to kName, dots are no longer allowed.
  bool labelHasRune = false, sawDot = false, nameHasRune = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t r;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    // Zero or a negative result means the bytes at p are not valid UTF-8, and the whole text is
    // refused.
    if (n <= 0) return false;
    p += n;
    left -= n;
    auto cat = utf8proc_category(r);
    // Both tests rely on utf8proc numbering its letter categories (Lu to Lo) and its number
    // categories (Nd to No) consecutively, so letters and digits of any script count.
    bool word = r == '-' || (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
    if (state == kName) {
      if (!word && r != '/') return false;
      nameHasRune = true;
      continue;
    }
    if (word) {
      labelHasRune = true;
      state = kLabel;
    } else if (r == '.' && labelHasRune) {
      sawDot = true;
      labelHasRune = false;
      state = kAfterDot;
    } else if (r == '/' && labelHasRune && sawDot) {
      state = kName;
    } else {
      return false;
    }
  }
  // Text that ends before the slash, or directly after it as in "example.com/", is not a
  // capability.
  return state == kName && nameHasRune;
}

// Repeating the flag adds to the list instead of replacing it. Spaces around an element are
// trimmed, but an empty element is an error, so "a.b/x, c.d/y" gives two entries and "a.b/x,"
// fails on its last piece. Only a wholly empty value is accepted, and it adds nothing.
class appCapsValue final : public Value {
 public:
  explicit appCapsValue(std::vector<std::string>* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    if (s.empty()) return nullptr;
    for (std::string_view el : splitComma(s)) {
      std::string_view t = trimSpace(el);
      if (!validAppCap(t)) {
        return base::Errorf(
            "%q does not match the form {domain}/{name}, where domain must be a fully qualified "
            "domain name",
            t);
      }
      p_->push_back(std::string(t));
    }
    return nullptr;
  }
  std::string String() const override { return join(*p_, ","); }
  std::string KindWord() const override { return "value"; }

 private:
  std::vector<std::string>* p_;
};

// Whether s equals its lexical clean, or that clean and one trailing slash.
bool isCleanMount(const std::string& s) {
  std::string c = base::http::CleanPath(s);
  return s == c || s == c + "/";
}

// The handlers of (key) in web, or null.
vav::WebServerConfig* findWeb(vav::WebMap& web, const std::string& key) {
  auto it = web.find(key);
  return it == web.end() ? nullptr : it->second.get();
}

std::string capitalise(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

// The absolute paths serve accepts: Windows drive or UNC forms, and on this platform "/".
bool isAbsPath(std::string_view t) {
  // The length test comes first so that indexes 1 and 2 exist: "C:" alone does not count as a
  // path, "C:/site" does.
  if (t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':' &&
      (t[2] == '/' || t[2] == '\\')) {
    return true;
  }
  if (t.starts_with("//") || t.starts_with("\\\\")) return true;
  return t.starts_with("/");
}

// Forwards each call to the process-wide client from localClient(), looked up anew per call.
// serveEnv talks only to the localServeClient interface, so another implementation can be put in
// its place through lc.
class sharedClientAdapter final : public localServeClient {
 public:
  // Wraps the client's own bus watcher in the serveBusWatcher interface and owns it, so destroying
  // this object also destroys the wrapped one.
  class watcher final : public serveBusWatcher {
   public:
    explicit watcher(std::unique_ptr<client::local::VAVBusWatcher> w) : w_(std::move(w)) {}
    base::Result<vav::Notify> Next() override { return w_->Next(); }
    base::Error Close() override { return w_->Close(); }

   private:
    std::unique_ptr<client::local::VAVBusWatcher> w_;
  };
  base::Result<vav::Prefs> EditPrefs(const base::Context& ctx,
                                     const vav::MaskedPrefs& mp) override {
    return localClient().EditPrefs(ctx, mp);
  }
  base::Result<vav::Prefs> GetPrefs(const base::Context& ctx) override {
    return localClient().GetPrefs(ctx);
  }
  base::Result<vav::ServeConfig> GetServeConfig(const base::Context& ctx) override {
    return localClient().GetServeConfig(ctx);
  }
  base::Error IncrementCounter(const base::Context& ctx, std::string_view name,
                               int64_t delta) override {
    return localClient().IncrementCounter(ctx, name, delta);
  }
  base::Result<client::local::QueryFeatureResponse> QueryFeature(
      const base::Context& ctx, std::string_view feature) override {
    return localClient().QueryFeature(ctx, feature);
  }
  base::Error SetServeConfig(const base::Context& ctx, const vav::ServeConfig* sc) override {
    return localClient().SetServeConfig(ctx, sc);
  }
  base::Result<vav::ipnstate::Status> StatusWithoutPeers(const base::Context& ctx) override {
    return localClient().StatusWithoutPeers(ctx);
  }
  base::Result<std::unique_ptr<serveBusWatcher>> WatchVAVBus(const base::Context& ctx,
                                                             vav::NotifyWatchOpt mask) override {
    auto w = localClient().WatchVAVBus(ctx, mask);
    if (!w) return base::Unexpected(w.error());
    return std::unique_ptr<serveBusWatcher>(new watcher(std::move(*w)));
  }
};

}  // namespace

// One adapter serves both serve and funnel; it holds no state of its own, so sharing it mixes
// nothing between them.
std::shared_ptr<localServeClient> sharedServeClient() {
  static auto c = std::make_shared<sharedClientAdapter>();
  return c;
}

// The text doubles as the flag name: messageForPort builds its "--tcp=5432 off" hints from it.
// There is no case for tun, which has no port flag and gets the fallback text.
std::string serveTypeString(serveType t) {
  switch (t) {
    case serveType::https:
      return "https";
    case serveType::http:
      return "http";
    case serveType::tcp:
      return "tcp";
    case serveType::tlsTerminatedTCP:
      return "tls-terminated-tcp";
    default:
      return "unknownServeType";
  }
}

base::io::Writer* serveEnv::stdout_() const { return testStdout ? testStdout : Stdout; }
base::io::Writer* serveEnv::stderr_() const { return testStderr ? testStderr : Stderr; }

// With a test output set, a parse error is returned to the caller and its text goes to that
// writer; otherwise the flag set follows the rules shared by the other commands.
std::unique_ptr<FlagSet> serveEnv::newFlags(std::string name) const {
  if (testFlagOut) {
    return std::make_unique<FlagSet>(std::move(name), ErrorHandling::kContinue, testFlagOut);
  }
  return newFlagSet(std::move(name), Stderr);
}

base::Error usageHint(serveMode mode) {
  return base::Errorf("try `larkspire %s --help` for usage info", infoFor(mode).Name);
}

// Under Git Bash on Windows, MSYS rewrites an argument like "/foo" into a path below its install
// directory. With EXEPATH "C:\Git" the prefix becomes "C:/Git", and "C:/Git/foo" is cut back to
// "/foo". Without MSYSTEM, or with an empty prefix, the path is returned as it came.
std::string cleanMinGWPathConversionIfNeeded(std::string_view path) {
  if (!std::getenv("MSYSTEM")) return std::string(path);
  const char* exe = std::getenv("EXEPATH");
  std::string prefix = exe ? exe : "";
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return std::string(path);
}

// Turns the --set-path text into a mount: empty becomes "/", and "foo" becomes "/foo". A path that
// is not already clean, such as "/a/../b", is refused rather than rewritten, so the stored mount
// is the one the user typed. One trailing slash is allowed, so "/foo/" stays as it is.
base::Result<std::string> cleanURLPath(std::string_view path) {
  if (path.empty()) return std::string("/");
  std::string p = cleanMinGWPathConversionIfNeeded(path);
  if (!p.starts_with("/")) p = "/" + p;
  if (isCleanMount(p)) return p;
  return base::Unexpected(base::Errorf("invalid mount point %q", p));
}

// The same rules as cleanURLPath, except that an empty text is an error instead of "/". The old
// positional syntax needs this, because there the mount was an argument of its own.
base::Result<std::string> cleanMountPoint(std::string_view mount) {
  if (mount.empty()) return base::Unexpected(base::NewError("mount point cannot be empty"));
  return cleanURLPath(mount);
}

// Zero parses as a number but is refused separately, so the user learns that the value, not the
// syntax, is the problem.
base::Result<uint16_t> parseServePort(std::string_view text) {
  uint16_t p = 0;
  if (!parseUint16(text, p)) {
    return base::Unexpected(base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", text));
  }
  if (p == 0) return base::Unexpected(base::NewError("port number must be non-zero"));
  return p;
}

// Recognises the former positional syntax and returns the equivalent current command, with true
// when the arguments matched. For funnel only "<port> on" or "<port> off" match, and no
// replacement is offered. For serve, "https:8443 / 3000" gives "larkspire serve --bg --https 8443
// 3000", and "tcp:5432 5432" gives "larkspire serve --bg --tcp 5432 5432".
std::pair<std::string, bool> isLegacyInvocation(serveMode mode,
                                                const std::vector<std::string>& args) {
  if (mode == serveMode::funnel) {
    uint16_t p;
    if (args.size() == 2 && parseUint16(args[0], p) && (args[1] == "on" || args[1] == "off")) {
      return {"", true};
    }
    return {"", false};
  }
  std::vector<std::string> a = args;
  // A lone "off" belongs to the current syntax, so it needs at least one argument before it to
  // count here.
  bool turnOff = a.size() >= 2 && a.back() == "off";
  if (turnOff) a.pop_back();
  if (a.empty()) return {"", false};
  std::string srcType, port;
  // Splits at the first colon. A current target such as "localhost:3000" yields the type
  // "localhost", which is none of the known ones, and so is not taken for the old form.
  if (size_t c = a[0].find(':'); c != std::string::npos) {
    srcType = a[0].substr(0, c);
    port = a[0].substr(c + 1);
  } else if (a[0] == "https") {
    srcType = "https", port = "443";
  } else if (a[0] == "http") {
    srcType = "http", port = "80";
  } else {
    return {"", false};
  }
  size_t want;
  bool web = srcType == "https" || srcType == "http";
  if (web) {
    // Counts the source, the mount and the target for web types; the TCP types have no mount and
    // so take one argument less.
    want = 3;
  } else if (srcType == "tcp" || srcType == "tls-terminated-tcp") {
    want = 2;
  } else {
    return {"", false};
  }
  if (!(a.size() == want || (turnOff && a.size() == want - 1))) return {"", false};
  std::string mount;
  if (web) {
    if (a.size() < 2) return {"", false};
    mount = a[1];
    if (!cleanMountPoint(mount)) return {"", false};
  }
  std::vector<std::string> words = {"larkspire", "serve", "--bg"};
  if (srcType == "https") {
    // Port 443 is the default of the new command and needs no flag. HTTP has no such default, so
    // its port is spelled out below even when it is 80.
    if (port != "443") words.push_back(base::Sprintf("--https %s", port));
  } else if (srcType == "http") {
    words.push_back(base::Sprintf("--http %s", port));
  } else {
    words.push_back(base::Sprintf("--%s %s", srcType, port));
  }
  if (web && mount != "/") words.push_back("--set-path " + mount);
  if (a.size() == want) {
    std::string t = a.back();
    // Targets like "text:hello world" would fall apart into two arguments when pasted into a
    // shell, so those with a space are quoted.
    if (t.find(' ') != std::string::npos) t = base::Quote(t);
    words.push_back(t);
  }
  if (turnOff) words.push_back("off");
  return {join(words, " "), true};
}

// Checks only the shape of the arguments: nothing, a target, "off", or a target followed by "off".
// The old syntax is tested first, because its three-argument form would otherwise end in the plain
// count error without the suggested replacement.
base::Error serveEnv::validateArgs(const std::vector<std::string>& args) const {
  if (auto [suggest, legacy] = isLegacyInvocation(subcmd, args); legacy) {
    std::string msg = "Error: the CLI for serve and funnel has changed.";
    if (!suggest.empty()) {
      msg += " You can run the following command instead:\n";
      msg += base::Sprintf("\t- %s\n", suggest);
    }
    msg += base::Sprintf("\nPlease see %s for more information.\n", kServeDocsURL);
    stderr_()->WriteString(msg);
    return usageHint(subcmd);
  }
  if (args.empty()) {
    // A tun service takes all traffic and needs no target; for the other types an empty command
    // line asks for the help text.
    if (tun) return nullptr;
    return ErrHelp;
  }
  if (tun && args.size() > 1) {
    stderr_()->WriteString("Error: invalid argument format\n");
    return usageHint(subcmd);
  }
  if (args.size() > 2) {
    stderr_()->WriteString(base::Sprintf("Error: invalid number of arguments (%d)\n", args.size()));
    return usageHint(subcmd);
  }
  if (args.size() == 2 && args.back() != "off") {
    stderr_()->WriteString("Error: invalid argument format\n");
    return usageHint(subcmd);
  }
  return nullptr;
}

// Picks the one type that was asked for. A flag at 0 counts as not given, and with none given the
// answer is HTTPS on 443. Two choices, such as --https=8443 with --tcp=5432, or --tun with any
// port flag, make chosen 2 and fail. For tun the port is 0 and has no meaning.
base::Result<std::pair<serveType, uint16_t>> srvTypeAndPortFromFlags(const serveEnv& e) {
  struct {
    uint64_t v;
    serveType t;
  } flags[] = {{e.https, serveType::https},
               {e.http, serveType::http},
               {e.tcp, serveType::tcp},
               {e.tlsTerminatedTCP, serveType::tlsTerminatedTCP}};
  int chosen = e.tun ? 1 : 0;
  std::pair<serveType, uint16_t> out{serveType::https, 443};
  for (const auto& f : flags) {
    if (f.v == 0) continue;
    // Must come before the narrowing below, where 70000 would turn into port 4464 without notice.
    if (f.v > 65535) {
      return base::Unexpected(
          base::Errorf("port number %d is too high for %s flag", f.v, serveTypeString(f.t)));
    }
    chosen++;
    out = {f.t, uint16_t(f.v)};
  }
  if (chosen > 1) {
    return base::Unexpected(base::NewError("cannot serve multiple types for a single mount point"));
  }
  if (e.tun) return std::pair{serveType::tun, uint16_t(0)};
  return out;
}

// ---- applying and removing entries ----

base::Error serveEnv::addServiceToPrefs(const base::Context& ctx, const larkcfg::ServiceName& svc) {
  // The edit replaces the whole list, so the current one is read first and extended; sending just
  // the new name would drop the services already advertised.
  auto p = lc->GetPrefs(ctx);
  if (!p) return base::Errorf("error getting prefs: %w", p.error());
  std::vector<std::string> list = p->AdvertiseServices.value_or(std::vector<std::string>{});
  // A name already in the list needs no edit, which makes repeated calls harmless and keeps
  // duplicates out.
  if (std::find(list.begin(), list.end(), svc.String()) != list.end()) return nullptr;
  list.push_back(svc.String());
  vav::MaskedPrefs mp;
  mp.AdvertiseServices = std::move(list);
  mp.AdvertiseServicesSet = true;
  auto r = lc->EditPrefs(ctx, mp);
  return r ? base::Error() : r.error();
}

// The counterpart of addServiceToPrefs: it reads the list, erases the name wherever it occurs and
// writes the rest back. An unchanged length means the name was not there, and then no edit is
// sent.
base::Error serveEnv::removeServiceFromPrefs(const base::Context& ctx,
                                             const larkcfg::ServiceName& svc) {
  auto p = lc->GetPrefs(ctx);
  if (!p) return base::Errorf("error getting prefs: %w", p.error());
  std::vector<std::string> list = p->AdvertiseServices.value_or(std::vector<std::string>{});
  size_t before = list.size();
  std::erase(list, svc.String());
  if (list.size() == before) return nullptr;
  vav::MaskedPrefs mp;
  mp.AdvertiseServices = std::move(list);
  mp.AdvertiseServicesSet = true;
  auto r = lc->EditPrefs(ctx, mp);
  return r ? base::Error() : r.error();
}

// Changes sc in memory only; runServe sends it to the daemon afterwards. host is either the node's
// DNS name or a service name, and the helpers tell the two apart with AsServiceName. Each type
// first refuses a port that already serves the other kind, so web and TCP never share one.
base::Error serveEnv::setServe(vav::ServeConfig& sc, const std::string& host, serveType t,
                               uint16_t port, const std::string& mount, const std::string& target,
                               bool allowFunnel, const std::string& suffix,
                               const std::vector<std::string>& caps, int proxyProtocol) {
  switch (t) {
    case serveType::https:
    case serveType::http:
      if (base::Error err =
              applyWebServe(sc, host, port, t == serveType::https, mount, target, suffix, caps)) {
        return base::Errorf("failed apply web serve: %w", err);
      }
      break;
    case serveType::tcp:
    case serveType::tlsTerminatedTCP:
      // Tests the flag itself rather than mount, because mount is "/" when no path was given and
      // could not show the difference.
      if (!setPath.empty()) return base::NewError("cannot mount a path for TCP serve");
      if (base::Error err = applyTCPServe(sc, host, t, port, target, proxyProtocol, suffix)) {
        return base::Errorf("failed to apply TCP serve: %w", err);
      }
      break;
    case serveType::tun: {
      // Indexing creates an empty entry for an unknown service, so the null check below has to
      // fill it before use. An existing config keeps its other settings.
      auto& cfg = sc.Services[larkcfg::ServiceName(host)];
      if (!cfg) cfg = std::make_shared<vav::ServiceConfig>();
      cfg->Tun = true;
      break;
    }
  }
  // Funnel entries belong to the node's own host name; services have none. For plain serve this
  // call passes false, which withdraws an earlier funnel on the same port.
  if (larkcfg::AsServiceName(host).IsZero()) applyFunnel(sc, host, port, allowFunnel);
  return nullptr;
}

// Builds one handler from the target, tried in this order: "text:" content, an absolute path that
// must exist, and otherwise something to proxy to. App capabilities go only onto proxy handlers.
// sc is touched only once the target and the port have passed, so a failure leaves it as it was.
base::Error serveEnv::applyWebServe(vav::ServeConfig& sc, const std::string& host, uint16_t port,
                                    bool useTLS, const std::string& mount,
                                    const std::string& target, const std::string& suffix,
                                    const std::vector<std::string>& caps) {
  auto h = std::make_shared<vav::HTTPHandler>();
  std::string m = mount;
  if (target.starts_with("text:")) {
    h->Text = target.substr(5);
    if (h->Text.empty()) return base::NewError("unable to serve; text cannot be an empty string");
  } else if (isAbsPath(target)) {
    std::string p = base::http::CleanPath(target);
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st)) return base::NewError("invalid path");
    // A directory is mounted with a trailing slash so that the paths below it belong to the
    // handler: "/docs" becomes "/docs/". A single file keeps the mount as given.
    if (std::filesystem::is_directory(st) && !m.ends_with("/")) m += "/";
    h->Path = p;
  } else {
    auto t = ExpandProxyTargetValue(target, {"http", "https", "https+insecure", "unix"}, "http");
    if (!t) return t.error();
    h->Proxy = *t;
    h->AcceptAppCaps = caps;
  }
  // One port cannot be both a raw TCP forward and a web server, so the user has to remove the
  // forward first. The service name limits the check to that service, or to the node when it is
  // zero.
  if (IsTCPForwardingOnPort(&sc, port, larkcfg::AsServiceName(host))) {
    return base::NewError("cannot serve web; already serving TCP");
  }
  SetWebHandler(sc, std::move(h), host, port, m, useTLS, suffix);
  return nullptr;
}

// The target is expanded to a full URL, parsed, and reduced to its host and port, which is what
// the forward stores. A port is required, because unlike a web target there is no scheme default
// to fall back on.
base::Error serveEnv::applyTCPServe(vav::ServeConfig& sc, const std::string& host, serveType t,
                                    uint16_t port, const std::string& target, int proxyProtocol,
                                    const std::string& suffix) {
  bool terminateTLS = t == serveType::tlsTerminatedTCP;
  auto exp = ExpandProxyTargetValue(target, {"tcp", "unix"}, "tcp");
  if (!exp) return base::Errorf("unable to expand target: %v", exp.error());
  auto u = base::http::ParseURL(*exp);
  if (!u) return base::Errorf("invalid TCP target %q: %v", target, u.error());
  if (u->Port().empty()) return base::Errorf("TCP target %q must include a port", target);
  larkcfg::ServiceName svc = larkcfg::AsServiceName(host);
  // The mirror of the check in applyWebServe: a port with web handlers is not silently replaced by
  // a forward.
  if (IsServingWeb(&sc, port, svc)) {
    return base::Errorf("cannot serve TCP; already serving web on %d for %s", port, host);
  }
  if (!svc.IsZero()) {
    SetTCPForwardingForService(sc, port, u->Host, terminateTLS, svc, proxyProtocol, suffix);
  } else {
    SetTCPForwarding(sc, port, u->Host, terminateTLS, proxyProtocol, host);
  }
  return nullptr;
}

// The notice appears only if the host and port had a funnel entry and this run takes it away, as
// when serve reuses a port that funnel opened. A port that was never exposed is handled without a
// word.
void serveEnv::applyFunnel(vav::ServeConfig& sc, const std::string& host, uint16_t port,
                           bool allow) {
  std::string key = hostPort(host, port);
  if (sc.AllowFunnel.contains(key) && !allow) {
    stderr_()->WriteString(
        base::Sprintf("Removing Rurazo for %s:%s\n", host, std::to_string(port)));
  }
  SetFunnel(sc, host, port, allow);
}

// Undoes setServe for one type and port and, like it, changes only sc. An entry that is not there
// is an error, so the user learns that nothing matched, and runServe then writes nothing back.
base::Error serveEnv::unsetServe(vav::ServeConfig& sc, const std::string& host, serveType t,
                                 uint16_t port, const std::string& mount,
                                 const std::string& suffix) {
  switch (t) {
    case serveType::https:
    case serveType::http:
      if (base::Error err = removeWebServe(sc, host, port, mount, suffix)) {
        return base::Errorf("failed to remove web serve: %w", err);
      }
      return nullptr;
    case serveType::tcp:
    case serveType::tlsTerminatedTCP:
      if (base::Error err = removeTCPServe(sc, host, port)) {
        return base::Errorf("failed to remove TCP serve: %w", err);
      }
      return nullptr;
    case serveType::tun: {
      base::Error err;
      auto it = sc.Services.find(larkcfg::ServiceName(host));
      if (it == sc.Services.end() || !it->second) {
        err = base::NewError("service does not exist");
      } else if (!it->second->Tun) {
        err = base::NewError("service is not being served in TUN mode");
      } else {
        // Erases the service's whole config, not only the Tun mark; the checks above make sure it
        // exists and is in TUN mode.
        sc.Services.erase(it);
      }
      if (err) return base::Errorf("failed to remove TUN serve: %w", err);
      return nullptr;
    }
  }
  return nullptr;
}

// Collects the mounts to delete before deleting any, so that the number can be confirmed first. A
// node's handlers live in sc.Web under its own host name; a service's live in its own config under
// the web host derived from its name and suffix.
base::Error serveEnv::removeWebServe(vav::ServeConfig& sc, const std::string& host, uint16_t port,
                                     const std::string& mount, const std::string& suffix) {
  larkcfg::ServiceName svc = larkcfg::AsServiceName(host);
  std::string webHost = host;
  vav::WebMap* web = &sc.Web;
  if (!svc.IsZero()) {
    auto it = sc.Services.find(svc);
    if (it == sc.Services.end() || !it->second) return base::NewError("service does not exist");
    webHost = serviceWebHost(svc, suffix);
    web = &it->second->Web;
  }
  if (IsTCPForwardingOnPort(&sc, port, svc)) {
    return base::NewError("cannot remove web handler; currently serving TCP");
  }
  std::string key = hostPort(webHost, port);
  vav::WebServerConfig* wsc = findWeb(*web, key);
  std::vector<std::string> mounts;
  // With --set-path only that exact mount is removed; without it, every mount on the port goes. An
  // empty list covers a missing port, a port without handlers and an unknown mount alike, and is
  // reported as one error.
  if (!setPath.empty()) {
    if (wsc && wsc->Handlers && wsc->Handlers->contains(mount)) mounts.push_back(mount);
  } else if (wsc && wsc->Handlers) {
    for (const auto& [m, h] : *wsc->Handlers) mounts.push_back(m);
  }
  if (mounts.empty()) return base::NewError("handler does not exist");
  // Asks only when several handlers would go and --yes was not given. The default answer is yes,
  // so without a console YesNo agrees and scripts do not hang. A refusal is not an error: sc stays
  // unchanged and the caller goes on as after a success.
  if (mounts.size() > 1 && !yes) {
    std::string q = base::Sprintf("Are you sure you want to delete %d handlers under port %s?",
                                  mounts.size(), std::to_string(port));
    bool ok = testPrompt ? testPrompt(q, true) : YesNo(q, true);
    if (!ok) return nullptr;
  }
  if (!svc.IsZero()) {
    RemoveServiceWebHandler(sc, svc, webHost, port, mounts);
  } else {
    RemoveWebHandler(sc, host, port, mounts, true);
  }
  return nullptr;
}

// Looks for the port in the service's own table, or in the node's when host is no service name.
base::Error serveEnv::removeTCPServe(vav::ServeConfig& sc, const std::string& host, uint16_t port) {
  larkcfg::ServiceName svc = larkcfg::AsServiceName(host);
  const vav::TCPMap* tcp = &sc.TCP;
  if (!svc.IsZero()) {
    auto it = sc.Services.find(svc);
    if (it == sc.Services.end() || !it->second) {
      return base::NewError("serve config does not exist");
    }
    tcp = &it->second->TCP;
  }
  if (!tcp->contains(port)) return base::NewError("serve config does not exist");
  // Web servers have entries in the TCP table too, so finding the port there is not enough;
  // without this check a web port could be removed as if it were a forward.
  if (IsServingWeb(&sc, port, svc)) {
    return base::Errorf("unable to remove; serving web, not TCP forwarding on serve port %d", port);
  }
  RemoveTCPForwarding(sc, svc, port);
  return nullptr;
}

// Builds the text shown after a successful start, from the config just edited and the daemon's
// status. It has three parts: where the entry can be reached, what each mount or port leads to,
// and how to stop it. Nothing is changed here. A TUN service has neither mounts nor ports to list
// and returns early with its own text.
std::string serveEnv::messageForPort(const vav::ServeConfig& sc, const vav::ipnstate::Status& st,
                                     const std::string& host, serveType t, uint16_t port) const {
  larkcfg::ServiceName svc = larkcfg::AsServiceName(host);
  std::string suffix = st.CurrentLarknet ? st.CurrentLarknet->RurerUZOSuffix : "";
  std::string webHost = svc.IsZero() ? host : serviceWebHost(svc, suffix);
  std::string key = hostPort(webHost, port);
  const vav::ServiceConfig* scfg = nullptr;
  if (!svc.IsZero()) {
    auto it = sc.Services.find(svc);
    if (it != sc.Services.end()) scfg = it->second.get();
  }
  const vav::TCPMap& tcp = scfg ? scfg->TCP : sc.TCP;
  const vav::WebMap& web = scfg ? scfg->Web : sc.Web;
  const vav::TCPPortHandler* ph = nullptr;
  if (auto it = tcp.find(port); it != tcp.end()) ph = it->second.get();
  // Without a config for the service, tcp fell back to the node's table above; this keeps a node
  // handler on the same port from being reported as the service's.
  if (!svc.IsZero() && !scfg) ph = nullptr;
  std::string scheme = ph && ph->HTTP ? "http" : "https";
  std::string portPart = ":" + std::to_string(port);
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) portPart.clear();

  std::string out;
  std::vector<base::netip::Addr> addrs;
  // The node's capability map lists the addresses of the services it may host. Finding a non-empty
  // list for this service is taken as approval; otherwise the text says that an admin still has to
  // approve it.
  if (!svc.IsZero()) {
    bool have = false;
    if (st.Self) {
      auto maps = larkcfg::UnmarshalNodeCapViewJSON<larkcfg::ServiceIPMappings>(st.Self->CapMap,
                                                                                "service-host");
      if (maps) {
        for (const auto& m : *maps) {
          auto it = m.find(svc);
          if (it != m.end() && it->second && !it->second->empty()) {
            addrs = *it->second;
            have = true;
            break;
          }
        }
      }
    }
    if (have) {
      out += "Available within your larknet:";
    } else {
      out += base::Sprintf(
          "This machine is configured as a service proxy for %s, but approval from an admin is "
          "required. Once approved, it will be available in your Larknet as:",
          svc.String());
    }
  } else {
    // Being a key in the map is not enough, the stored value must also be true to count as public.
    auto f = sc.AllowFunnel.find(key);
    out += f != sc.AllowFunnel.end() && f->second ? "Available on the internet:"
                                                  : "Available within your larknet:";
    if (st.LarkspireIPs) addrs = *st.LarkspireIPs;
  }
  out += "\n\n";

  if (t == serveType::tun && scfg && scfg->Tun) {
    out += base::Sprintf("IPv4 and IPv6 traffic to %s is being routed to your operating system.\n",
                         webHost);
    out += base::Sprintf(
        "To disable the service in TUN mode, run: larkspire serve --service=%s --tun off\n",
        svc.String());
    out += base::Sprintf("To remove config for the service, run: larkspire serve clear %s",
                         svc.String());
    return out;
  }

  auto wit = web.find(key);
  if (wit != web.end() && wit->second && wit->second->Handlers) {
    std::vector<std::pair<std::string, const vav::HTTPHandler*>> mounts;
    for (const auto& [m, h] : *wit->second->Handlers) mounts.emplace_back(m, h.get());
    // Shorter mounts come first, so "/" leads the list; the stable sort keeps the map's order
    // among mounts of equal length.
    std::stable_sort(mounts.begin(), mounts.end(),
                     [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
    for (const auto& [m, h] : mounts) {
      out += base::Sprintf("%s://%s%s%s\n", scheme, webHost, portPart, m);
      std::string kind, desc;
      if (h && !h->Path.empty()) {
        kind = "path", desc = h->Path;
      } else if (h && !h->Proxy.empty()) {
        kind = "proxy", desc = h->Proxy;
      } else if (h && !h->Text.empty()) {
        // Text over 20 bytes is cut to 17 plus three dots, so what is shown never exceeds 20.
        std::string t = h->Text.size() > 20 ? h->Text.substr(0, 17) + "..." : h->Text;
        kind = "text", desc = "\"" + t + "\"";
      }
      out += base::Sprintf("%s %-5s %s\n\n", "|--", kind, desc);
    }
  } else if (ph) {
    out += base::Sprintf("|-- tcp://%s:%d", webHost, port);
    std::vector<std::string> notes;
    if (!ph->TerminateTLS.empty()) notes.push_back("TLS terminated");
    if (ph->ProxyProtocol != 0)
      notes.push_back(base::Sprintf("PROXY protocol v%d", ph->ProxyProtocol));
    if (!notes.empty()) out += base::Sprintf(" (%s)", join(notes, ", "));
    out += "\n";
    for (const auto& a : addrs) out += base::Sprintf("|-- tcp://%s\n", hostPort(a.String(), port));
    if (ph->TCPForward.starts_with("unix:")) {
      out += base::Sprintf("|--> %s\n\n", ph->TCPForward);
    } else {
      out += base::Sprintf("|--> tcp://%s\n\n", ph->TCPForward);
    }
  }

  const std::string& name = infoFor(subcmd).Name;
  // Services count as background here whatever bg says, because runServe refuses to run them in
  // the foreground. Only a foreground run gets the Ctrl+C line.
  if (!svc.IsZero() || bg.Value) {
    out += base::Sprintf("%s started and running in the background.\n",
                         subcmd == serveMode::funnel ? "Rurazo" : capitalise(name));
    if (!svc.IsZero()) {
      out += base::Sprintf("To disable the proxy, run: larkspire serve --service=%s --%s=%d off\n",
                           svc.String(), serveTypeString(t), port);
      out += base::Sprintf("To remove config for the service, run: larkspire serve clear %s",
                           svc.String());
    } else {
      out += base::Sprintf("To disable the proxy, run: larkspire %s --%s=%d off", name,
                           serveTypeString(t), port);
    }
  } else {
    out += "Press Ctrl+C to exit.";
  }
  return out;
}

// Adds or removes one entry as a read-modify-write: it checks the arguments and flags, fetches the
// serve config and status, edits the config in memory, and stores it whole. The checks come before
// the store, so a refused command leaves the stored config alone. In the background it returns
// after storing; in the foreground it stays until the watch ends or the context is cancelled.
base::Error serveEnv::runServe(const base::Context& parent, const std::vector<std::string>& args) {
  // Replaces the entire config with JSON from standard input and skips everything below, including
  // the legacy check.
  if (args.size() == 1 && args[0] == "set-raw") {
    auto raw = readAllStdin();
    if (!raw) return raw.error();
    vav::ServeConfig sc;
    if (base::Error err = base::json::Unmarshal(*raw, sc)) {
      return base::Errorf("invalid JSON: %w", err);
    }
    return lc->SetServeConfig(parent, &sc);
  }
  if (base::Error err = validateArgs(args)) return err;
  auto [ctx, cancel] = base::WithCancel(parent);
  // Cancels the context on every way out. It is declared before signals, so the signal watch is
  // torn down first, while cancel is still usable.
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};
  signalWatch signals(ctx, cancel);

  // 4: a service host runs in the background unless --bg=false was given.
  if (!service.IsZero() && !bg.IsSet) bg.Value = true;
  bool turnOff = !args.empty() && args.back() == "off";
  std::string target;
  // A sole "off" is the action, not a target. In "3000 off" the target is read but plays no part,
  // since removal goes by type, port and mount.
  if (!args.empty() && !(args.size() == 1 && turnOff)) target = args[0];

  if (subcmd == serveMode::funnel && !turnOff) {
    if (base::Error err = verifyFunnelEnabled(ctx, 443)) return err;
  }
  // Reached only when --bg=false was given explicitly, because an unset flag was turned to true
  // above.
  if (!service.IsZero() && !bg.Value) {
    return base::NewError("Error: --service flag is only compatible with background mode");
  }
  auto mount = cleanURLPath(setPath);
  if (!mount) return base::Errorf("failed to clean the mount point: %w", mount.error());
  auto tp = srvTypeAndPortFromFlags(*this);
  if (!tp) {
    stderr_()->WriteString(base::Sprintf("error: %v\n\n", tp.error()));
    return usageHint(subcmd);
  }
  auto [st, port] = *tp;
  bool web = st == serveType::https || st == serveType::http;
  if (web && proxyProtocol != 0) {
    return base::NewError("PROXY protocol is only supported for TCP forwarding, not HTTP/HTTPS");
  }
  // Runs before the cast to int further down, so setServe sees only 0, 1 or 2, where 0 means that
  // the flag was not used.
  if (proxyProtocol != 0 && proxyProtocol != 1 && proxyProtocol != 2) {
    return base::Errorf("invalid PROXY protocol version %d; must be 1 or 2", proxyProtocol);
  }
  // This copy is edited and later sent back whole, so entries this run does not touch survive.
  auto parentCfg = lc->GetServeConfig(ctx);
  if (!parentCfg) return base::Errorf("error getting serve config: %w", parentCfg.error());
  vav::ServeConfig& sc = *parentCfg;
  auto status = getLocalClientStatusWithoutPeers(ctx);
  if (!status) return base::Errorf("getting client status: %w", status.error());
  std::string dnsName = status->Self->DNSName;
  // DNS names from the status may end in a dot; it is dropped because this text becomes part of
  // the host:port keys.
  if (dnsName.ends_with('.')) dnsName.pop_back();
  std::string suffix = status->CurrentLarknet ? status->CurrentLarknet->RurerUZOSuffix : "";
  if (!turnOff && st == serveType::https) {
    if (base::Error err = enableFeatureInteractive(ctx, "serve", {"https"})) {
      return base::Errorf("error enabling https feature: %w", err);
    }
  }
  std::string host = dnsName;
  if (!service.IsZero()) {
    host = service.String();
    bool tagged = status->Self->Tags && !status->Self->Tags->empty();
    // Tags are required only to start hosting; removal stays possible on a node that has lost its
    // tags.
    if (!tagged && !turnOff) return base::NewError("service hosts must be tagged nodes");
  } else if (tun) {
    return base::NewError("tun mode is only supported for services");
  }

  std::unique_ptr<serveBusWatcher> watcher;
  // Holds a pointer to the variable, since the watcher is assigned later and may stay null. Being
  // declared after it, this runs first, so Close is called on a watcher that still exists.
  struct Closer {
    std::unique_ptr<serveBusWatcher>* w;
    ~Closer() {
      if (*w) (*w)->Close();
    }
  } closeOnReturn{&watcher};
  vav::ServeConfig* edit = &sc;
  bool foreground = !bg.Value && !turnOff;
  // A foreground entry is tied to a bus session. The watch has to be opened first, because its
  // first message carries the session ID under which the entry is stored. Removal is never a
  // foreground run and so edits the main config.
  if (foreground) {
    auto w = lc->WatchVAVBus(ctx, vav::NotifyInitialState);
    if (!w) return w.error();
    watcher = std::move(*w);
    auto first = watcher->Next();
    if (!first) return first.error();
    if (first->SessionID.empty()) return base::NewError("missing SessionID");
    auto fg = std::make_shared<vav::ServeConfig>();
    // sc and edit share this object, so what setServe writes through edit is part of the sc sent
    // to the daemon below.
    sc.Foreground[first->SessionID] = fg;
    edit = fg.get();
  }

  std::string msg;
  base::Error err;
  if (turnOff) {
    err = unsetServe(*edit, host, st, port, *mount, suffix);
  } else {
    if (!service.IsZero()) (void)addServiceToPrefs(ctx, service);
    err = setServe(*edit, host, st, port, *mount, target, subcmd == serveMode::funnel, suffix,
                   acceptAppCaps, int(proxyProtocol));
    if (!err) msg = messageForPort(*edit, *status, host, st, port);
  }
  // Returns before SetServeConfig, so a half-edited config is dropped with sc and not stored.
  if (err) {
    stderr_()->WriteString(base::Sprintf("error: %v\n\n", err));
    return usageHint(subcmd);
  }
  if (base::Error serr = lc->SetServeConfig(ctx, &sc)) {
    // The daemon refuses the write when the config has changed since it was read above. Nothing is
    // retried; the user is told to run the command again, and the error is still returned.
    if (client::local::IsPreconditionsFailedError(serr)) {
      stderr_()->WriteString("Another client is changing the serve config; please try again.\n");
    }
    return serr;
  }
  // Printed only now, after the daemon took the config, though the text was built earlier. For
  // "off" it is empty and nothing is printed.
  if (!msg.empty()) stdout_()->WriteString(msg + "\n");
  if (!foreground) return nullptr;
  // The messages themselves are ignored; reading them keeps the session open. The end of the
  // stream or a cancelled context, as after Ctrl+C, is a normal end, and any other error is passed
  // on.
  while (true) {
    auto n = watcher->Next();
    if (n) continue;
    if (base::Is(n.error(), base::json::ErrEOF) || ctx.Err()) return nullptr;
    return n.error();
  }
}

// Stores an empty config, which removes everything at once: web, TCP, funnel and service entries.
// serve reset and funnel reset both come here, so either one clears the entries of both commands.
base::Error serveEnv::runServeReset(const base::Context& ctx,
                                    const std::vector<std::string>& args) {
  if (!args.empty()) return ErrHelp;
  vav::ServeConfig empty;
  return lc->SetServeConfig(ctx, &empty);
}

// Builds the command tree for one mode around a shared serveEnv. The flags write directly into e
// and the Exec lambdas hold a reference to it, so it lives as long as the command. Since the mode
// and the flag results are stored in e, each command needs its own serveEnv.
std::shared_ptr<Command> newServeV2Command(std::shared_ptr<serveEnv> e, serveMode mode) {
  if (mode != serveMode::serve && mode != serveMode::funnel) {
    base::Fatal(base::Sprintf("newServeDevCommand called with unknown subcmd %v", int(mode)));
  }
  e->subcmd = mode;
  const commandInfo& info = infoFor(mode);
  const std::string& name = info.Name;
  auto c = std::make_shared<Command>();
  c->Name = name;
  c->ShortHelp = info.ShortHelp;
  c->ShortUsage = base::Sprintf(
      "larkspire %s <target>\nlarkspire %s status [--json]\nlarkspire %s reset", name, name, name);
  c->LongHelp = info.LongHelp + targetHelp(name);
  c->Usage = usageFuncNoDefaultValues;
  c->Exec = [e](const base::Context& ctx, const std::vector<std::string>& args) {
    return e->runServe(ctx, args);
  };
  auto fs = e->newFlags("serve-set");
  fs->Var(std::make_unique<bgValue>(&e->bg), "bg",
          "Run the command as a background process (default false, when --service is set "
          "defaults to true).");
  fs->StringVar(&e->setPath, "set-path", "",
                "Appends the specified path to the base URL for accessing the underlying service");
  fs->Var(std::make_unique<uintValue>(&e->https), "https",
          "Expose an HTTPS server at the specified port (default mode)");
  // Plain HTTP, app capabilities, services and tun are offered by serve only, so under funnel
  // these members keep their initial values.
  if (mode == serveMode::serve) {
    fs->Var(std::make_unique<uintValue>(&e->http), "http",
            "Expose an HTTP server at the specified port");
    fs->Var(std::make_unique<appCapsValue>(&e->acceptAppCaps), "accept-app-caps",
            "App capabilities to forward to the server (specify multiple capabilities with a "
            "comma-separated list)");
    fs->Var(std::make_unique<serviceNameValue>(&e->service), "service",
            "Serve for a service with distinct virtual IP instead on node itself.");
    fs->BoolVar(&e->tun, "tun", false,
                "Forward all traffic to the local machine (default false), only supported for "
                "services. Refer to docs for more information.");
  }
  fs->Var(std::make_unique<uintValue>(&e->tcp), "tcp",
          "Expose a TCP forwarder to forward raw TCP packets at the specified port");
  fs->Var(std::make_unique<uintValue>(&e->tlsTerminatedTCP), "tls-terminated-tcp",
          "Expose a TCP forwarder to forward TLS-terminated TCP packets at the specified port");
  fs->Var(std::make_unique<uintValue>(&e->proxyProtocol), "proxy-protocol",
          "PROXY protocol version (1 or 2) for TCP forwarding");
  fs->BoolVar(&e->yes, "yes", false, "Update without interactive prompts (default false)");
  c->Flags = std::move(fs);

  // Creates a subcommand, attaches it and returns it for further setup. An empty flagSet name
  // leaves Flags null, so callers that add flags, as status does below, must pass a name.
  auto sub = [&](std::string n, std::string usage, std::string help, std::string flagSet,
                 RunFunc run) {
    auto s = std::make_shared<Command>();
    s->Name = std::move(n);
    s->ShortUsage = std::move(usage);
    s->ShortHelp = std::move(help);
    if (!flagSet.empty()) s->Flags = e->newFlags(std::move(flagSet));
    s->Exec = std::move(run);
    c->Subcommands.push_back(s);
    return s;
  };
  auto status = sub("status", "larkspire " + name + " status [--json]",
                    "View current " + name + " configuration", "serve-status",
                    [e](const base::Context& ctx, const std::vector<std::string>&) {
                      return e->runServeStatus(ctx);
                    });
  status->Flags->BoolVar(&e->json, "json", false, "output JSON");
  sub("reset", "larkspire " + name + " reset", "Reset current " + name + " config", "serve-reset",
      [e](const base::Context& ctx, const std::vector<std::string>& args) {
        return e->runServeReset(ctx, args);
      });
  // These subcommands manage services, which funnel does not support.
  if (mode == serveMode::serve) {
    auto drain = sub("drain", base::Sprintf("larkspire %s drain <service>", name),
                     "Drain a service from the current node", "",
                     [e](const base::Context& ctx, const std::vector<std::string>& args) {
                       return e->runServeDrain(ctx, args);
                     });
    drain->LongHelp =
        "Make the current node no longer accept new connections for the specified service.\n"
        "Existing connections will continue to work until they are closed, but no new "
        "connections will be accepted.\n"
        "Use this command to gracefully remove a service from the current node without "
        "disrupting existing connections.\n"
        "<service> should be a service name (e.g., svc:my-service).";
    auto clear = sub("clear", base::Sprintf("larkspire %s clear <service>", name),
                     "Remove all config for a service", "",
                     [e](const base::Context& ctx, const std::vector<std::string>& args) {
                       return e->runServeClear(ctx, args);
                     });
    clear->LongHelp = "Remove all handlers configured for the specified service.";
    auto adv = sub("advertise", base::Sprintf("larkspire %s advertise <service>", name),
                   "Advertise this node as a service proxy to the larknet", "",
                   [e](const base::Context& ctx, const std::vector<std::string>& args) {
                     return e->runServeAdvertise(ctx, args);
                   });
    adv->LongHelp =
        "Advertise this node as a service proxy to the larknet. This command is used\n"
        "to make the current node be considered as a service host for a service. This is\n"
        "useful to bring a service back after it has been drained. (i.e. after running \n"
        "`larkspire serve drain <service>`). This is not needed if you are using `larkspire "
        "serve` to initialize a service.";
    auto get =
        sub("get-config",
            base::Sprintf("larkspire %s get-config <file> [--service=<service>] [--all]", name),
            "Get service configuration to save to a file", "serve-get-config",
            [e](const base::Context& ctx, const std::vector<std::string>& args) {
              return e->runServeGetConfig(ctx, args);
            });
    get->LongHelp =
        "Get the configuration for services that this node is currently hosting in a\n"
        "format that can later be provided to set-config. This can be used to declaratively "
        "set\n"
        "configuration for a service host.";
    // These flags write to the same e->allServices and e->service as their counterparts in
    // set-config and the --service flag of serve itself; one run parses only one of the
    // subcommands.
    get->Flags->BoolVar(&e->allServices, "all", false, "read config from all services");
    get->Flags->Var(std::make_unique<serviceNameValue>(&e->service), "service",
                    "read config from a particular service");
    auto set =
        sub("set-config",
            base::Sprintf("larkspire %s set-config <file> [--service=<service>] [--all]", name),
            "Define service configuration from a file", "serve-set-config",
            [e](const base::Context& ctx, const std::vector<std::string>& args) {
              return e->runServeSetConfig(ctx, args);
            });
    set->LongHelp =
        "Read the provided configuration file and use it to declaratively set the "
        "configuration\n"
        "for either a single service, or for all services that this node is hosting. If "
        "--service is specified,\n"
        "all endpoint handlers for that service are overwritten. If --all is specified, all "
        "endpoint handlers for\n"
        "all services are overwritten.\n"
        "\n"
        "For information on the file format, see https://larkspire.com/kb/1589/"
        "services-configuration-file";
    set->Flags->BoolVar(&e->allServices, "all", false, "apply config to all services");
    set->Flags->Var(std::make_unique<serviceNameValue>(&e->service), "service",
                    "apply config to a particular service");
  }
  return c;
}

// Makes a new serveEnv per call, so the flags of serve and funnel cannot overwrite each other,
// while both talk to the daemon through the one shared client.
std::shared_ptr<Command> serveCmd() {
  auto e = std::make_shared<serveEnv>();
  e->lc = sharedServeClient();
  return newServeV2Command(e, serveMode::serve);
}

std::shared_ptr<Command> funnelCmd() {
  auto e = std::make_shared<serveEnv>();
  e->lc = sharedServeClient();
  return newServeV2Command(e, serveMode::funnel);
}

}  // namespace cmd::larkspire::cli
