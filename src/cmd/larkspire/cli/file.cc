// file cp and file get: sending files to a peer through the daemon with a progress line, and
// moving received files out of the daemon's inbox into a directory.
#include "cmd/larkspire/cli/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/defer.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/netip/netip.h"
#include "base/strings.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"
#include "cmd/larkspire/cli/status.h"
#include "cmd/larkspire/cli/withheld.h"
#include "envknob/envknob.h"
#include "lktime/rate/value.h"
#include "net/lkaddr/lkaddr.h"
#include "util/quarantine/quarantine.h"
#include "vav/notify.h"

namespace cmd::larkspire::cli {
namespace {

// Also the limit in ext: input that fills this buffer may be cut in the middle of a character, so
// it is not tested as text.
constexpr size_t kSniffLen = 4 << 20;  // 4 MiB of stdin are read to pick its extension
// Returns to the first column and erases to the end of the line, so each progress line or warning
// replaces the one before it.
const char* const kClearLine = "\r\033[K";

// ---- flags ----

struct cpArgsT {
  // An empty name means that the name is derived from the path, or from the content for stdin.
  std::string name;
  bool verbose = false, targets = false;
  base::Duration updateInterval = 250 * base::Millisecond;
} cpArgs;

// Filled by the flags that fileCmd defines. receiveFile reads the conflict policy straight from
// here, not through a parameter.
struct getArgsT {
  bool wait = false, loop = false, verbose = false;
  onConflict conflict = onConflict::skip;
} getArgs;

// Lets the flag package parse into an onConflict. It holds a bare pointer, so the target must
// outlive the flag set; fileCmd passes a field of the static getArgs.
class conflictValue final : public Value {
 public:
  explicit conflictValue(onConflict* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    // Parsed before it is stored, so a bad word leaves the earlier policy in place.
    auto c = parseOnConflict(text);
    if (!c) return c.error();
    *p_ = *c;
    return nullptr;
  }
  std::string String() const override { return std::string(onConflictName(*p_)); }

 private:
  onConflict* p_;
};

// ---- readers ----

// Reads a file descriptor it owns.
class fdReader final : public base::io::ReadCloser {
 public:
  // With own false, Close and the destructor leave the descriptor open; this is how stdin is read
  // without closing descriptor 0 for the rest of the process.
  explicit fdReader(int fd, bool own = true) : fd_(fd), own_(own) {}
  ~fdReader() override { (void)Close(); }
  base::io::IoResult Read(std::span<uint8_t> p) override {
    for (;;) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, base::SyscallErr("read", errno)};
      // A read of zero bytes is the end of the input only if there was room for some; an empty
      // buffer gets zero bytes and no error.
      if (n == 0 && !p.empty()) return {0, base::io::ErrEOF};
      return {size_t(n), nullptr};
    }
  }
  base::Error Close() override {
    if (own_ && fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor after an explicit Close cannot close a
    // number that has since been reused.
    fd_ = -1;
    return nullptr;
  }

 private:
  int fd_;
  bool own_;
};

// Counts what passes through.
class countingReader final : public base::io::ReadCloser {
 public:
  explicit countingReader(std::unique_ptr<base::io::Reader> r) : r_(std::move(r)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    base::io::IoResult res = r_->Read(p);
    // Counted even when the read also returns an error, since those bytes were still delivered.
    n_->fetch_add(int64_t(res.n));
    return res;
  }
  base::Error Close() override { return nullptr; }
  // Shared, because the reader is moved into PushFile while runCp and the progress thread go on
  // reading the count.
  std::shared_ptr<std::atomic<int64_t>> count() const { return n_; }

 private:
  std::unique_ptr<base::io::Reader> r_;
  std::shared_ptr<std::atomic<int64_t>> n_ = std::make_shared<std::atomic<int64_t>>(0);
};

// At most 1024 bytes a second, bursts of 4096.
class slowReader final : public base::io::Reader {
 public:
  // A token bucket that may go into debt: a read is made first and paid for by sleeping
  // afterwards. The first 4096 bytes use up the starting tokens and cost no wait. Another 4096
  // straight away leave about -4096, which is a sleep of 4096 / 1024 = 4 seconds.
  explicit slowReader(std::unique_ptr<base::io::Reader> r) : r_(std::move(r)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      last_ = now;
    }
    // Capping the read also caps the debt, so one call sleeps for about four seconds at most.
    base::io::IoResult res = r_->Read(p.first(std::min<size_t>(p.size(), 4096)));
    tokens_ = std::min(4096.0, tokens_ + std::chrono::duration<double>(now - last_).count() * 1024);
    // The time is the one taken before the read and the sleep, so the next call earns tokens for
    // the time slept and the debt is cleared.
    last_ = now;
    tokens_ -= double(res.n);
    if (tokens_ < 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(-tokens_ / 1024));
    }
    return res;
  }

 private:
  std::unique_ptr<base::io::Reader> r_;
  bool started_ = false;
  double tokens_ = 4096;
  std::chrono::steady_clock::time_point last_;
};

// Bytes already read, then the rest of a reader.
class prefixReader final : public base::io::Reader {
 public:
  prefixReader(std::string head, std::unique_ptr<base::io::Reader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    // A call never mixes the two sources: it returns what is left of the head, perhaps less than
    // asked, and the end of input is reported by the rest alone.
    if (off_ < head_.size()) {
      size_t n = std::min(p.size(), head_.size() - off_);
      std::copy_n(head_.data() + off_, n, p.data());
      off_ += n;
      return {n, nullptr};
    }
    return rest_->Read(p);
  }

 private:
  std::string head_;
  size_t off_ = 0;
  std::unique_ptr<base::io::Reader> rest_;
};

// ---- content sniffing ----

struct signature {
  // An empty mask means that every bit of the pattern counts. Otherwise both sides are ANDed with
  // the mask before they are compared.
  std::string_view pattern, mask, type;
};
// The WHATWG sniffing table's binary signatures (images, audio, video, archives, fonts).
const signature kSignatures[] = {
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"\x89PNG\r\n\x1a\n", "", "image/png"},
    {"\xff\xd8\xff", "", "image/jpeg"},
    {"BM", "", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "", "image/x-icon"},
    {"RIFF\0\0\0\0WEBPVP", "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff\xff\xff", "image/webp"},
    {"RIFF\0\0\0\0WAVE", "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff", "audio/wave"},
    {"RIFF\0\0\0\0AVI ", "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff", "video/avi"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\0", "", "application/ogg"},
    {"\x1a\x45\xdf\xa3", "", "video/webm"},
    {"\x1f\x8b\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar!\x1a\x07\x00", "", "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6d", 4), "", "application/wasm"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
};

// Looks at no more than the first 512 bytes and returns the type of the first entry that matches,
// so the order of the table matters. Input shorter than a pattern cannot match it.
std::string sniff(std::string_view b) {
  b = b.substr(0, 512);
  for (const signature& s : kSignatures) {
    std::string_view pat = s.pattern;
    if (s.type == "image/webp" || s.type == "audio/wave" || s.type == "video/avi") {
      pat = std::string_view(s.pattern.data(), s.mask.size());
    }
    if (b.size() < pat.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < pat.size() && ok; i++) {
      unsigned char m = s.mask.empty() ? 0xff : (unsigned char)s.mask[i];
      ok = ((unsigned char)b[i] & m) == ((unsigned char)pat[i] & m);
    }
    if (ok) return std::string(s.type);
  }
  // The marker stands at offset 4, after four bytes that vary, so it is tested here and not by a
  // table entry.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
  return "application/octet-stream";
}

// The alphabetically first extension /etc/mime.types lists for type.
std::string extensionFor(std::string_view type) {
  // If the file cannot be opened, the loop does not run and the result is "", which leaves the
  // name without an extension.
  std::ifstream f("/etc/mime.types");
  std::string line, best;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ws(line);
    std::string t, e;
    if (!(ws >> t) || t != type) continue;
    // Goes on over later lines of the same type too. A line "image/jpeg jpeg jpg jpe" gives
    // ".jpe", the smallest in byte order.
    while (ws >> e) {
      if (best.empty() || e < best) best = e;
    }
  }
  return best.empty() ? "" : "." + best;
}

// ---- sending ----

struct pushState {
  // Raised by the watcher thread and set by runCp at the end, while the progress thread reads it;
  // hence the atomic.
  std::atomic<int64_t> sent{0};
  base::CancelFunc stopWarning;  // set before the state is shared; empty without a timer
};

// The mutex guards the map alone. The watcher copies the shared pointer out under the lock and
// then works on the state without it.
struct pushMap {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<pushState>> byName;
};

// Finds the peer that holds the address and returns its ID with a flag that is true when the peer
// is reported offline. Being offline is no error here: runCp still sends and just words its
// warning differently.
base::Result<std::pair<larkcfg::StableNodeID, bool>> getTargetStableID(const base::Context& ctx,
                                                                       const std::string& ipText) {
  auto ip = base::netip::ParseAddr(ipText);
  if (!ip) return base::Unexpected(ip.error());
  auto st = localClient().Status(ctx);
  if (!st) return base::Unexpected(base::Errorf("failed to get local status: %w", st.error()));
  if (!st->Self)
    return base::Unexpected(
        base::NewError("local node is not configured or missing Self information"));
  std::shared_ptr<vav::ipnstate::PeerStatus> peer;
  if (st->Peer) {
    for (const auto& [key, ps] : *st->Peer) {
      if (ps && ps->LarkspireIPs &&
          std::find(ps->LarkspireIPs->begin(), ps->LarkspireIPs->end(), *ip) !=
              ps->LarkspireIPs->end()) {
        peer = ps;
        break;
      }
    }
  }
  if (!peer) {
    // Separates an address that could never be a peer from one in the right range that no known
    // peer holds.
    if (!net::lkaddr::IsLarkspireIP(*ip)) {
      return base::Unexpected(
          base::Errorf("unknown target; %v is not a Larkspire IP address", *ip));
    }
    return base::Unexpected(base::NewError("unknown target; not in your Larknet"));
  }
  auto fail = [](std::string_view why) {
    return base::Unexpected(base::Errorf("cannot send files: %s", why));
  };
  // Two values let the send go on; each of the others ends it with its own reason, and an unlisted
  // value is refused as well.
  switch (int(peer->RuzodovuTarget)) {
    case 1:
    case 5:
      return std::pair{peer->ID, !peer->Online};
    case 2:
      return fail("no netmap available on this node");
    case 3:
      return fail("local Larkspire is not connected to the larknet");
    case 4:
      return fail("missing required file-sharing capability");
    case 6:
      return fail("invalid or unrecognized peer");
    case 7:
      return fail("target's OS does not support receiving files");
    case 8:
      return fail("target is not advertising a file sharing API");
    case 9:
      return fail("peer is owned by a different user");
    default:
      return fail("unknown or indeterminate reason");
  }
}

// Raises each watched file's sent count from the daemon's outgoing-file reports.
void watchOutgoingFiles(const base::Context& ctx, const larkcfg::StableNodeID& id, pushMap& m) {
  auto w = localClient().WatchVAVBus(ctx, vav::NotifyInitialOutgoingFiles | vav::NotifyPeerChanges);
  // Without the bus the transfer still works: progress then rests on the bytes PushFile reads, and
  // the warning timer is not stopped by reports.
  if (!w) return;
  for (;;) {
    auto n = (*w)->Next();
    if (!n) break;
    if (!n->OutgoingFiles) continue;
    for (const auto& f : *n->OutgoingFiles) {
      // Reports are matched by peer and file name, so sends to other peers and finished transfers
      // must not move this count.
      if (!f || f->PeerID != id || f->Finished) continue;
      std::shared_ptr<pushState> ps;
      {
        std::lock_guard lk(m.mu);
        auto it = m.byName.find(f->Name);
        if (it != m.byName.end()) ps = it->second;
      }
      if (!ps) continue;
      int64_t cur = ps->sent.load();
      // An atomic maximum: a failed exchange reloads cur and the test runs again. With 100 stored,
      // a report of 80 changes nothing and one of 300 is stored.
      while (f->Sent > cur && !ps->sent.compare_exchange_weak(cur, f->Sent)) {
      }
      // After a successful exchange cur still holds the old value, so this is true just for the
      // report that first lifts the count above zero, the sign that the peer is taking data.
      if (cur == 0 && f->Sent > 0 && ps->stopWarning) ps->stopWarning();
    }
  }
  (void)(*w)->Close();
}

// Repaints one line on stderr until ctx ends, or until a transfer of known size has been complete
// and quiet for two seconds. Both rates get the same byte deltas; the longer half-life makes the
// ETA steadier than the displayed speed.
void progressPrinter(const base::Context& ctx, const std::string& name,
                     const std::function<int64_t()>& count, int64_t total,
                     base::Duration interval) {
  lktime::rate::Value display, eta;
  display.HalfLife = 5 * base::Second;
  eta.HalfLife = 10 * base::Second;
  int64_t prev = 0;
  const auto start = std::chrono::steady_clock::now();
  auto print = [&] {
    int64_t c = count();
    // A count that falls is taken as no progress, so the rates never get a negative amount.
    double delta = double(std::max<int64_t>(0, c - prev));
    display.Add(delta);
    eta.Add(delta);
    prev = c;
    const base::Duration elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
    ProcessStderr().WriteString(
        progressLine(name, c, total, warmedRate(display, elapsed), warmedRate(eta, elapsed)));
  };
  print();
  bool idle = false;
  std::chrono::steady_clock::time_point idleSince{};
  while (!ctx.WaitFor(interval)) {
    print();
    // With an unknown size there is no point of completion, so only the end of ctx stops the loop.
    if (total < 0) continue;
    // The count can reach the total before the rate has died down, so completion also needs a
    // speed under 1 byte a second, held for two seconds in a row.
    if (count() >= total && display.Rate() < 1) {
      auto now = std::chrono::steady_clock::now();
      if (!idle) idleSince = now;
      idle = true;
      if (now - idleSince >= std::chrono::seconds(2)) {
        ProcessStderr().WriteString("\n");
        return;
      }
    } else {
      idle = false;
    }
  }
  // One more line after cancellation, so that the final count stored by runCp is what stays on the
  // screen.
  print();
  ProcessStderr().WriteString("\n");
}

// Names stdin by its content. It blocks until 4 MiB have arrived or the input ends, then returns a
// reader that replays those bytes before the rest, so nothing is lost to the sniffing.
base::Result<std::pair<std::string, std::unique_ptr<base::io::Reader>>> pickStdinFilename() {
  auto in = std::make_unique<fdReader>(0, false);
  std::string head(kSniffLen, '\0');
  base::io::IoResult r =
      base::io::ReadFull(*in, std::span(reinterpret_cast<uint8_t*>(head.data()), head.size()));
  // Input shorter than the buffer ends in one of these two errors, which is the normal case and no
  // failure.
  if (r.err && !base::Is(r.err, base::io::ErrEOF) && !base::Is(r.err, base::io::ErrUnexpectedEOF)) {
    return base::Unexpected(r.err);
  }
  // ext judges by length, so the unused part of the buffer has to go first.
  head.resize(r.n);
  std::string name = "stdin" + ext(head);
  return std::pair{name, std::unique_ptr<base::io::Reader>(
                             std::make_unique<prefixReader>(std::move(head), std::move(in)))};
}

// "dir/a.txt" and "dir/a.txt/" both give "a.txt"; "/" alone gives an empty string.
std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

base::Error runCpTargets(const base::Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return base::NewError("invalid arguments with --targets");
  auto targets = localClient().FileTargets(ctx);
  if (!targets) return targets.error();
  for (const auto& t : *targets) {
    if (!t.Node) continue;
    const larkcfg::Node& n = *t.Node;
    std::string status;
    // Online has three states: true leaves the status empty, false gives "offline", and an absent
    // value gives "unknown-status". The last-seen time is added just for the latter two.
    if (n.Online && !*n.Online) status = "offline";
    if (!n.Online) status = "unknown-status";
    if (!status.empty() && n.LastSeen) {
      base::Duration ago = base::Since(*n.LastSeen).Round(base::Minute);
      status += base::Sprintf("; last seen %v ago", ago);
    }
    if (!status.empty()) status = "\t" + status;
    std::string addr =
        n.Addresses && !n.Addresses->empty() ? n.Addresses->front().Addr().String() : "";
    Stdout->WriteString(base::Sprintf("%s\t%s%s\n", addr, n.ComputedName, status));
  }
  return nullptr;
}

base::Error runCp(const base::Context& ctx, const std::vector<std::string>& argsIn) {
  const cpArgsT& a = cpArgs;
  if (a.targets) return runCpTargets(ctx, argsIn);
  if (argsIn.size() < 2) return base::NewError("usage: larkspire file cp <files...> <target>:");
  std::vector<std::string> files(argsIn.begin(), argsIn.end() - 1);
  std::string target = argsIn.back();
  if (!target.ends_with(':')) {
    return base::NewError("final argument to 'larkspire file cp' must end in colon");
  }
  target.pop_back();
  bool brackets = false;
  // The colon is already off, so "[X]:" arrives here as "[X]" and goes on as "X".
  if (target.starts_with('[') && target.ends_with(']') && target.size() >= 2) {
    target = target.substr(1, target.size() - 2);
    brackets = true;
  }
  // A host name fails to parse, which makes isV6 false. The two checks below then require brackets
  // for an IPv6 literal and reject them for anything else.
  auto asIP = base::netip::ParseAddr(target);
  const bool isV6 = asIP && asIP->Is6();
  if (isV6 && !brackets) return base::Errorf("an IPv6 literal must be written as [%s]", *asIP);
  if (brackets && !isV6) return base::NewError("unexpected brackets around target");
  auto ip = larkspireIPFromArg(ctx, target);
  if (!ip) return ip.error();
  auto stable = getTargetStableID(ctx, *ip);
  if (!stable) return base::Errorf("can't send to %s: %v", target, stable.error());
  auto [stableID, offline] = *stable;
  // One name cannot serve several files, and stdin is accepted only as the sole source.
  if (files.size() > 1) {
    if (!a.name.empty()) return base::NewError("can't use --name= with multiple files");
    if (std::find(files.begin(), files.end(), "-") != files.end()) {
      return base::NewError("can't use '-' as STDIN file when providing filename arguments");
    }
  }

  pushMap states;
  auto [watchCtx, stopWatch] = base::WithCancel(ctx);
  std::jthread watcher([&, wctx = watchCtx] { watchOutgoingFiles(wctx, stableID, states); });
  // Declared after states and watcher, so it runs before they are destroyed on every return: the
  // watcher is cancelled and joined while the map it refers to still exists.
  base::Defer endWatch([&] {
    stopWatch();
    watcher.join();
  });

  static const bool slowPush = envknob::Bool("LK_DEBUG_SLOW_PUSH");
  for (size_t i = 0; i < files.size(); i++) {
    const std::string& f = files[i];
    // -1 stands for an unknown size and stays so for stdin; the progress line then has no
    // percentage or ETA.
    int64_t total = -1;
    std::string name;
    std::unique_ptr<base::io::Reader> src;
    if (f == "-") {
      if (!a.name.empty()) {
        name = a.name;
        src = std::make_unique<fdReader>(0, false);
      } else {
        auto picked = pickStdinFilename();
        if (!picked) return picked.error();
        name = std::move(picked->first);
        src = std::move(picked->second);
      }
    } else {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::Errorf("open %s: %w", f, base::ErrnoErr(errno));
      // Owns the descriptor from here on, so the early returns below close it.
      auto file = std::make_unique<fdReader>(fd);
      struct stat sb {};
      if (::fstat(fd, &sb) != 0) return base::Errorf("stat %s: %w", f, base::ErrnoErr(errno));
      // Opening a directory for reading succeeds, so it has to be caught here.
      if (S_ISDIR(sb.st_mode)) return base::NewError("directories not supported");
      total = int64_t(sb.st_size);
      name = a.name.empty() ? lastElement(f) : a.name;
      // Stops at the size fstat gave, so a file that grows during the send does not deliver more
      // than the announced total. l refers to r, so r must stay declared before it.
      struct limited final : base::io::Reader {
        limited(std::unique_ptr<base::io::Reader> r, uint64_t n)
            : r(std::move(r)), l(*this->r, n) {}
        base::io::IoResult Read(std::span<uint8_t> p) override { return l.Read(p); }
        std::unique_ptr<base::io::Reader> r;
        base::io::LimitedReader l;
      };
      src = std::make_unique<limited>(std::move(file), uint64_t(total));
      if (slowPush) src = std::make_unique<slowReader>(std::move(src));
    }
    // Outermost, so it counts the bytes as PushFile takes them.
    auto counting = std::make_unique<countingReader>(std::move(src));
    auto counted = counting->count();
    if (a.verbose) {
      stdLogf("")("sending %q to %v/%v/%v ...", name, target, *ip, stableID.String());
    }
    auto ps = std::make_shared<pushState>();
    // Only the first file gets the timer, as all files go to the same peer. The state must hold
    // its cancel function before it enters the map, where the watcher can call it.
    if (i == 0) {
      auto [warnCtx, cancelWarn] = base::WithTimeout(ctx, 3 * base::Second);
      ps->stopWarning = cancelWarn;
      base::AfterFunc(warnCtx, [warnCtx = warnCtx, offline = offline, target] {
        // The callback runs whenever the context ends; only a timeout means silence from the peer,
        // while a cancelled timer must print nothing.
        if (!base::Is(warnCtx.Err(), base::DeadlineExceeded)) return;
        Stderr->WriteString(base::Sprintf(offline ? "%s# warning: %s is reportedly offline; "
                                                    "trying anyway\n"
                                                  : "%s# warning: %s is not replying; trying "
                                                    "anyway\n",
                                          kClearLine, target));
      });
    }
    {
      std::lock_guard lk(states.mu);
      // Two paths with the same last element share a key. The later file replaces the earlier
      // state, whose transfer is over by then.
      states.byName[name] = ps;
    }
    std::optional<std::jthread> printer;
    auto [printCtx, stopPrint] = base::WithCancel(ctx);
    // Control sequences make sense on a terminal alone, so redirected stderr gets no progress
    // lines.
    if (a.updateInterval > base::Duration() && ::isatty(2)) {
      printer.emplace([&, pctx = printCtx, name, total, ps, counted] {
        // What this program has handed the daemon so far, or what the daemon reports sent
        // when that is more: the daemon's reports may come only at the end.
        progressPrinter(
            pctx, name, [ps, counted] { return std::max(ps->sent.load(), counted->load()); }, total,
            a.updateInterval);
      });
    }
    base::Error err = localClient().PushFile(ctx, stableID, total, name, std::move(counting));
    // Stored before the printer is stopped, so its last line shows the full count.
    if (!err) ps->sent.store(total >= 0 ? total : counted->load());
    stopPrint();
    // Joined before the next file starts, so two printers never write to the same line.
    if (printer) printer->join();
    // Also needed on failure, or the warning could still appear after the error.
    if (ps->stopWarning) ps->stopWarning();
    if (err) return err;
    if (a.verbose) stdLogf("")("sent %q", name);
  }
  return nullptr;
}

// ---- receiving ----

base::Result<std::vector<client::local::apitype::WaitingFile>> waitingFiles(
    const base::Context& ctx, base::Duration d) {
  return localClient().AwaitWaitingFiles(ctx, d);
}

// Waits in rounds of an hour. A round that times out starts again; the end of ctx is tested first,
// because it can surface as the same kinds of error that are otherwise retried.
base::Error waitForFile(const base::Context& ctx) {
  for (;;) {
    auto files = waitingFiles(ctx, 3600 * base::Second);
    if (files && !files->empty()) return nullptr;
    if (ctx.Err()) return ctx.Err();
    if (!files && !base::Is(files.error(), base::DeadlineExceeded) &&
        !base::Is(files.error(), base::Canceled)) {
      return files.error();
    }
  }
}

// Writes one inbox file into dir and leaves the inbox copy alone; the caller deletes it after
// success. The returned size is the one the daemon gave with the stream.
base::Result<std::pair<std::string, int64_t>> receiveFile(
    const base::Context& ctx, const client::local::apitype::WaitingFile& wf,
    const std::string& dir) {
  // The sender chose the name: only a plain file name is joined to the directory.
  if (!plainFileName(wf.Name)) {
    return base::Unexpected(
        base::Errorf("refusing inbox file name %q: not a plain file name", wf.Name));
  }
  auto got = localClient().GetWaitingFile(ctx, wf.Name);
  if (!got)
    return base::Unexpected(base::Errorf("opening inbox file %q: %w", wf.Name, got.error()));
  auto& [stream, size] = *got;
  base::Defer closeStream([&] { (void)stream->Close(); });
  auto path = writeReceivedFile(dir, wf.Name, getArgs.conflict, *stream);
  if (!path) return base::Unexpected(path.error());
  return std::pair{*path, size};
}

std::vector<base::Error> runFileGetOneBatch(const base::Context& ctx, const std::string& dir) {
  const getArgsT& a = getArgs;
  std::vector<base::Error> errs;
  std::vector<client::local::apitype::WaitingFile> files;
  for (;;) {
    auto got = waitingFiles(ctx, base::Duration());
    if (!got) {
      errs.push_back(base::Errorf("getting WaitingFiles: %w", got.error()));
      break;
    }
    files = std::move(*got);
    // Without --wait or --loop an empty inbox is a result and not a reason to block.
    if (!files.empty() || (!a.wait && !a.loop)) break;
    if (a.verbose) Stdout->WriteString("waiting for file...");
    if (base::Error err = waitForFile(ctx)) {
      errs.push_back(err);
      break;
    }
  }
  size_t moved = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const auto& wf = files[i];
    // Stops a long run of failures. With 150 files that each fail once, the check fires at i = 101
    // with 101 errors held and reports 49 files unexamined.
    if (errs.size() > 100) {
      errs.push_back(base::Errorf("too many errors in runFileGetOneBatch(). %d files unexamined",
                                  files.size() - i));
      break;
    }
    auto r = receiveFile(ctx, wf, dir);
    if (!r) {
      errs.push_back(r.error());
      continue;
    }
    if (a.verbose) {
      Stdout->WriteString(
          base::Sprintf("wrote %v as %v (%d bytes)\n", wf.Name, r->first, r->second));
    }
    // Deleted only after the file is in place, so a failure before this point loses nothing. If
    // the deletion fails, the file exists in both places and is not counted as moved.
    if (base::Error err = localClient().DeleteWaitingFile(ctx, wf.Name)) {
      errs.push_back(base::Errorf("deleting %q from inbox: %v", wf.Name, err));
      continue;
    }
    moved++;
  }
  // Having files and moving none counts as an error of its own. An empty inbox does not, so the
  // command then succeeds.
  if (moved == 0 && !files.empty()) {
    errs.push_back(base::Errorf("moved %d/%d files", 0, files.size()));
  } else if (a.verbose) {
    Stdout->WriteString(base::Sprintf("moved %d/%d files\n", moved, files.size()));
  }
  return errs;
}

base::Error wipeInbox(const base::Context& ctx) {
  const getArgsT& a = getArgs;
  if (a.wait) return base::NewError("can't use --wait with /dev/null target");
  auto files = waitingFiles(ctx, base::Duration());
  if (!files) return base::Errorf("getting WaitingFiles: %w", files.error());
  // get's log lines carry no date and time.
  types::logger::Logf logf([](std::string_view format, std::span<const types::logger::Arg> args) {
    std::string line = types::logger::FormatLine(format, args);
    if (!line.ends_with('\n')) line += '\n';
    ProcessStderr().WriteString(line);
  });
  // Stops at the first failed deletion; files deleted before it stay deleted.
  for (const auto& wf : *files) {
    if (a.verbose) logf("deleting %v ...", wf.Name);
    if (base::Error err = localClient().DeleteWaitingFile(ctx, wf.Name)) {
      return base::Errorf("deleting %q: %v", wf.Name, err);
    }
  }
  if (a.verbose) logf("deleted %d files", files->size());
  return nullptr;
}

base::Error runFileGet(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return base::NewError("usage: larkspire file get <target-directory>");
  const std::string& dir = args[0];
  // Compared as text and before the directory test, which the device would fail.
  if (dir == "/dev/null") return wipeInbox(ctx);
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    return base::Errorf("%q is not a directory", dir);
  }
  if (getArgs.loop) {
    for (;;) {
      std::vector<base::Error> errs = runFileGetOneBatch(ctx, dir);
      for (const base::Error& e : errs) Stdout->WriteString(e.String() + "\n");
      // Pauses only after errors, so a lasting failure does not spin; a clean batch goes straight
      // on to wait for the next file.
      if (!errs.empty() && ctx.WaitFor(5 * base::Second)) return ctx.Err();
      if (ctx.Err()) return ctx.Err();
    }
  }
  std::vector<base::Error> errs = runFileGetOneBatch(ctx, dir);
  if (errs.empty()) return nullptr;
  // All but the last error are printed here; the last is returned as the command's result.
  for (size_t i = 0; i + 1 < errs.size(); i++) Stdout->WriteString(errs[i].String() + "\n");
  return errs.back();
}

// Moves tmp to path unless path exists; EEXIST then.
int renameNoReplace(const std::string& tmp, const std::string& path) {
  // The kernel tests for the name and moves the file in one step, so a file created in between is
  // not replaced. The result is 0 or an errno value.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails on an existing name too.
  if (::link(tmp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

bool exists(const std::string& path) {
  struct stat sb {};
  // lstat does not follow links, so a symbolic link counts as existing even if its target is
  // missing.
  return ::lstat(path.c_str(), &sb) == 0;
}

}  // namespace

// Corrects a decaying average that starts from zero and so reads low at first. With a half-life of
// 5 s and 5 s elapsed, warm is 1 - 2^-1 = 0.5, and a raw rate of 50 becomes 100.
double warmedRate(const lktime::rate::Value& v, base::Duration elapsed) {
  const double half = v.HalfLife <= base::Duration() ? 1.0 : double(v.HalfLife.Nanoseconds()) / 1e9;
  const double secs = double(elapsed.Nanoseconds()) / 1e9;
  // The share of a half-life's weight that elapsed seconds of steady counting give.
  const double warm = 1 - std::exp2(-secs / half);
  const double r = v.Rate();
  // Very early on the divisor is close to zero and would blow up the rate, so the raw value is
  // returned.
  return warm > 1e-3 && warm < 1 ? r / warm : r;
}

std::string progressLine(const std::string& name, int64_t count, int64_t total,
                         lktime::rate::Value& display, lktime::rate::Value& eta) {
  return progressLine(name, count, total, display.Rate(), eta.Rate());
}

std::string progressLine(const std::string& name, int64_t count, int64_t total, double displayRate,
                         double etaRate) {
  std::string line = base::Sprintf("%s%s    %s    %s", kClearLine, rightPad(name, 36),
                                   leftPad(formatIEC(double(count), "B"), 10),
                                   leftPad(formatIEC(displayRate, "B/s"), 12));
  if (total >= 0) {
    // More bytes than announced still show as 100%, and the time left cannot go negative.
    const double done = double(std::min(count, total));
    // A file of zero bytes is whole from the start.
    const double pct = total > 0 ? done / double(total) * 100 : 100;
    std::string etaText = "ETA -";
    if (double r = etaRate; r > 0) {
      // With 600 bytes left at 10 B/s this is 60, shown as 00:01:00. The upper bound of 356578
      // seconds shows as 99:02:58, which keeps the hours to two digits and the conversion to an
      // integer in range.
      const int64_t left = int64_t(std::clamp((double(total) - done) / r, 0.0, 356578.0));
      etaText = base::Sprintf("ETA %02d:%02d:%02d", left / 3600, left / 60 % 60, left % 60);
    }
    line += base::Sprintf("    %s    %s", leftPad(base::Sprintf("%0.2f%%", pct), 7), etaText);
  }
  return line;
}

std::string formatIEC(double x, std::string_view unit) {
  const char* prefixes[] = {"", "Ki", "Mi", "Gi", "Ti"};
  int i = 0;
  // Stops at the last prefix, so larger values just grow in Ti. 1536 with "B" gives "1.50KiB".
  while (i < 4 && x >= 1024) {
    x /= 1024;
    i++;
  }
  return base::Sprintf("%0.2f%s%s", x, prefixes[i], unit);
}

namespace {
// Widths are counted in bytes. "abcdefgh" with n = 5 becomes "abcd…", five columns but seven
// bytes, as the ellipsis takes three.
std::string cutPad(std::string_view s, size_t n, bool padLeft) {
  std::string out(s);
  if (out.size() > n) {
    out.resize(n > 0 ? n - 1 : 0);
    while (!out.empty() && (uint8_t(out.back()) & 0xC0) == 0x80) out.pop_back();
    // The continuation bytes at the end are gone by now; removing their lead byte too keeps a
    // broken character out of the output.
    if (!out.empty() && (uint8_t(out.back()) & 0xC0) == 0xC0) out.pop_back();
    out += "…";
  }
  if (out.size() < n) {
    std::string blanks(n - out.size(), ' ');
    out = padLeft ? blanks + out : out + blanks;
  }
  return out;
}
}  // namespace

std::string rightPad(std::string_view s, size_t n) { return cutPad(s, n, false); }
std::string leftPad(std::string_view s, size_t n) { return cutPad(s, n, true); }

std::string ext(std::string_view b) {
  // Below the limit pickStdinFilename has seen the whole input, so the UTF-8 test covers all of
  // it.
  if (b.size() < kSniffLen && base::ValidUTF8(b)) return ".txt";
  std::string type = sniff(b);
  if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  return extensionFor(type);
}

base::Result<onConflict> parseOnConflict(std::string_view text) {
  if (text.empty()) return onConflict::skip;
  std::string lower(text);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // have.
  for (char& c : lower) c = char(std::tolower(uint8_t(c)));
  if (lower == "skip") return onConflict::skip;
  if (lower == "overwrite") return onConflict::overwrite;
  if (lower == "rename") return onConflict::rename;
  return base::Unexpected(base::Errorf("%q is not one of (skip|overwrite|rename)", text));
}

std::string_view onConflictName(onConflict c) {
  switch (c) {
    case onConflict::skip:
      return "skip";
    case onConflict::overwrite:
      return "overwrite";
    case onConflict::rename:
      return "rename";
  }
  return "";
}

// Puts the number before the last extension: "a.txt" with 1 gives "a (1).txt" and "a.tar.gz" gives
// "a.tar (1).gz". A dot before the last slash does not start an extension.
std::string numberedFileName(const std::string& dir, const std::string& name, int n) {
  std::string stem = name, extension;
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  return dir + "/" + base::Sprintf("%s (%d)%s", stem, n, extension);
}

bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 3 keeps the NUL byte in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Writes to a temporary file and gives it the final name only once it is complete, so a failed
// copy never leaves a partial file under that name. The temporary file sits in dir itself, which
// keeps the final move within one file system.
base::Result<std::string> writeReceivedFile(const std::string& dir, const std::string& name,
                                            onConflict policy, base::io::Reader& content) {
  if (!plainFileName(name)) {
    return base::Unexpected(
        base::Errorf("refusing inbox file name %q: not a plain file name", name));
  }
  const std::string path = dir + "/" + name;
  // Spares the copy when the outcome is already known. It does not settle the matter, as the name
  // may still be taken during the copy; the move at the end tests again.
  if (policy == onConflict::skip && exists(path)) {
    return base::Unexpected(base::Errorf("refusing to overwrite file: %w", base::ErrnoErr(EEXIST)));
  }
  std::string tmp = dir + "/.ostrel-get-XXXXXX";
  // Replaces the X characters in tmp, so the string holds the real name for the later move or
  // unlink.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::Errorf("failed to write; %w", base::ErrnoErr(errno)));
  bool placed = false;
  // Covers each return below: the temporary file is removed unless a branch has marked it as
  // placed.
  base::Defer dropTmp([&] {
    if (!placed) ::unlink(tmp.c_str());
  });
  (void)::fchmod(fd, 0644);
  // Applied before any content is written and before the file gets its final name, so it never
  // appears there without the attribute.
  if (base::Error err = util::quarantine::SetQuarantineAttr(fd)) {
    ::close(fd);
    return base::Unexpected(
        base::Errorf("failed to apply quarantine attribute to file %v: %v", path, err));
  }
  struct fdWriter final : base::io::Writer {
    explicit fdWriter(int fd) : fd(fd) {}
    base::io::IoResult Write(std::span<const uint8_t> p) override {
      size_t off = 0;
      // write may take fewer bytes than offered, so the loop goes on from the offset reached; on
      // an error that offset tells how much was written.
      while (off < p.size()) {
        ssize_t n = ::write(fd, p.data() + off, p.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {off, base::SyscallErr("write", errno)};
        off += size_t(n);
      }
      return {off, nullptr};
    }
    int fd;
  } w(fd);
  base::io::IoResult copied = base::io::Copy(w, content);
  if (copied.err) {
    ::close(fd);
    return base::Unexpected(base::Errorf("failed to write %v: %v", path, copied.err));
  }
  // Some file systems report a failed write only at close, so this is checked before the file is
  // put in place.
  if (::close(fd) != 0) {
    return base::Unexpected(base::Errorf("failed to write %v: %v", path, base::ErrnoErr(errno)));
  }
  switch (policy) {
    case onConflict::skip: {
      int e = renameNoReplace(tmp, path);
      if (e == EEXIST) {
        return base::Unexpected(base::Errorf("refusing to overwrite file: %w", base::ErrnoErr(e)));
      }
      if (e != 0) return base::Unexpected(base::Errorf("failed to write; %w", base::ErrnoErr(e)));
      placed = true;
      return path;
    }
    case onConflict::rename: {
      int e = renameNoReplace(tmp, path);
      if (e == 0) {
        placed = true;
        return path;
      }
      // Reached when the plain name could not be used. If "a.txt" and "a (1).txt" exist, the
      // result is "a (2).txt". Any error moves on to the next number, and the one from number 99
      // is reported.
      for (int n = 1; n <= 99; n++) {
        std::string numbered = numberedFileName(dir, name, n);
        e = renameNoReplace(tmp, numbered);
        if (e == 0) {
          placed = true;
          return numbered;
        }
      }
      return base::Unexpected(base::Errorf(
          "unable to find a name for writing %v, final attempt: %w", path, base::ErrnoErr(e)));
    }
    case onConflict::overwrite:
      // The old file stays until the new one replaces it in one step.
      if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return base::Unexpected(base::Errorf("unable to overwrite: %w", base::ErrnoErr(errno)));
      }
      placed = true;
      return path;
  }
  return base::Unexpected(
      base::NewError("file issue. how to resolve this conflict? no one knows."));
}

// Builds the command and binds its flags to the static cpArgs and getArgs, which the run functions
// read. Parsing therefore has to come before Exec, and a second call would bind another tree to
// the same variables.
std::shared_ptr<Command> fileCmd() {
  auto cp = std::make_shared<Command>();
  cp->Name = "cp";
  cp->ShortUsage = "larkspire file cp <files...> <target>:";
  cp->ShortHelp = "Copy file(s) to a host";
  cp->Flags = newFlagSet("cp", Stderr);
  cp->Flags->StringVar(&cpArgs.name, "name", "",
                       "alternate filename to use, especially useful when <file> is \"-\" (stdin)");
  cp->Flags->BoolVar(&cpArgs.verbose, "verbose", false, "verbose output");
  cp->Flags->BoolVar(&cpArgs.targets, "targets", false, "list possible file cp targets");
  cp->Flags->DurationVar(&cpArgs.updateInterval, "update-interval", 250 * base::Millisecond,
                         "how often to repaint the progress line; zero or negative disables "
                         "progress display entirely");
  cp->Exec = runCp;

  auto get = std::make_shared<Command>();
  get->Name = "get";
  get->ShortUsage =
      "larkspire file get [--wait] [--verbose] [--conflict=(skip|overwrite|rename)] "
      "<target-directory>";
  get->ShortHelp = "Move files out of the Larkspire file inbox";
  get->Flags = newFlagSet("get", Stderr);
  get->Flags->BoolVar(&getArgs.wait, "wait", false, "wait for a file to arrive if inbox is empty");
  get->Flags->BoolVar(&getArgs.loop, "loop", false,
                      "run get in a loop, receiving files as they come in");
  get->Flags->BoolVar(&getArgs.verbose, "verbose", false, "verbose output");
  // The flag below has no default argument of its own, so the starting policy is set here.
  getArgs.conflict = onConflict::skip;
  get->Flags->Var(std::make_unique<conflictValue>(&getArgs.conflict), "conflict",
                  "`behavior` when a conflicting (same-named) file already exists in the target "
                  "directory.\n\tskip:       skip conflicting files: leave them in the "
                  "inbox and print an error. get any non-conflicting files\n\toverwrite:  "
                  "overwrite existing file\n\trename:     write to a new number-suffixed "
                  "filename");
  // Has to follow the definition of the flag, since an unknown name stops the program. The words
  // are the ones parseOnConflict accepts.
  ffcomplete::Flag(*get->Flags, "conflict", ffcomplete::Fixed({"skip", "overwrite", "rename"}));
  get->Exec = runFileGet;

  auto file = std::make_shared<Command>();
  file->Name = "file";
  file->ShortUsage = "larkspire file <cp|get> ...";
  file->ShortHelp = "Send or receive files";
  file->Flags = newFlagSet("file", Stderr);
  file->Subcommands = {cp, get};
  return file;
}

}  // namespace cmd::larkspire::cli
