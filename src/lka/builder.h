// Building signed updates on top of an authority's head: add-key and remove-key updates, each
// checked against the state it produces, and a checkpoint when the chain has gone 50 updates
// without one.
#pragma once

#include <optional>
#include <vector>

#include "base/errors.h"
#include "lka/aum.h"
#include "lka/zaded.h"
#include "types/key/nl.h"

namespace lka {

// Signs an update's signature hash.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual base::Error SignAUM(const AUMHash& sigHash, std::vector<AUMSignature>& out) const = 0;
};

// The node's lock private key as a signer: one signature whose key ID is its public key.
class NLSigner : public Signer {
 public:
  explicit NLSigner(const types::key::NLPrivate& k) : k_(k) {}
  base::Error SignAUM(const AUMHash& sigHash, std::vector<AUMSignature>& out) const override;

 private:
  const types::key::NLPrivate& k_;
};

// What the builder reads of the authority it builds on.
class BuildBase {
 public:
  virtual ~BuildBase() = default;
  virtual AUMHash Head() const = 0;
  virtual const lka::State& CurrentState() const = 0;
};

inline constexpr size_t kCheckpointEvery = 50;

class UpdateBuilder {
 public:
  // signer may be null: the updates are then unsigned. base and signer must outlive the
  // builder.
  UpdateBuilder(const BuildBase& base, const Signer* signer);

  // A failed AddKey or RemoveKey adds nothing; the builder stays usable.
  base::Error AddKey(const Key& k);
  base::Error RemoveKey(const std::vector<uint8_t>& keyID);
  // The updates built, oldest first, with a checkpoint appended when the stored chain and the
  // updates built reach 50 updates since the last checkpoint.
  base::Error Finalize(Zaded& store, std::vector<AUM>& out);

 private:
  base::Error mkUpdate(AUM a);
  base::Error generateCheckpoint();

  const BuildBase& base_;
  const Signer* signer_;
  lka::State state_;
  AUMHash parent_;
  std::vector<AUM> out_;
};

}  // namespace lka
