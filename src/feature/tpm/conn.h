// The TPM plumbing of the "tpm" feature: a connection (ESAPI over a TCTI of ours that submits
// through the TPM Base Services), the storage root key with its HMAC session, and sealing and
// unsealing a 32-byte key under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "types/logger/logger.h"

typedef struct ESYS_CONTEXT ESYS_CONTEXT;

namespace feature::tpm {

// Sends one whole command and writes the whole answer into out (4096 bytes), returning its size
// or an error. The default one submits through the TPM Base Services.
class Submitter {
 public:
  virtual ~Submitter() = default;
  virtual base::Result<size_t> Submit(std::span<const uint8_t> command,
                                      std::span<uint8_t, 4096> out) = 0;
};

// One connection to the TPM 2.0 device. Not safe for concurrent use.
class Conn {
 public:
  // Opens the TPM through the TPM Base Services: the device must report TPM 2.0.
  static base::Result<std::unique_ptr<Conn>> Open();
  // A connection whose commands go to submitter instead (tests, fuzzing).
  static base::Result<std::unique_ptr<Conn>> OpenWith(std::unique_ptr<Submitter> submitter);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ESYS_CONTEXT* esys() const { return esys_; }
  // Ends the ESAPI context and the TBS context.
  base::Error Close();

 private:
  Conn() = default;
  struct Tcti;
  std::unique_ptr<Tcti> tcti_;
  ESYS_CONTEXT* esys_ = nullptr;
};

// The process's standard log: standard error, a line per message.
types::logger::Logf StdLogf();

// The texts of a TPM response code, prefixed: "<op>: <decoded code>".
base::Error TPMError(const char* op, uint32_t rc);

// Opens a connection; failure: "opening TPM: %w". Replaceable for tests.
using OpenFn = std::function<base::Result<std::unique_ptr<Conn>>()>;
void SetOpenForTest(OpenFn open);
base::Result<std::unique_ptr<Conn>> OpenTPM();

// A loaded or created object: its ESAPI handle.
using Handle = uint32_t;

// Creates the storage root key, starts the HMAC session, runs op with both and flushes them
// whatever op returns. Flush failures are only logged.
base::Error WithSRK(const types::logger::Logf& logf, Conn& conn,
                    const std::function<base::Error(Handle srk, Handle session)>& op);

// A sealed object as the TPM returned it: the private area (TPM2B_PRIVATE without its size)
// and the marshalled TPMT_PUBLIC (without its size).
struct SealedObject {
  std::vector<uint8_t> Private;
  std::vector<uint8_t> Public;
};

// Seals key under the SRK on a connection of its own.
base::Result<SealedObject> SealKey(const types::logger::Logf& logf, std::span<const uint8_t> key);
// Loads the sealed object under the SRK and unseals it.
base::Result<std::vector<uint8_t>> UnsealKey(const types::logger::Logf& logf,
                                             const SealedObject& obj);

// Loads the two areas under srk (authorised by session), giving the new object's handle.
base::Result<Handle> LoadObject(Conn& conn, Handle srk, Handle session,
                                std::span<const uint8_t> priv, std::span<const uint8_t> pub);

}  // namespace feature::tpm
