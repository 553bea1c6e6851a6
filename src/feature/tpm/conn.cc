/*
 * Talks to the TPM through ESAPI, whose commands pass through the TCTI defined here to a
 * Submitter, either the one for the TPM Base Services or a test's replacement. SealKey and
 * UnsealKey each open a connection, do their work in a callback run by WithSRK, and close the
 * connection again. WithSRK creates the storage root key afresh and starts a session; both handles
 * are valid only while the callback runs. Sealed data stays loadable only as long as SRKTemplate
 * yields the same key, so the templates are part of the stored format.
 */
#include "feature/tpm/conn.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tcti.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "feature/tpm/esys_util.h"
#include "winapi/tbs.h"

namespace feature::tpm {

namespace {

// Submits through one TBS context.
class TBSSubmitter final : public Submitter {
 public:
  explicit TBSSubmitter(winapi::TBS_HCONTEXT ctx) : ctx_(ctx) {}
  ~TBSSubmitter() override {
    if (ctx_ != nullptr) winapi::Tbsip_Context_Close(ctx_);
  }
  base::Result<size_t> Submit(std::span<const uint8_t> command,
                              std::span<uint8_t, 4096> out) override {
    // Goes in as the room in out and comes back as the size of the answer.
    uint32_t n = out.size();
    winapi::TBS_RESULT r = winapi::Tbsip_Submit_Command(
        ctx_, winapi::TBS_COMMAND_LOCALITY_ZERO, winapi::TBS_COMMAND_PRIORITY_NORMAL,
        command.data(), uint32_t(command.size()), out.data(), &n);
    if (r != winapi::TBS_SUCCESS) {
      return base::Unexpected(base::Errorf("Tbsip_Submit_Command: 0x%08X", r));
    }
    return size_t(n);
  }

 private:
  winapi::TBS_HCONTEXT ctx_;
};

// Held on the heap and not destroyed at exit, so OpenTPM still finds it while other statics are
// being torn down.
OpenFn& OpenOverride() {
  static auto* f = new OpenFn();
  return *f;
}

}  // namespace

// The TCTI ESAPI talks to: each command is handed whole to the submitter, which leaves the whole
// answer in resp for the receive call that follows.
struct Conn::Tcti {
  // Must stay the first member: ESAPI holds a pointer to this table, and From casts that pointer
  // back to the whole Tcti.
  TSS2_TCTI_CONTEXT_COMMON_V1 common{};
  std::unique_ptr<Submitter> submitter;
  std::array<uint8_t, 4096> resp{};
  size_t resp_len = 0;
  // True from a successful Transmit until Receive has copied the answer out; it enforces strict
  // turns between the two.
  bool pending = false;

  static Tcti* From(TSS2_TCTI_CONTEXT* c) { return reinterpret_cast<Tcti*>(c); }

  // Does the whole exchange before it returns. Every failure leaves pending false, so a later
  // command is still accepted.
  static TSS2_RC Transmit(TSS2_TCTI_CONTEXT* c, size_t size, const uint8_t* command) {
    Tcti* t = From(c);
    if (t->pending) return TSS2_TCTI_RC_BAD_SEQUENCE;
    // Ten bytes is the TPM command header: a 2-byte tag, a 4-byte size and a 4-byte command code.
    if (command == nullptr || size < 10) return TSS2_TCTI_RC_BAD_VALUE;
    auto n = t->submitter->Submit(std::span<const uint8_t>(command, size),
                                  std::span<uint8_t, 4096>(t->resp));
    if (!n) return TSS2_TCTI_RC_IO_ERROR;
    // An answer shorter than its header, or not the size it says, is no answer.
    if (*n < 10 || *n > t->resp.size()) return TSS2_TCTI_RC_MALFORMED_RESPONSE;
    // The size field is big-endian in bytes 2 to 5: 00 00 01 2C says 300, so the submitter must
    // have returned exactly 300 bytes.
    uint32_t said = uint32_t(t->resp[2]) << 24 | uint32_t(t->resp[3]) << 16 |
                    uint32_t(t->resp[4]) << 8 | t->resp[5];
    if (said != *n) return TSS2_TCTI_RC_MALFORMED_RESPONSE;
    t->resp_len = *n;
    t->pending = true;
    return TSS2_RC_SUCCESS;
  }

  // Ignores the timeout, because Transmit has already fetched the answer and there is nothing to
  // wait for.
  static TSS2_RC Receive(TSS2_TCTI_CONTEXT* c, size_t* size, uint8_t* response, int32_t) {
    Tcti* t = From(c);
    if (size == nullptr) return TSS2_TCTI_RC_BAD_REFERENCE;
    if (!t->pending) return TSS2_TCTI_RC_BAD_SEQUENCE;
    // A null buffer only asks for the size. The answer stays pending, so the caller can allocate
    // and call again.
    if (response == nullptr) {
      *size = t->resp_len;
      return TSS2_RC_SUCCESS;
    }
    // Also keeps the answer pending, so a retry with a larger buffer succeeds.
    if (*size < t->resp_len) return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
    std::memcpy(response, t->resp.data(), t->resp_len);
    *size = t->resp_len;
    t->pending = false;
    return TSS2_RC_SUCCESS;
  }

  // Has nothing to release: Conn::tcti_ owns this object, and the submitter goes with it.
  static void Finalize(TSS2_TCTI_CONTEXT*) {}
  static TSS2_RC Cancel(TSS2_TCTI_CONTEXT*) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }
  static TSS2_RC GetPollHandles(TSS2_TCTI_CONTEXT*, TSS2_TCTI_POLL_HANDLE*, size_t*) {
    return TSS2_TCTI_RC_NOT_IMPLEMENTED;
  }
  static TSS2_RC SetLocality(TSS2_TCTI_CONTEXT*, uint8_t) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }

  // Fills in the callback table. Version 1 of the table ends at setLocality, so no further entry
  // is needed.
  explicit Tcti(std::unique_ptr<Submitter> s) : submitter(std::move(s)) {
    common.magic = 0x6c6b74627374ULL;  // "lktbst"
    common.version = 1;
    common.transmit = &Transmit;
    common.receive = &Receive;
    common.finalize = &Finalize;
    common.cancel = &Cancel;
    common.getPollHandles = &GetPollHandles;
    common.setLocality = &SetLocality;
  }
};

// An empty op gives the decoded text alone, for callers that wrap it in a prefix of their own with
// %w. op must not be null.
base::Error TPMError(const char* op, uint32_t rc) {
  std::string text = Tss2_RC_Decode(rc);
  if (*op == '\0') return base::NewError(text);
  return base::Errorf("%s: %s", op, text);
}

base::Result<std::unique_ptr<Conn>> Conn::Open() {
  winapi::TPM_DEVICE_INFO info{};
  if (winapi::TBS_RESULT r = winapi::Tbsi_GetDeviceInfo(sizeof info, &info);
      r != winapi::TBS_SUCCESS) {
    return base::Unexpected(base::Errorf("Tbsi_GetDeviceInfo: 0x%08X", r));
  }
  // Checked before a context exists, so this return has nothing to close.
  if (info.tpmVersion != winapi::TPM_VERSION_20) {
    return base::Unexpected(
        base::Errorf("unsupported TPM version %d, only 2.0 is supported", info.tpmVersion));
  }
  winapi::TBS_CONTEXT_PARAMS2 params{winapi::TBS_CONTEXT_VERSION_TWO,
                                     winapi::TBS_CONTEXT_INCLUDE_TPM20};
  winapi::TBS_HCONTEXT ctx = nullptr;
  if (winapi::TBS_RESULT r = winapi::Tbsi_Context_Create(&params, &ctx); r != winapi::TBS_SUCCESS) {
    return base::Unexpected(base::Errorf("Tbsi_Context_Create: 0x%08X", r));
  }
  // The submitter owns ctx from here on, so a failure inside OpenWith closes the TBS context too.
  return OpenWith(std::make_unique<TBSSubmitter>(ctx));
}

base::Result<std::unique_ptr<Conn>> Conn::OpenWith(std::unique_ptr<Submitter> submitter) {
  std::unique_ptr<Conn> c(new Conn);
  // Must exist before Esys_Initialize, which keeps the pointer. Being on the heap, it keeps its
  // address when the Conn's owner moves.
  c->tcti_ = std::make_unique<Tcti>(std::move(submitter));
  TSS2_RC rc =
      Esys_Initialize(&c->esys_, reinterpret_cast<TSS2_TCTI_CONTEXT*>(c->tcti_.get()), nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    // Dropping c runs Close, which must not finalize a context that was never set up.
    c->esys_ = nullptr;
    return base::Unexpected(TPMError("Esys_Initialize", rc));
  }
  return c;
}

Conn::~Conn() { Close(); }

// ESAPI goes first because its context still points at the TCTI; resetting tcti_ then closes the
// submitter. A second call does nothing, so the destructor may follow an explicit Close.
// Afterwards esys() returns null.
base::Error Conn::Close() {
  if (esys_ != nullptr) Esys_Finalize(&esys_);
  esys_ = nullptr;
  tcti_.reset();
  return nullptr;
}

// An empty function brings back Conn::Open. No lock is taken, so set it before other threads open
// connections.
void SetOpenForTest(OpenFn open) { OpenOverride() = std::move(open); }

base::Result<std::unique_ptr<Conn>> OpenTPM() {
  auto c = OpenOverride() ? OpenOverride()() : Conn::Open();
  if (!c) return base::Unexpected(base::Errorf("opening TPM: %w", c.error()));
  return c;
}

types::logger::Logf StdLogf() {
  return types::logger::Logf([](std::string_view format, std::span<const types::logger::Arg> args) {
    std::string line = types::logger::FormatLine(format, args);
    // Testing for an empty line first keeps back() valid; an empty message is written as a bare
    // newline.
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

namespace {

// The TPM derives a primary key from its owner seed and this template, so the same template gives
// the same key each time and nothing about it has to be stored. Changing any field gives another
// key, under which objects sealed earlier no longer load.
TPM2B_PUBLIC SRKTemplate() {
  TPM2B_PUBLIC p{};
  TPMT_PUBLIC& t = p.publicArea;
  t.type = TPM2_ALG_ECC;
  t.nameAlg = TPM2_ALG_SHA256;
  // RESTRICTED together with DECRYPT makes this a storage key, one that can be the parent of other
  // objects. Such a key needs the symmetric cipher set below to protect its children.
  t.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  t.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
  t.parameters.eccDetail.symmetric.keyBits.aes = 128;
  t.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  t.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  t.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  t.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  // The unique field takes part in the derivation as well: 32 zero bytes per coordinate give a
  // different key than empty coordinates would.
  t.unique.ecc.x.size = 32;
  t.unique.ecc.y.size = 32;
  return p;
}

// A keyed-hash object with no scheme, and neither the sign nor the decrypt attribute, is what TPM
// 2.0 uses to hold sealed data.
TPM2B_PUBLIC SealTemplate() {
  TPM2B_PUBLIC p{};
  TPMT_PUBLIC& t = p.publicArea;
  t.type = TPM2_ALG_KEYEDHASH;
  t.nameAlg = TPM2_ALG_SHA256;
  // SENSITIVEDATAORIGIN is left out because the secret comes from the caller; with it set, the TPM
  // would insist on generating the secret itself. NODA keeps the object out of the
  // dictionary-attack lockout.
  t.objectAttributes =
      TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  t.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  return p;
}

}  // namespace

base::Error WithSRK(const types::logger::Logf& logf, Conn& conn,
                    const std::function<base::Error(Handle srk, Handle session)>& op) {
  // The TPM holds only a few authorisation sessions for all its callers: one sequence at a time
  // in this process keeps keys of several threads from running out of them.
  static std::mutex sequence;
  // Held while op runs, and the mutex is not recursive: op must not call WithSRK, SealKey or
  // UnsealKey.
  std::lock_guard lock(sequence);
  ESYS_CONTEXT* e = conn.esys();
  TPM2B_SENSITIVE_CREATE sens{};
  TPM2B_PUBLIC tmpl = SRKTemplate();
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  ESYS_TR srk = ESYS_TR_NONE;
  TSS2_RC rc =
      Esys_CreatePrimary(e, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sens,
                         &tmpl, &outside, &pcrs, &srk, nullptr, nullptr, nullptr, nullptr);
  // No handle exists yet, so this is the one failure that returns without flushing.
  if (rc != TSS2_RC_SUCCESS) return base::Errorf("tpm2.CreatePrimary: %w", TPMError("", rc));
  ESYS_TR session = ESYS_TR_NONE;
  TPMT_SYM_DEF sym{};
  sym.algorithm = TPM2_ALG_NULL;
  base::Error err;
  rc = Esys_StartAuthSession(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                             ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &sym, TPM2_ALG_SHA256, &session);
  if (rc != TSS2_RC_SUCCESS) {
    err = TPMError("tpm2.StartAuthSession", rc);
  } else {
    err = op(srk, session);
    // A failed flush is logged and leaves err alone, so the caller sees what op returned.
    if (TSS2_RC frc = Esys_FlushContext(e, session); frc != TSS2_RC_SUCCESS) {
      logf("tpm2.FlushContext: failed to flush session: %v", TPMError("", frc));
    }
  }
  // Reached whether or not the session started; otherwise a failed StartAuthSession would leave
  // the key in one of the TPM's few transient slots.
  if (TSS2_RC frc = Esys_FlushContext(e, srk); frc != TSS2_RC_SUCCESS) {
    logf("tpm2.FlushContext: failed to flush SRK handle: %v", TPMError("", frc));
  }
  return err;
}

// Both areas are decoded before anything is sent, so malformed bytes fail without a TPM command.
// The caller must flush the returned handle, as UnsealKey does; WithSRK flushes only its own two.
base::Result<Handle> LoadObject(Conn& conn, Handle srk, Handle session,
                                std::span<const uint8_t> priv, std::span<const uint8_t> pub) {
  TPM2B_PRIVATE in_priv{};
  TPM2B_PUBLIC in_pub{};
  if (base::Error err = ParsePrivate(priv, &in_priv)) return base::Unexpected(err);
  if (base::Error err = ParsePublic(pub, &in_pub.publicArea)) return base::Unexpected(err);
  ESYS_TR obj = ESYS_TR_NONE;
  TSS2_RC rc =
      Esys_Load(conn.esys(), srk, session, ESYS_TR_NONE, ESYS_TR_NONE, &in_priv, &in_pub, &obj);
  if (rc != TSS2_RC_SUCCESS) return base::Unexpected(TPMError("", rc));
  return obj;
}

// TPM2_Create returns the object's areas without loading it, so there is no handle to flush.
base::Result<SealedObject> CreateChild(Conn& conn, Handle srk, Handle session,
                                       const TPM2B_PUBLIC& tmpl,
                                       const TPM2B_SENSITIVE_CREATE& sensitive) {
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  EsysPtr<TPM2B_PRIVATE> priv;
  EsysPtr<TPM2B_PUBLIC> pub;
  TSS2_RC rc = Esys_Create(conn.esys(), srk, session, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl,
                           &outside, &pcrs, priv.out(), pub.out(), nullptr, nullptr, nullptr);
  if (rc != TSS2_RC_SUCCESS)
    return base::Unexpected(base::Errorf("tpm2.Create: %w", TPMError("", rc)));
  SealedObject out;
  // Drops the size field; ParsePrivate sets it again from the vector's length when the object is
  // loaded.
  out.Private.assign(priv->buffer, priv->buffer + priv->size);
  auto p = MarshalPublic(pub->publicArea);
  if (!p) return base::Unexpected(p.error());
  out.Public = std::move(*p);
  return out;
}

base::Result<SealedObject> SealKey(const types::logger::Logf& logf, std::span<const uint8_t> key) {
  auto conn = OpenTPM();
  if (!conn) return base::Unexpected(conn.error());
  SealedObject out;
  base::Error err = WithSRK(logf, **conn, [&](Handle srk, Handle session) -> base::Error {
    TPM2B_SENSITIVE_CREATE sens{};
    // Must come before the narrowing to uint16_t and the copy, both of which rely on the key
    // fitting the buffer.
    if (key.size() > sizeof sens.sensitive.data.buffer) return base::NewError("key too long");
    sens.sensitive.data.size = uint16_t(key.size());
    std::memcpy(sens.sensitive.data.buffer, key.data(), key.size());
    TPM2B_PUBLIC tmpl = SealTemplate();
    auto made = CreateChild(**conn, srk, session, tmpl, sens);
    // Wiped before the result is looked at, so the key copy is cleared on failure as well.
    Scrub(&sens, sizeof sens);
    if (!made) return made.error();
    out = std::move(*made);
    return nullptr;
  });
  (*conn)->Close();
  if (err) return base::Unexpected(err);
  return out;
}

base::Result<std::vector<uint8_t>> UnsealKey(const types::logger::Logf& logf,
                                             const SealedObject& obj) {
  auto conn = OpenTPM();
  if (!conn) return base::Unexpected(conn.error());
  std::vector<uint8_t> out;
  base::Error err = WithSRK(logf, **conn, [&](Handle srk, Handle session) -> base::Error {
    auto h = LoadObject(**conn, srk, session, obj.Private, obj.Public);
    if (!h) return base::Errorf("tpm2.Load: %w", h.error());
    EsysPtr<TPM2B_SENSITIVE_DATA> data;
    TSS2_RC rc =
        Esys_Unseal((*conn)->esys(), *h, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, data.out());
    // Kept instead of returned at once, so the loaded object is flushed after a failed unseal too.
    base::Error uerr;
    if (rc != TSS2_RC_SUCCESS) {
      uerr = base::Errorf("tpm2.Unseal: %w", TPMError("", rc));
    } else {
      // The secret is copied out first, then ESAPI's copy is wiped before EsysPtr frees it. Wiping
      // the returned vector is up to the caller.
      out.assign(data->buffer, data->buffer + data->size);
      Scrub(data.get(), sizeof(TPM2B_SENSITIVE_DATA));
    }
    if (TSS2_RC frc = Esys_FlushContext((*conn)->esys(), *h); frc != TSS2_RC_SUCCESS) {
      StdLogf()("tpm2.FlushContext: failed to flush loaded sealed blob handle: %v",
                TPMError("", frc));
    }
    return uerr;
  });
  (*conn)->Close();
  if (err) return base::Unexpected(err);
  return out;
}

}  // namespace feature::tpm
