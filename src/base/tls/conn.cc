// The TLS connection: an SSL object between two memory BIOs, pumped over the underlying Conn.
//
// Locking. ssl_mu_ guards the SSL object, its BIOs and the outgoing queue, and is held only for
// non-blocking OpenSSL calls on memory. Blocking I/O on the underlying Conn happens outside it:
// the (single) reader reads records into the read BIO, then takes ssl_mu_ to decrypt; output
// produced by any OpenSSL call is appended to out_ and written by whichever thread holds the
// flusher role, in queue order. So a Read blocked on the network never blocks a Write.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/defer.h"
#include "base/format.h"
#include "base/netip/netip.h"
#include "base/tls/internal.h"

namespace base::tls {
namespace {

using detail::FromDER;
using detail::OpenSSLError;
using detail::ToDER;
using detail::X509Ptr;

inline const Error& ErrShutdown = Sentinel("tls: protocol is shutdown");

// The largest plaintext handed to one SSL_write, so that a large Write does not buffer all of
// its ciphertext at once.
constexpr size_t kWriteChunk = 64 << 10;
// Bytes read from the underlying Conn at a time: a little more than one full record.
constexpr size_t kReadChunk = 17 << 10;

std::vector<std::string> ChainDER(STACK_OF(X509) * chain) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_X509_num(chain); i++) out.push_back(ToDER(sk_X509_value(chain, i)));
  return out;
}

// The leaf, then the other certificates of chain (which may or may not repeat the leaf).
std::vector<std::string> PresentedChain(X509* leaf, STACK_OF(X509) * chain) {
  std::vector<std::string> out;
  if (leaf) out.push_back(ToDER(leaf));
  for (int i = 0; i < sk_X509_num(chain); i++) {
    X509* x = sk_X509_value(chain, i);
    if (leaf && X509_cmp(x, leaf) == 0) continue;
    out.push_back(ToDER(x));
  }
  return out;
}

std::string SubjectOf(X509* x) {
  if (!x) return "?";
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

// Reads a big-endian length of n bytes at *p, advancing it, if the input holds it.
bool ReadLen(const unsigned char*& p, const unsigned char* end, int n, size_t* out) {
  if (end - p < n) return false;
  size_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | *p++;
  *out = v;
  return true;
}

// The host name of a server_name extension body (RFC 6066), empty when absent or malformed.
std::string ParseSNI(const unsigned char* d, size_t n) {
  const unsigned char *p = d, *end = d + n;
  size_t list;
  if (!ReadLen(p, end, 2, &list) || list > static_cast<size_t>(end - p)) return {};
  end = p + list;
  while (p < end) {
    size_t type, len;
    if (!ReadLen(p, end, 1, &type) || !ReadLen(p, end, 2, &len)) return {};
    if (len > static_cast<size_t>(end - p)) return {};
    if (type == 0) {
      std::string name(reinterpret_cast<const char*>(p), len);
      if (name.find('\0') != std::string::npos) return {};
      return name;
    }
    p += len;
  }
  return {};
}

// The protocols of an ALPN extension body (RFC 7301); empty when malformed.
std::vector<std::string> ParseALPN(const unsigned char* d, size_t n) {
  std::vector<std::string> out;
  const unsigned char *p = d, *end = d + n;
  size_t list;
  if (!ReadLen(p, end, 2, &list) || list != static_cast<size_t>(end - p)) return {};
  while (p < end) {
    size_t len;
    if (!ReadLen(p, end, 1, &len) || len == 0 || len > static_cast<size_t>(end - p)) return {};
    out.emplace_back(reinterpret_cast<const char*>(p), len);
    p += len;
  }
  return out;
}

class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<net::Conn> raw, Config cfg, bool server)
      : raw_(std::move(raw)), cfg_(std::move(cfg)), server_(server) {
    setup_err_ = Setup();
  }
  ~TlsConn() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  Error Handshake(const Context& ctx) override;
  io::IoResult Read(std::span<uint8_t> p) override;
  io::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return raw_->Close(); }
  Error CloseWrite() override;
  Error SetDeadline(Time t) override {
    if (Error e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(Time t) override {
    std::lock_guard lk(dl_mu_);
    rdl_ = t;
    return interrupted_ ? nullptr : raw_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(Time t) override {
    std::lock_guard lk(dl_mu_);
    wdl_ = t;
    return interrupted_ ? nullptr : raw_->SetWriteDeadline(t);
  }
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  tls::ConnectionState ConnectionState() const override;
  net::Conn& NetConn() override { return *raw_; }

 private:
  Error Setup();
  Error SetupServer();
  Error SetupClient();
  Error RunHandshake(const Context& ctx);
  Error HandshakeLoop(const Context& ctx);
  // Cuts a handshake short for its context: deadlines in the past on the underlying conn.
  void Interrupt();
  // The error of a failed handshake step.
  Error HandshakeErrorLocked();

  // Moves what OpenSSL has produced into out_; reports whether out_ holds anything.
  bool DrainLocked();
  // Writes out_ to the underlying conn. With wait, returns once everything queued so far is
  // written (or writing failed); without, returns at once if another thread is writing.
  Error Flush(bool wait);
  // Reads once from the underlying conn into the read BIO. Callers are serialised (hs_mu_ or
  // read_mu_).
  Error Fill();

  static int VerifyCallback(X509_STORE_CTX* sctx, void* arg);
  static int ClientHelloCallback(SSL* ssl, int* alert, void* arg);
  static int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg);
  static void KeyLog(const SSL* ssl, const char* line);
  static TlsConn* Of(const SSL* ssl) { return static_cast<TlsConn*>(SSL_get_app_data(ssl)); }

  const std::unique_ptr<net::Conn> raw_;
  const Config cfg_;
  const bool server_;
  Error setup_err_;  // a configuration error, returned by the handshake
  SSL_CTX* ctx_ = nullptr;
  std::vector<X509Ptr> leaves_;  // server: the parsed leaves of cfg_.Certificates

  mutable std::mutex ssl_mu_;         // guards the fields down to cert_err_
  SSL* ssl_ = nullptr;                // owns rbio_ and wbio_
  BIO* rbio_ = nullptr;               // network -> SSL
  BIO* wbio_ = nullptr;               // SSL -> network
  std::string out_;                   // bytes for the network, in order
  bool flushing_ = false;             // a thread is writing out_
  bool writing_ = false;              // a Write is in progress; it flushes all of out_
  std::condition_variable flush_cv_;  // signalled when flushing_ clears
  Error write_err_;                   // sticky: the record stream is broken
  bool shutdown_ = false;             // close_notify sent
  bool hello_seen_ = false;           // server: the certificate has been chosen
  std::string sni_;                   // server: the name the client asked for
  std::optional<std::vector<std::string>> protos_;  // server: NextProtosForClient's list
  std::vector<std::vector<std::string>> verified_;
  Error verify_err_;  // why the peer's certificate was refused
  Error cert_err_;    // server: why no certificate could be chosen

  std::mutex hs_mu_;  // serialises handshakes
  std::atomic<bool> hs_done_{false};
  Error hs_err_;  // written before hs_done_ is set, immutable after

  std::mutex read_mu_;  // serialises Read; guards read_err_
  Error read_err_;      // sticky: EOF or a decryption failure

  std::mutex write_mu_;  // serialises Write and CloseWrite

  std::mutex dl_mu_;          // guards the deadline state below
  Time rdl_, wdl_;            // the deadlines the caller set
  bool hs_active_ = false;    // a context-bound handshake may be interrupted
  bool interrupted_ = false;  // the underlying deadlines are forced into the past
};

Error TlsConn::Setup() {
  if (cfg_.MinVersion != VersionTLS12 && cfg_.MinVersion != VersionTLS13) {
    return Errorf("tls: unsupported MinVersion %s", VersionName(cfg_.MinVersion));
  }
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_method());
  if (!ctx_) return OpenSSLError("new context");
  SSL_CTX_set_min_proto_version(ctx_, cfg_.MinVersion);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_verify_callback(ctx_, &TlsConn::VerifyCallback, nullptr);
  if (cfg_.KeyLogWriter) SSL_CTX_set_keylog_callback(ctx_, &TlsConn::KeyLog);

  ssl_ = SSL_new(ctx_);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !rbio_ || !wbio_) {
    BIO_free(rbio_);
    BIO_free(wbio_);
    rbio_ = wbio_ = nullptr;
    return OpenSSLError("new connection");
  }
  // An empty memory BIO means "no data yet", not end of stream.
  BIO_set_mem_eof_return(rbio_, -1);
  BIO_set_mem_eof_return(wbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_app_data(ssl_, this);
  return server_ ? SetupServer() : SetupClient();
}

Error TlsConn::SetupClient() {
  SSL_set_connect_state(ssl_);
  X509_STORE* store = cfg_.RootCAs ? cfg_.RootCAs->data().Store() : detail::SystemStore();
  SSL_CTX_set_cert_store(ctx_, store);  // takes our reference
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);

  const std::string& name = cfg_.ServerName;
  if (name.empty() && !cfg_.InsecureSkipVerify) {
    return NewError("tls: either ServerName or InsecureSkipVerify must be set in the Config");
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!name.empty()) {
    if (netip::ParseAddr(name)) {
      // An IP literal: checked against IP SANs and, as RFC 6066 asks, not sent as SNI.
      if (!X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())) {
        return Errorf("tls: invalid ServerName %q", name);
      }
    } else {
      if (name.find('\0') != std::string::npos || !SSL_set_tlsext_host_name(ssl_, name.c_str()) ||
          !SSL_set1_host(ssl_, name.c_str())) {
        ERR_clear_error();
        return Errorf("tls: invalid ServerName %q", name);
      }
    }
  }
  if (!cfg_.NextProtos.empty()) {
    std::string wire;
    for (const auto& p : cfg_.NextProtos) {
      if (p.empty() || p.size() > 255) return Errorf("tls: invalid NextProtos value %q", p);
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return OpenSSLError("set ALPN protocols");
    }
  }
  if (!cfg_.Certificates.empty()) {
    const Certificate& c = cfg_.Certificates.front();
    X509Ptr leaf = c.Chain.empty() ? nullptr : FromDER(c.Chain.front());
    if (!leaf || !c.Key.IsValid())
      return NewError("tls: invalid certificate in Config.Certificates");
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (size_t i = 1; i < c.Chain.size(); i++) {
      if (X509* x = FromDER(c.Chain[i]).release(); x && !sk_X509_push(chain, x)) X509_free(x);
    }
    int ok = SSL_use_cert_and_key(ssl_, leaf.get(), c.Key.data()->pkey, chain, 1);
    sk_X509_pop_free(chain, X509_free);
    if (ok != 1) return OpenSSLError("use certificate");
  }
  return nullptr;
}

Error TlsConn::SetupServer() {
  SSL_set_accept_state(ssl_);
  if (cfg_.Certificates.empty() && !cfg_.GetCertificate) {
    return NewError("tls: neither Certificates nor GetCertificate set in the Config");
  }
  for (const auto& c : cfg_.Certificates) {
    X509Ptr leaf = c.Chain.empty() ? nullptr : FromDER(c.Chain.front());
    if (!leaf || !c.Key.IsValid())
      return NewError("tls: invalid certificate in Config.Certificates");
    leaves_.push_back(std::move(leaf));
  }
  // Tickets are only useful with keys shared across connections, which a connection-scoped
  // context does not have.
  SSL_set_num_tickets(ssl_, 0);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_client_hello_cb(ctx_, &TlsConn::ClientHelloCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx_, &TlsConn::SelectALPN, nullptr);
  switch (cfg_.ClientAuth) {
    case ClientAuthType::NoClientCert:
      SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuthType::RequestClientCert:
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuthType::RequireAndVerifyClientCert: {
      X509_STORE* store = cfg_.ClientCAs ? cfg_.ClientCAs->data().Store() : detail::SystemStore();
      SSL_CTX_set_cert_store(ctx_, store);
      SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
    }
  }
  return nullptr;
}

// ---- callbacks (run inside OpenSSL calls, so with ssl_mu_ held) ----

int TlsConn::VerifyCallback(X509_STORE_CTX* sctx, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsConn* c = Of(ssl);
  std::vector<std::string> raw =
      PresentedChain(X509_STORE_CTX_get0_cert(sctx), X509_STORE_CTX_get0_untrusted(sctx));
  std::vector<std::vector<std::string>> chains;
  bool verify = c->server_ ? c->cfg_.ClientAuth == ClientAuthType::RequireAndVerifyClientCert
                           : !c->cfg_.InsecureSkipVerify;
  if (verify) {
    if (X509_verify_cert(sctx) != 1) {
      int code = X509_STORE_CTX_get_error(sctx);
      std::string why = Sprintf("%s (depth %d: %s)", X509_verify_cert_error_string(code),
                                X509_STORE_CTX_get_error_depth(sctx),
                                SubjectOf(X509_STORE_CTX_get_current_cert(sctx)));
      c->verify_err_ = c->server_ ? Errorf("tls: failed to verify client certificate: %s", why)
                                  : Errorf("tls: failed to verify certificate for %q: %s",
                                           c->cfg_.ServerName, why);
      return 0;
    }
    chains.push_back(ChainDER(X509_STORE_CTX_get0_chain(sctx)));
  }
  if (c->cfg_.VerifyPeerCertificate) {
    if (Error e = c->cfg_.VerifyPeerCertificate(raw, chains)) {
      c->verify_err_ = e;
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  if (c->cfg_.VerifyConnection) {
    tls::ConnectionState st;
    if (c->server_) {
      st.ServerName = c->sni_;
    } else if (!netip::ParseAddr(c->cfg_.ServerName)) {
      st.ServerName = c->cfg_.ServerName;
    }
    st.PeerCertificates = raw;
    st.VerifiedChains = chains;
    if (Error e = c->cfg_.VerifyConnection(st)) {
      c->verify_err_ = e;
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  c->verified_ = std::move(chains);
  return 1;
}

int TlsConn::ClientHelloCallback(SSL* ssl, int* alert, void*) {
  TlsConn* c = Of(ssl);
  if (c->hello_seen_) return SSL_CLIENT_HELLO_SUCCESS;  // the second hello after a retry
  c->hello_seen_ = true;
  ClientHelloInfo info;
  const unsigned char* d;
  size_t n;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &d, &n))
    info.ServerName = ParseSNI(d, n);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &d, &n)) {
    info.SupportedProtos = ParseALPN(d, n);
  }
  c->sni_ = info.ServerName;
  if (c->cfg_.NextProtosForClient) c->protos_ = c->cfg_.NextProtosForClient(info);

  std::shared_ptr<const Certificate> picked;
  if (c->cfg_.GetCertificate) {
    auto r = c->cfg_.GetCertificate(info);
    if (!r) {
      c->cert_err_ = Errorf("tls: get certificate: %w", r.error());
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    picked = *r;
  }
  const Certificate* cert = picked.get();
  if (!cert) {
    for (size_t i = 0; i < c->leaves_.size() && !cert; i++) {
      if (!info.ServerName.empty() &&
          X509_check_host(c->leaves_[i].get(), info.ServerName.data(), info.ServerName.size(),
                          X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1) {
        cert = &c->cfg_.Certificates[i];
      }
    }
    if (!cert && !c->cfg_.Certificates.empty()) cert = &c->cfg_.Certificates.front();
  }
  if (!cert || cert->Chain.empty() || !cert->Key.IsValid()) {
    c->cert_err_ = Errorf("tls: no certificate for server name %q", info.ServerName);
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  X509Ptr leaf = FromDER(cert->Chain.front());
  STACK_OF(X509)* chain = sk_X509_new_null();
  bool ok = leaf != nullptr && chain != nullptr;
  for (size_t i = 1; ok && i < cert->Chain.size(); i++) {
    X509* x = FromDER(cert->Chain[i]).release();
    ok = x != nullptr && sk_X509_push(chain, x) > 0;
    if (!ok) X509_free(x);
  }
  ok = ok && SSL_use_cert_and_key(ssl, leaf.get(), cert->Key.data()->pkey, chain, 1) == 1;
  sk_X509_pop_free(chain, X509_free);
  if (!ok) {
    c->cert_err_ = OpenSSLError("use certificate");
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int TlsConn::SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void*) {
  TlsConn* c = Of(ssl);
  for (const auto& want : c->protos_ ? *c->protos_ : c->cfg_.NextProtos) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (len == 0 || i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return c->cfg_.RequireALPN ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
}

void TlsConn::KeyLog(const SSL* ssl, const char* line) { Of(ssl)->cfg_.KeyLogWriter(line); }

// ---- the record pump ----

bool TlsConn::DrainLocked() {
  size_t pending = BIO_ctrl_pending(wbio_);
  if (pending > 0) {
    size_t old = out_.size();
    out_.resize(old + pending);
    int n = BIO_read(wbio_, out_.data() + old, static_cast<int>(pending));
    out_.resize(old + std::max(n, 0));
  }
  return !out_.empty();
}

Error TlsConn::Flush(bool wait) {
  std::unique_lock lk(ssl_mu_);
  if (flushing_) {
    if (!wait) return nullptr;  // the current flusher writes what we queued
    flush_cv_.wait(lk, [&] { return !flushing_; });
  }
  if (write_err_) {
    out_.clear();
    return write_err_;
  }
  flushing_ = true;
  while (!out_.empty()) {
    std::string buf = std::move(out_);
    out_.clear();
    lk.unlock();
    io::IoResult r =
        raw_->Write(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    lk.lock();
    if (r.err) {
      write_err_ = r.err;
      out_.clear();
      break;
    }
  }
  flushing_ = false;
  flush_cv_.notify_all();
  return write_err_;
}

Error TlsConn::Fill() {
  uint8_t buf[kReadChunk];
  io::IoResult r = raw_->Read(buf);
  if (r.n > 0) {
    std::lock_guard lk(ssl_mu_);
    BIO_write(rbio_, buf, static_cast<int>(r.n));
    return nullptr;
  }
  if (r.err == io::ErrEOF) {
    std::lock_guard lk(ssl_mu_);
    // End of stream inside a record is a truncation; between records it is a plain EOF.
    return BIO_ctrl_pending(rbio_) > 0 ? io::ErrUnexpectedEOF : io::ErrEOF;
  }
  return r.err ? r.err : io::ErrNoProgress;
}

// ---- handshake ----

Error TlsConn::Handshake(const Context& ctx) {
  if (hs_done_.load(std::memory_order_acquire)) return hs_err_;
  std::lock_guard lk(hs_mu_);
  if (hs_done_.load(std::memory_order_relaxed)) return hs_err_;
  hs_err_ = setup_err_ ? setup_err_ : RunHandshake(ctx);
  hs_done_.store(true, std::memory_order_release);
  return hs_err_;
}

Error TlsConn::RunHandshake(const Context& ctx) {
  if (Error e = ctx.Err()) return Errorf("tls: handshake: %w", e);
  struct Fired {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto fired = std::make_shared<Fired>();
  {
    std::lock_guard lk(dl_mu_);
    hs_active_ = true;
  }
  auto stop = AfterFunc(ctx, [this, fired] {
    Interrupt();
    std::lock_guard lk(fired->mu);
    fired->done = true;
    fired->cv.notify_all();
  });
  Error err = HandshakeLoop(ctx);
  if (!stop()) {
    // The interrupt has started: wait for it to finish before touching the deadlines.
    std::unique_lock lk(fired->mu);
    fired->cv.wait(lk, [&] { return fired->done; });
  }
  std::lock_guard lk(dl_mu_);
  hs_active_ = false;
  if (interrupted_) {
    interrupted_ = false;
    raw_->SetReadDeadline(rdl_);
    raw_->SetWriteDeadline(wdl_);
  }
  return err;
}

void TlsConn::Interrupt() {
  std::lock_guard lk(dl_mu_);
  if (!hs_active_) return;
  interrupted_ = true;
  raw_->SetDeadline(Time::Unix(1, 0));
}

Error TlsConn::HandshakeErrorLocked() {
  if (verify_err_) {
    ERR_clear_error();
    return verify_err_;
  }
  if (cert_err_) {
    ERR_clear_error();
    return cert_err_;
  }
  return OpenSSLError("handshake");
}

Error TlsConn::HandshakeLoop(const Context& ctx) {
  auto wrap = [&](Error e) {
    if (Error ce = ctx.Err()) return Errorf("tls: handshake: %w", ce);
    if (e == io::ErrEOF) e = io::ErrUnexpectedEOF;
    return Errorf("tls: handshake: %w", e);
  };
  for (;;) {
    Error failed;
    bool done = false;
    {
      std::lock_guard lk(ssl_mu_);
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        done = true;
      } else if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
        failed = HandshakeErrorLocked();
      }
      DrainLocked();
    }
    Error ferr = Flush(true);  // our flight, or the alert that reports a failure
    if (failed) return failed;
    if (ferr) return wrap(ferr);
    if (done) return nullptr;
    if (Error e = Fill()) return wrap(e);
  }
}

// ---- data ----

io::IoResult TlsConn::Read(std::span<uint8_t> p) {
  if (Error e = Handshake(Background())) return {0, e};
  std::lock_guard rl(read_mu_);
  if (read_err_) return {0, read_err_};
  if (p.empty()) return {0, nullptr};
  for (;;) {
    size_t n = 0;
    bool ok, queued;
    {
      std::lock_guard lk(ssl_mu_);
      ERR_clear_error();
      ok = SSL_read_ex(ssl_, p.data(), p.size(), &n) == 1;
      // SSL_read returns one record at most: the records already received fill the rest of p,
      // so that a reader with a large buffer takes many small records per call.
      for (size_t more = 0; ok && n < p.size() && BIO_ctrl_pending(rbio_) > 0; n += more) {
        if (SSL_read_ex(ssl_, p.data() + n, p.size() - n, &more) != 1) {
          ERR_clear_error();  // an incomplete record, or a failure the next Read reports
          break;
        }
      }
      if (!ok) {
        int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_ZERO_RETURN) {
          read_err_ = io::ErrEOF;
        } else if (e != SSL_ERROR_WANT_READ) {
          read_err_ = OpenSSLError("read");
        }
      }
      // A key update answer or an alert. While a Write is in progress it sends everything
      // queued; the reader must not block on the transport meanwhile, or a peer that writes
      // before it reads (an echo over a synchronous pipe) deadlocks with it.
      bool produced = BIO_ctrl_pending(wbio_) > 0;
      DrainLocked();
      queued = produced && !writing_;
    }
    if (queued) Flush(false);
    if (ok) return {n, nullptr};
    if (read_err_) return {0, read_err_};
    if (Error e = Fill()) {
      if (e == io::ErrEOF || e == io::ErrUnexpectedEOF) read_err_ = e;
      return {0, e};
    }
  }
}

io::IoResult TlsConn::Write(std::span<const uint8_t> p) {
  if (Error e = Handshake(Background())) return {0, e};
  std::lock_guard wl(write_mu_);
  {
    std::lock_guard lk(ssl_mu_);
    writing_ = true;
  }
  Defer done_guard([this] {
    bool more;
    {
      std::lock_guard lk(ssl_mu_);
      writing_ = false;
      more = !out_.empty() && !write_err_;
    }
    // What a reader queued while we were writing is ours to send.
    if (more) Flush(true);
  });
  size_t done = 0;
  do {
    size_t chunk = std::min(p.size() - done, kWriteChunk), n = 0;
    {
      std::lock_guard lk(ssl_mu_);
      if (write_err_) return {done, write_err_};
      if (shutdown_) return {done, ErrShutdown};
      if (chunk > 0) {
        ERR_clear_error();
        if (SSL_write_ex(ssl_, p.data() + done, chunk, &n) != 1) {
          write_err_ = OpenSSLError("write");
        }
        DrainLocked();
      }
    }
    if (Error e = Flush(true)) return {done, e};
    done += n;
  } while (done < p.size());
  return {done, nullptr};
}

Error TlsConn::CloseWrite() {
  if (!hs_done_.load(std::memory_order_acquire)) {
    return NewError("tls: CloseWrite called before handshake complete");
  }
  if (hs_err_) return hs_err_;
  std::lock_guard wl(write_mu_);
  {
    std::lock_guard lk(ssl_mu_);
    if (shutdown_) return nullptr;
    shutdown_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // 0: our close_notify is queued, the peer's not yet seen
    ERR_clear_error();
    DrainLocked();
  }
  return Flush(true);
}

tls::ConnectionState TlsConn::ConnectionState() const {
  tls::ConnectionState st;
  bool complete = hs_done_.load(std::memory_order_acquire) && !hs_err_;
  std::lock_guard lk(ssl_mu_);
  if (server_) {
    st.ServerName = sni_;
  } else if (!netip::ParseAddr(cfg_.ServerName)) {
    st.ServerName = cfg_.ServerName;
  }
  if (!complete || !ssl_) return st;
  st.HandshakeComplete = true;
  st.Version = static_cast<uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) {
    if (const char* name = SSL_CIPHER_standard_name(c)) st.CipherSuite = name;
  }
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  if (alpn) st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  st.DidResume = SSL_session_reused(ssl_) == 1;
  st.PeerCertificates =
      PresentedChain(SSL_get0_peer_certificate(ssl_), SSL_get_peer_cert_chain(ssl_));
  st.VerifiedChains = verified_;
  return st;
}

}  // namespace

std::unique_ptr<Conn> Client(std::unique_ptr<net::Conn> conn, Config config) {
  return std::make_unique<TlsConn>(std::move(conn), std::move(config), false);
}

std::unique_ptr<Conn> Server(std::unique_ptr<net::Conn> conn, Config config) {
  return std::make_unique<TlsConn>(std::move(conn), std::move(config), true);
}

}  // namespace base::tls
