// The LocalAPI routes "file-put/", "files/" and "file-targets", and the sending side: the peer's
// block hashes decide where a send resumes, and the rest goes to the peer's "/v0/put/".
#include <algorithm>
#include <charconv>

#include "base/crypto/random.h"
#include "base/defer.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/proxy.h"
#include "base/json/json.h"
#include "feature/ruzodovu/localapi_send.h"
#include "feature/ruzodovu/multipart.h"
#include "feature/ruzodovu/ruzodovu.h"
#include "lkd/lkd.h"
#include "net/lkdial/lkdial.h"
#include "util/clientmetric/clientmetric.h"
#include "util/httphdr/httphdr.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"

namespace feature::ruzodovu {
namespace {

// Both prefixes are compared with the escaped path. An escaped slash inside a file name is
// therefore not taken for a separator when the rest of the path is split.
constexpr std::string_view kFilePutPrefix = "/localapi/v0/file-put/";
constexpr std::string_view kFilesPrefix = "/localapi/v0/files/";
// The most a peer's hash answer may hold between two values.
constexpr size_t kMaxHashValue = 4 << 10;

void writeString(base::http::ResponseWriter& w, std::string_view s) {
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Counts the bytes read from a source, reporting the total after an error, on the first read
// and when more than a second passed since the last report.
class countingReader final : public base::io::Reader {
 public:
  // The source and the clock are only borrowed and must outlive the reader.
  countingReader(base::io::Reader& src, base::Clock& clock, std::function<void(int64_t)> report)
      : src_(src), clock_(clock), report_(std::move(report)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    auto res = src_.Read(p);
    // The hook runs before the error is returned, so singleFilePut has cancelled the forwarded
    // request by the time the code reading the body sees the failure. The normal end of the source
    // is no failure and leaves that request alone.
    if (res.err && res.err != base::io::ErrEOF && onError) onError();
    total_ += static_cast<int64_t>(res.n);
    base::Time now = clock_.Now();
    // With last_ still zero the first read is reported. After a report, reads 0.4 s and 1.0 s
    // later stay silent and one 1.1 s later reports. Errors and the end report at once, so the
    // final total is not held back by the time limit.
    if (res.err || last_.IsZero() || now.Sub(last_) > base::Second) {
      last_ = now;
      report_(total_);
    }
    return res;
  }
  int64_t total() const { return total_; }
  std::function<void()> onError;  // run on a read error other than the end

 private:
  base::io::Reader& src_;
  base::Clock& clock_;
  std::function<void(int64_t)> report_;
  int64_t total_ = 0;
  base::Time last_;
};

// Bytes put back in front of the rest of a source.
class prefixedReader final : public base::io::Reader {
 public:
  // Takes over head but only borrows rest, which must outlive this reader. headErr is the error
  // met while head was being filled, or null.
  prefixedReader(std::vector<uint8_t> head, base::io::Reader& rest, base::Error headErr)
      : head_(std::move(head)), rest_(rest), headErr_(std::move(headErr)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    // A read never mixes head with the rest, so it may return less than was asked for: 10 held
    // bytes read through a 4-byte span come out as 4, 4 and 2.
    if (pos_ < head_.size()) {
      size_t n = std::min(p.size(), head_.size() - pos_);
      std::copy_n(head_.data() + pos_, n, p.data());
      pos_ += n;
      return {n, nullptr};
    }
    // The stored error appears only after head is used up, so bytes read before the failure are
    // still delivered. From then on it is returned each time and the rest is not touched.
    if (headErr_) return {0, headErr_};
    return rest_.Read(p);
  }

 private:
  std::vector<uint8_t> head_;
  size_t pos_ = 0;
  base::io::Reader& rest_;
  base::Error headErr_;
};

// A reader borrowed as a request body; closing it does nothing.
class borrowedBody final : public base::io::ReadCloser {
 public:
  // A request owns its body through a unique_ptr, but the reader sent by singleFilePut is a local
  // there or belongs to its resumed value. This wrapper can be owned and destroyed without
  // affecting that reader.
  explicit borrowedBody(base::io::Reader& r) : r_(r) {}
  base::io::IoResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
  base::Error Close() override { return nullptr; }

 private:
  base::io::Reader& r_;
};

// Passes everything to w and remembers the status.
class statusRecorder final : public base::http::ResponseWriter {
 public:
  explicit statusRecorder(base::http::ResponseWriter& w) : w_(w) {}
  base::http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // Only the first status is kept; later ones are still passed on but do not change what
    // status() returns.
    if (status_ == 0) status_ = code;
    w_.WriteHeader(code);
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    // A body written without a status counts as 200, the usual rule for HTTP handlers. If neither
    // call comes, status() stays 0, which singleFilePut takes as a failed send.
    if (status_ == 0) status_ = 200;
    return w_.Write(p);
  }
  base::Error Flush() override { return w_.Flush(); }
  int status() const { return status_; }

 private:
  base::http::ResponseWriter& w_;
  int status_ = 0;
};

}  // namespace

// Asks the decoder first and reads from the peer only when it needs more, because one chunk can
// hold several values. The result is a checksum, nullopt at the end of the answer, or an error for
// malformed JSON, a checksum fromWire refuses or a failed read.
base::Result<std::optional<blockChecksum>> hashStream::next() {
  for (;;) {
    blockChecksumWire v;
    base::Error err = dec_.Decode(v);
    if (!err) {
      auto b = fromWire(std::move(v));
      if (!b) return base::Unexpected(b.error());
      return std::optional<blockChecksum>(std::move(*b));
    }
    if (err == base::json::ErrEOF) return std::nullopt;
    if (err != base::json::ErrNeedMore) return base::Unexpected(err);
    // The difference is what was fed but not yet consumed. Testing it before each further read
    // keeps a value that never ends from filling memory: with 4000 bytes pending another chunk is
    // read, with 5000 the answer is refused.
    if (fed_ - dec_.InputOffset() > kMaxHashValue)
      return base::Unexpected(base::NewError("hash value too large"));
    char chunk[4096];
    auto [n, rerr] = r_.Read(std::span(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
    // The bytes are fed before the error is examined, since a read may return its last data
    // together with the end of the stream.
    dec_.Feed(std::string_view(chunk, n));
    fed_ += n;
    if (rerr == base::io::ErrEOF) {
      // After the input is marked complete the loop returns to Decode instead of stopping, because
      // a last value may still sit in the decoder.
      dec_.Finish();
    } else if (rerr) {
      return base::Unexpected(rerr);
    }
  }
}

// Compares src with the peer's hashes block by block and stops at the first one that does not
// count. out.offset is the number of bytes matched, and out.r yields what follows them. With a
// block size of B and a peer holding two and a half matching blocks, the offset ends at 2B and the
// half block is put back in front of src. out.r borrows src, so src must outlive it.
resumed resumeReader(base::io::Reader& src, const nextBlockFn& next) {
  resumed out;
  if (!next) {
    out.r = std::make_unique<prefixedReader>(std::vector<uint8_t>{}, src, nullptr);
    return out;
  }
  std::vector<uint8_t> buf(kBlockSize);
  for (;;) {
    auto b = next();
    // Here src stands right behind the last matched block, so there is nothing to put back. If the
    // hash answer failed, the offset reached so far stays valid, because those blocks were already
    // compared.
    if (!b || !b->has_value()) {
      out.r = std::make_unique<prefixedReader>(std::vector<uint8_t>{}, src, nullptr);
      if (!b) out.err = b.error();
      return out;
    }
    const blockChecksum& bc = **b;
    // The size comes from the peer and becomes the length of a span over buf, so its range must be
    // checked before the read below.
    if (bc.Algorithm != "sha256" || bc.Size < 0 || bc.Size > kBlockSize) {
      out.r = std::make_unique<prefixedReader>(std::vector<uint8_t>{}, src, nullptr);
      out.err = base::NewError("invalid block size or hashing algorithm");
      return out;
    }
    // A source that ends early is not an error at this point: the short count fails the
    // whole-block test, and the bytes read are put back.
    auto [n, err] = base::io::ReadFull(src, std::span(buf.data(), static_cast<size_t>(bc.Size)));
    if (err == base::io::ErrEOF || err == base::io::ErrUnexpectedEOF) err = nullptr;
    // Only whole blocks count, so that a resume starts on a block boundary; the peer's last,
    // short block is sent again.
    if (n == static_cast<size_t>(kBlockSize) && !err &&
        base::crypto::Sha256Sum(std::span(buf.data(), n)) == bc.Checksum) {
      out.offset += static_cast<int64_t>(n);
      continue;
    }
    // These bytes have already left src, so they must go in front of it or the peer would miss
    // them. A real read error goes along and surfaces once they have been delivered.
    out.r = std::make_unique<prefixedReader>(std::vector<uint8_t>(buf.begin(), buf.begin() + n),
                                             src, err);
    return out;
  }
}

// ---- progress ----

outgoingProgress::outgoingProgress(Sink sink, base::Clock& clock)
    : sink_(std::move(sink)), clock_(clock) {}

// Keeps only the newest record for each ID, so frequent updates of a file take one entry. The
// batch is swapped out under the lock and handed over after it is released, so a slow sink does
// not block other updates. No timer is involved: a record that is not yet due waits for a later
// update or notify.
void outgoingProgress::update(const vav::OutgoingFile& f) {
  std::map<std::string, vav::OutgoingFile> taken;
  {
    std::lock_guard lk(mu_);
    pending_[f.ID] = f;
    base::Time now = clock_.Now();
    if (now.Sub(last_) >= base::Second) {
      taken.swap(pending_);
      last_ = now;
    }
  }
  if (!taken.empty() && sink_) sink_(taken);
}

// Skips the one-second wait but restarts it by setting last_. With nothing pending it does
// nothing, so a call right after an update that already delivered its batch causes no second
// delivery.
void outgoingProgress::notify() {
  std::map<std::string, vav::OutgoingFile> taken;
  {
    std::lock_guard lk(mu_);
    if (pending_.empty()) return;
    taken.swap(pending_);
    last_ = clock_.Now();
  }
  if (sink_) sink_(taken);
}

// ---- sending ----

bool singleFilePut(const base::Context& ctx, const sendEnv& env, outgoingProgress& progress,
                   base::http::ResponseWriter& w, base::io::Reader& src,
                   const base::http::URL& peerURL, vav::OutgoingFile rec) {
  // rec is this call's own copy. The lambdas below change it by reference, and progress stores a
  // copy at each update.
  rec.Started = env.clock->Now();
  progress.update(rec);
  progress.notify();
  countingReader* countedPtr = nullptr;
  // Each return below calls this once, so the record does not stay unfinished. The total is read
  // afresh because the last report may be up to a second old; countedPtr is still null if no
  // counting reader exists yet.
  auto finish = [&](bool succeeded) {
    if (countedPtr != nullptr) rec.Sent = countedPtr->total();
    rec.Finished = true;
    rec.Succeeded = succeeded;
    progress.update(rec);
    progress.notify();
  };
  // A source that fails (the local client went away) ends the forwarded request too, so the
  // peer sees the body cut off instead of waiting for the rest.
  auto [sendCtx, abortSend] = base::WithCancel(ctx);
  base::Defer endSend([&] { abortSend(); });
  // Counts everything taken from the source, including the blocks resumeReader only hashes and
  // skips. A 1000-byte file resumed at 400 therefore ends with Sent at 1000, not 600.
  countingReader counted(src, *env.clock, [&](int64_t n) {
    rec.Sent = n;
    progress.update(rec);
  });
  counted.onError = [&] { abortSend(); };
  countedPtr = &counted;

  base::http::Client client;
  client.Transport = env.transport;
  const std::string base = peerURL.String();
  // The ten seconds cover only the request for the hashes. The transfer itself runs under sendCtx,
  // which derives from ctx and does not inherit this limit.
  auto [hctx, cancel] = base::WithTimeout(ctx, 10 * base::Second);
  base::Defer stop([&] { cancel(); });
  auto hreq = base::http::NewRequest(hctx, "GET", base + "/v0/put/" + rec.Name);
  if (!hreq) {
    base::http::Error(w, "bogus peer URL", 500);
    finish(false);
    return false;
  }
  std::optional<base::http::Response> hres;
  resumed res;
  // Hashes only save work, so failing to get them does not stop the send: res stays empty, the
  // offset stays 0 and the whole file goes out. Statuses 404 and 405 take the same path without a
  // log line.
  if (auto got = client.Do(*hreq); !got) {
    env.logf("could not fetch remote hashes: %v", got.error());
  } else {
    hres.emplace(std::move(*got));
    if (hres->StatusCode == 200) {
      const base::Time t0 = env.clock->Now();
      hashStream js(*hres->Body);
      res = resumeReader(counted, [&] { return js.next(); });
      if (res.err) env.logf("reader could not be fully resumed: %v", res.err);
      // A resume that stopped early is still usable, since res.r continues exactly at res.offset.
      // Clearing the error does not hide a failing source: its error is also kept in the
      // prefixedReader and ends the body during the send.
      res.err = nullptr;
      res.took = env.clock->Since(t0).Round(base::Millisecond);
    } else if (hres->StatusCode != 404 && hres->StatusCode != 405) {
      env.logf("fetch remote hashes status code: %d", hres->StatusCode);
    }
  }
  base::Defer closeHashes([&] {
    if (hres && hres->Body) (void)hres->Body->Close();
  });
  // res.r is set only if a 200 answer was processed. Either way the bytes pass through counted, so
  // progress and the abort on a read error keep working.
  base::io::Reader& rest = res.r ? *res.r : static_cast<base::io::Reader&>(counted);

  base::http::Request out;
  out.Method = "PUT";
  // rec.Name is in escaped form. Path takes the decoded name and RawPath the escaped one, so the
  // peer gets the same escaping that the hash request used.
  auto name = unescapePathSegment(rec.Name);
  if (!name) {
    base::http::Error(w, "bogus outreq", 500);
    finish(false);
    return false;
  }
  out.URL.Path = "/v0/put/" + *name;
  out.URL.RawPath = "/v0/put/" + rec.Name;
  out.Host = "peer";
  out.Body = std::make_unique<borrowedBody>(rest);
  out.ContentLength = rec.DeclaredSize;
  out = std::move(out).WithContext(sendCtx);
  // The header and the length must change together: 1000 declared bytes resumed at 400 leave a
  // body of 600 that starts at 400. A negative length means the size is unknown and is left alone.
  if (res.offset > 0) {
    env.logf("resuming put at offset %d after %v", res.offset, res.took);
    util::httphdr::Range rg{res.offset, 0};
    out.Header.Set("Range", util::httphdr::FormatRange(std::span(&rg, 1)).value_or(""));
    if (out.ContentLength >= 0) out.ContentLength -= res.offset;
  }
  base::http::ReverseProxy proxy;
  proxy.Transport = env.transport;
  proxy.FlushInterval = -1 * base::Nanosecond;
  proxy.Rewrite = [&](base::http::ProxyRequest& pr) {
    pr.SetURL(peerURL);
    pr.Out.Host = "peer";
    pr.Out.ContentLength = out.ContentLength;
  };
  statusRecorder rw(w);
  proxy.ServeHTTP(rw, out);
  // Only a 2xx answer of the peer means it took the file.
  finish(rw.status() >= 200 && rw.status() < 300);
  // This is also true when the peer refused the file. The refusal shows in the status, which
  // multiFilePost checks separately.
  return true;
}

namespace {

// The whole answer of a multi-file request, held until it ends.
class multiFilePostResponseWriter final : public base::http::ResponseWriter {
 public:
  base::http::Header& Header() override { return header_; }
  // A later code replaces an earlier one, so after each file multiFilePost sees the latest status
  // that was set.
  void WriteHeader(int code) override { statusCode_ = code; }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    body_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }
  int status() const { return statusCode_; }
  // Headers go first, then the status, then the body, since headers cannot be changed once the
  // status is out. A status of 0 was never set and is not written.
  base::Error flushTo(base::http::ResponseWriter& w) {
    // The peers' lengths describe single answers, not the collected body.
    header_.Del("Content-Length");
    for (const auto& [k, vs] : header_)
      for (const auto& v : vs) w.Header().Add(k, v);
    if (statusCode_ != 0) w.WriteHeader(statusCode_);
    if (!body_.empty()) {
      auto [n, err] =
          w.Write(std::span(reinterpret_cast<const uint8_t*>(body_.data()), body_.size()));
      return err;
    }
    return nullptr;
  }

 private:
  base::http::Header header_;
  int statusCode_ = 0;
  std::string body_;
};

std::string randomID() {
  uint8_t b[15];
  base::crypto::RandomBytes(b);
  return base::HexEncode(std::span<const uint8_t>(b, sizeof b));
}

// When this returns null the 500 answer has already been written, so the caller must return
// without writing anything more.
std::shared_ptr<Extension> findExt(localapi::Handler& h, base::http::ResponseWriter& w) {
  std::shared_ptr<Extension> e;
  if (h.LocalBackend() != nullptr) e = h.LocalBackend()->GetExt<Extension>();
  if (e == nullptr) base::http::Error(w, "misconfigured larkdrop extension", 500);
  return e;
}

template <class T>
void writeJSON(base::http::ResponseWriter& w, const T& v) {
  // Encoding comes before any header is set, so a failure can still be answered as a plain 500.
  auto js = base::json::Marshal(v);
  if (!js) {
    base::http::Error(w, js.error().String(), 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  js->push_back('\n');
  writeString(w, *js);
}

}  // namespace

// Handles the parts strictly in the order they arrive: the manifest, then one singleFilePut for
// each file. The first failure ends the batch, and files sent before it are not taken back.
void multiFilePost(const base::Context& ctx, const sendEnv& env, outgoingProgress& progress,
                   base::http::ResponseWriter& w, base::http::Request& r,
                   const base::http::URL& peerURL, const std::string& peerID) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string ct = r.Header.Get("Content-Type");
  if (parseMediaType(ct, &type, &params)) {
    base::http::Error(w, base::Sprintf("invalid Content-Type for multipart POST: %s", ct), 400);
    return;
  }
  std::string boundary;
  for (auto& [k, v] : params)
    if (k == "boundary") boundary = v;
  multiFilePostResponseWriter held;
  // Runs on each return below, so the client gets one combined answer even after an error. It must
  // be declared after held, so that it runs before held is destroyed. The Content-Type error above
  // goes straight to w.
  base::Defer flush([&] {
    if (auto err = held.flushTo(w)) env.logf("error: multiFilePostResponseWriter.Flush(): %s", err);
  });
  multipartReader mr(*r.Body, boundary);
  std::map<std::string, vav::OutgoingFile> manifest;
  for (bool first = true;; first = false) {
    auto p = mr.NextPart();
    if (!p) {
      base::http::Error(held, base::Sprintf("failed to decode multipart/form-data: %s", p.error()),
                        400);
      return;
    }
    if (!p->has_value()) return;
    auto& part = **p;
    if (first) {
      if (part.header.Get("Content-Type") != "application/json") {
        base::http::Error(held, "first MIME part must be a JSON map of filename -> size", 400);
        return;
      }
      // The manifest is read with a limit of 1 MiB and decoded as a list of OutgoingFile. If a
      // name occurs twice, the later entry wins the lookup.
      auto raw = base::io::ReadAll(*part.body, 1 << 20);
      std::vector<vav::OutgoingFile> list;
      base::Error err = raw ? base::json::Unmarshal(*raw, list) : raw.error();
      if (err) {
        base::http::Error(held, base::Sprintf("invalid manifest: %s", err), 400);
        return;
      }
      for (auto& f : list) {
        manifest[f.Name] = f;
        // Reporting each listed file now makes the ones still waiting visible before their turn
        // comes.
        progress.update(f);
      }
      continue;
    }
    std::string fname = part.fileName;
    // Either kind of slash counts as a separator, so dir/a.txt and dir\a.txt are both looked up as
    // a.txt.
    if (size_t slash = fname.find_last_of("/\\"); slash != std::string::npos)
      fname = fname.substr(slash + 1);
    vav::OutgoingFile rec;
    if (auto it = manifest.find(fname); it != manifest.end()) rec = it->second;
    (void)peerID;
    if (!singleFilePut(ctx, env, progress, held, *part.body, peerURL, rec)) return;
    if (held.status() >= 400) {
      env.logf("error: singleFilePut: failed with status %d", held.status());
      return;
    }
  }
}

// PUT sends one file, with the node ID and the name in the path; POST sends a multipart form, with
// only the node ID there. Permission, method, target and peer URL are all checked before the body
// is read.
void serveFilePutWith(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r,
                      const std::function<std::shared_ptr<base::http::RoundTripper>()>& transport) {
  localFilePutCounter().Add(1);
  if (!h.PermitWrite) {
    base::http::Error(w, "file access denied", 403);
    return;
  }
  if (r.Method != "PUT" && r.Method != "POST") {
    base::http::Error(w, "want PUT to put file", 400);
    return;
  }
  auto ext = findExt(h, w);
  if (ext == nullptr) return;
  auto targets = ext->FileTargets();
  if (!targets) {
    base::http::Error(w, targets.error().String(), 500);
    return;
  }
  const std::string raw = r.URL.EscapedPath();
  if (!raw.starts_with(kFilePutPrefix)) {
    base::http::Error(w, "misconfigured", 500);
    return;
  }
  std::string_view rest = std::string_view(raw).substr(kFilePutPrefix.size());
  std::string id, name;
  if (r.Method == "PUT") {
    // Splits at the first slash: n1/my%20file.txt gives the ID n1 and the name my%20file.txt. The
    // name stays escaped, because singleFilePut puts it into the peer's URL unchanged.
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      base::http::Error(w, "bogus URL", 400);
      return;
    }
    id = rest.substr(0, slash);
    name = rest.substr(slash + 1);
  } else {
    id = rest;
  }
  // The client supplies only an ID, which must match one of the extension's targets; the address
  // comes from that target. The pointer refers into targets, which must stay unchanged while it is
  // used.
  const apitype::FileTarget* target = nullptr;
  for (const auto& t : *targets)
    if (t.Node && t.Node->StableID.String() == id) target = &t;
  if (target == nullptr) {
    base::http::Error(w, "node not found", 404);
    return;
  }
  auto peerURL = base::http::ParseURL(target->PeerAPIURL);
  if (!peerURL) {
    base::http::Error(w, "bogus peer URL", 500);
    return;
  }
  sendEnv env{&ext->Clock(), transport(), h.Logger()};
  outgoingProgress progress(
      [ext](const std::map<std::string, vav::OutgoingFile>& m) { ext->updateOutgoingFiles(m); },
      ext->Clock());
  // Declared after progress so that it runs while progress still exists. It delivers records the
  // one-second limit held back, such as manifest entries whose files were never sent.
  base::Defer handOn([&] { progress.notify(); });
  if (r.Method == "PUT") {
    vav::OutgoingFile rec;
    rec.ID = randomID();
    rec.PeerID = larkcfg::StableNodeID(id);
    rec.Name = name;
    rec.DeclaredSize = r.ContentLength;
    singleFilePut(r.Context(), env, progress, w, *r.Body, *peerURL, rec);
    return;
  }
  multiFilePost(r.Context(), env, progress, w, r, *peerURL, id);
}

// The transport is looked up through a callback, which runs only after the request has passed its
// checks. It yields null if there is no backend or no dialer is set.
void serveFilePut(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  serveFilePutWith(h, w, r, [&h]() -> std::shared_ptr<base::http::RoundTripper> {
    auto* sys = h.LocalBackend() ? h.LocalBackend()->Sys() : nullptr;
    if (sys != nullptr && sys->Dialer.IsSet()) return sys->Dialer.Get()->PeerAPITransport();
    return nullptr;
  });
}

// With nothing after the prefix the waiting files are listed; otherwise the rest is one escaped
// file name to delete or read. Even listing needs write permission.
void serveFiles(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) {
    base::http::Error(w, "file access denied", 403);
    return;
  }
  auto ext = findExt(h, w);
  if (ext == nullptr) return;
  const std::string raw = r.URL.EscapedPath();
  if (!raw.starts_with(kFilesPrefix)) {
    base::http::Error(w, "misconfigured", 500);
    return;
  }
  std::string_view suffix = std::string_view(raw).substr(kFilesPrefix.size());
  if (suffix.empty()) {
    if (r.Method != "GET") {
      base::http::Error(w, "want GET to list files", 400);
      return;
    }
    const std::string ws = r.URL.Query().Get("waitsec");
    base::Result<std::optional<std::vector<apitype::WaitingFile>>> files;
    if (ws.empty() || ws == "0") {
      files = ext->WaitingFiles();
    } else {
      int64_t secs = 0;
      // The whole value must be a number: 10 is accepted, 10s is not.
      auto [p, ec] = std::from_chars(ws.data(), ws.data() + ws.size(), secs);
      if (ec != std::errc() || p != ws.data() + ws.size()) {
        base::http::Error(w, "invalid waitsec", 400);
        return;
      }
      const base::Time deadline = base::Now().Add(secs * base::Second);
      auto [ctx, cancel] = base::WithDeadline(r.Context(), deadline);
      files = ext->AwaitWaitingFiles(ctx);
      cancel();
      // The deadline decides what an error means. Before it, waiting really failed and the answer
      // is 500; after it, no file arrived in time, which is a normal answer without files.
      if (!files && base::Now().Before(deadline)) {
        base::http::Error(w, files.error().String(), 500);
        return;
      }
      if (!files) files = std::optional<std::vector<apitype::WaitingFile>>{};
    }
    if (!files) {
      base::http::Error(w, files.error().String(), 500);
      return;
    }
    writeJSON(w, *files);
    return;
  }
  auto name = unescapePathSegment(suffix);
  if (!name) {
    base::http::Error(w, "bad filename", 400);
    return;
  }
  if (r.Method == "DELETE") {
    auto m = ext->mgr();
    base::Error err = m ? m->DeleteFile(*name) : ErrNoStorage;
    if (err) {
      base::http::Error(w, err.String(), 500);
      return;
    }
    w.WriteHeader(204);
    return;
  }
  auto f = ext->OpenFile(*name);
  if (!f) {
    base::http::Error(w, f.error().String(), 500);
    return;
  }
  // The length goes out ahead of the data, so a client can tell a body that was cut short. The
  // result of the copy is dropped, and no error answer follows.
  w.Header().Set("Content-Length", std::to_string(f->size));
  w.Header().Set("Content-Type", "application/octet-stream");
  (void)base::io::Copy(w, *f->r);
  (void)f->r->Close();
}

// Read permission is enough here, unlike for sending or fetching files.
void serveFileTargets(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitRead) {
    base::http::Error(w, "access denied", 403);
    return;
  }
  if (r.Method != "GET") {
    base::http::Error(w, "want GET to list targets", 400);
    return;
  }
  auto ext = findExt(h, w);
  if (ext == nullptr) return;
  auto targets = ext->FileTargets();
  if (!targets) {
    localapi::WriteErrorJSON(w, targets.error());
    return;
  }
  writeJSON(w, *targets);
}

}  // namespace feature::ruzodovu
