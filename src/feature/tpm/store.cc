/*
 * Keeps a state map in a file encrypted with a symmetric key, which is itself sealed by the TPM.
 * NewStore either creates the file with a new random key or unseals an existing one; later writes
 * reuse that key, which stays in memory. WriteState changes cache_ under mu_, seals and writes the
 * whole map, and then publishes a copy that ReadState reads. Plaintext and raw key buffers are
 * wiped after use.
 */
#include "feature/tpm/store.h"

#include <errno.h>

#include "atomicfile/atomicfile.h"
#include "base/crypto/box.h"
#include "base/encoding.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "base/rand.h"
#include "paths/paths.h"
#include "vav/store/store.h"

namespace feature::tpm {

namespace {

// The plaintext: the map as compact JSON, sorted keys, values in standard base64.
std::string EncodeMap(const std::map<std::string, std::string>& m) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    // Values may hold arbitrary bytes, which a JSON string can't carry as they are.
    w.String(base::Base64::Std.Encode(v));
  }
  w.EndObject();
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

base::Result<StateFile> SealState(const types::logger::Logf& logf,
                                  const base::crypto::SymmetricKey& key,
                                  std::span<const uint8_t> plaintext) {
  StateFile f;
  f.nonce.resize(base::crypto::kSecretboxNonceSize);
  // The key is the same for every write of a store, so each write needs a fresh nonce: secretbox
  // must not see the same pair twice.
  base::CryptoRandom(f.nonce);
  auto boxed = base::crypto::SecretboxSeal(plaintext, f.nonce, key);
  if (!boxed) return base::Unexpected(boxed.error());
  f.data = std::move(*boxed);
  auto sealed = SealKey(logf, key.Bytes());
  if (!sealed) {
    return base::Unexpected(
        base::Errorf("failed to seal encryption key to TPM: %w", sealed.error()));
  }
  f.key = SealedKeyJSON{std::move(sealed->Private), std::move(sealed->Public)};
  return f;
}

base::Result<Unsealed> UnsealState(const types::logger::Logf& logf, const StateFile& f) {
  // Checked first, so a damaged file fails before the TPM is opened.
  if (f.nonce.size() != base::crypto::kSecretboxNonceSize) {
    return base::Unexpected(base::Errorf("nonce should be 24 bytes long, got %d", f.nonce.size()));
  }
  SealedObject obj;
  if (f.key) obj = SealedObject{f.key->Private, f.key->Public};
  auto raw = UnsealKey(logf, obj);
  if (!raw) {
    return base::Unexpected(
        base::Errorf("failed to unseal encryption key with TPM: %w", raw.error()));
  }
  Unsealed out;
  auto key = base::crypto::SymmetricKey::FromBytes(*raw);
  size_t got = raw->size();
  // Done before key is tested, so bytes of a wrong length are wiped too; got keeps the length for
  // the message.
  base::crypto::Wipe(raw->data(), raw->size());
  if (!key) {
    return base::Unexpected(base::Errorf("unsealed key should be 32 bytes long, got %d", got));
  }
  out.key = *key;
  // Secretbox authenticates as well as encrypts: a changed byte in data or nonce, or a different
  // key, fails here instead of giving altered plaintext.
  auto plain = base::crypto::SecretboxOpen(f.data, f.nonce, out.key);
  if (!plain) return base::Unexpected(base::NewError("failed to unseal data"));
  out.plaintext = std::move(*plain);
  return out;
}

base::Result<StateFile> ParseStateFile(std::string_view path, std::string_view content) {
  StateFile f;
  if (base::Error err = base::json::Unmarshal(content, f)) {
    return base::Unexpected(base::Errorf("failed to unmarshal state file: %w", err));
  }
  // Catches content that is valid JSON but not a sealed file, such as {}, which decodes without an
  // error and leaves these fields unset.
  if (f.data.empty() || f.nonce.empty() || !f.key) {
    return base::Unexpected(
        base::Errorf("state file %q has not been TPM-sealed or is corrupt", path));
  }
  return f;
}

base::Result<std::shared_ptr<vav::StateStore>> NewStore(types::logger::Logf logf,
                                                        const std::string& full) {
  std::string path = full;
  if (path.starts_with(vav::store::kTPMPrefix)) path.erase(0, vav::store::kTPMPrefix.size());
  if (base::Error err = paths::MkStateDir(vav::store::DirOf(path))) {
    return base::Unexpected(base::Errorf("creating state directory: %w", err));
  }
  std::shared_ptr<Store> s(new Store(logf, path));
  auto content = base::ReadWholeFile(path);
  if (!content) {
    // Only a missing file may start a new store. Going on after, say, a permission error could
    // replace existing state with an empty map under a new key.
    if (base::ErrnoOf(content.error()) != ENOENT) {
      return base::Unexpected(base::Errorf("failed to open %q: %w", path, content.error()));
    }
    logf("tpm.newStore: initializing state file");
    base::CryptoRandom(s->key_.MutableBytes());
    // Nobody else has the store yet; the lock is there because WriteSealedLocked expects mu_ to be
    // held.
    std::unique_lock lock(s->mu_);
    // Writing the empty map at once makes a TPM or disk that doesn't work fail here and not at the
    // first WriteState.
    if (base::Error err = s->WriteSealedLocked()) {
      return base::Unexpected(base::Errorf("failed to write initial state file: %w", err));
    }
    return std::shared_ptr<vav::StateStore>(s);
  }
  auto f = ParseStateFile(path, *content);
  if (!f) return base::Unexpected(f.error());
  auto u = UnsealState(logf, *f);
  if (!u) return base::Unexpected(base::Errorf("failed to unseal state file: %w", u.error()));
  std::string_view plain(reinterpret_cast<const char*>(u->plaintext.data()), u->plaintext.size());
  base::Error perr = vav::store::DecodeStateFile(plain, &s->cache_);
  // Wiped before perr is looked at, so a parse failure leaves no plaintext in this buffer.
  base::crypto::Wipe(u->plaintext.data(), u->plaintext.size());
  if (perr) return base::Unexpected(base::Errorf("failed to parse state file: %w", perr));
  s->key_ = u->key;
  // ReadState looks only at published_, so the loaded entries have to be copied there before the
  // store is handed out.
  s->published_.Store(s->cache_);
  return std::shared_ptr<vav::StateStore>(s);
}

// Doesn't take mu_, which WriteState holds through the TPM work and the file write. Until that
// write succeeds, readers get the previous value.
base::Result<std::string> Store::ReadState(const vav::StateKey& id) {
  return published_.Read([&](const auto& m) -> base::Result<std::string> {
    auto it = m.find(id.String());
    if (it == m.end()) return base::Unexpected(vav::ErrStateMissing);
    return it->second;
  });
}

base::Error Store::WriteState(const vav::StateKey& id, std::optional<std::string_view> bs) {
  std::lock_guard lock(mu_);
  // Set by the callback, so it tells whether WriteThrough got as far as writing; if not, there is
  // nothing new to publish.
  bool sealed = false;
  base::Error err = vav::store::WriteThrough(cache_, id.String(), bs, [&] {
    sealed = true;
    return WriteSealedLocked();
  });
  // A failed write put the map back as it was: only a written change is published.
  if (sealed && !err) published_.Store(cache_);
  return err;
}

// The caller must hold mu_. Each call encrypts the whole map and seals the key again, so its cost
// includes a full TPM sequence even for a one-entry change.
base::Error Store::WriteSealedLocked() {
  std::string plain = EncodeMap(cache_);
  auto f = SealState(logf_, key_, Bytes(plain));
  base::crypto::Wipe(plain.data(), plain.size());
  if (!f) return base::Errorf("failed to seal state file: %w", f.error());
  auto out = base::json::Marshal(*f);
  if (!out) return out.error();
  return atomicfile::WriteFile(path_, *out, 0600);
}

// Goes over cache_ in key order until visit returns false. mu_ is held throughout, so visit must
// not call WriteState or All on this store.
void Store::All(const std::function<bool(const vav::StateKey&, std::string_view)>& visit) {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : cache_) {
    if (!visit(vav::StateKey(k), v)) return;
  }
}

std::string Store::String() const { return base::Sprintf("tpmStore(%q)", path_); }

}  // namespace feature::tpm
