// The state store: the daemon's persistent key-value memory of opaque byte values under string
// keys (profiles, preferences, the machine key, serve configurations, markers). Stores are
// opened by the store package; this header is what their users see.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "vav/profiles.h"

namespace vav {

// Returned by ReadState for a key with no entry; compared by identity.
inline const base::Error& ErrStateMissing = base::Sentinel("no state with given ID");

// The machine private key.
inline const StateKey kMachineKeyStateKey{"_machinekey"};
// The state key of the profile to start unattended.
inline const StateKey kServerModeStartKey{"server-mode-start-key"};
// The single byte 0x01 once a file has been received.
inline const StateKey kFileReceivedStateKey{"_ruzodovu-received"};

// A key-value store of byte values. Any thread may call it.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // The bytes under id, or ErrStateMissing.
  virtual base::Result<std::string> ReadState(const StateKey& id) = 0;
  // Stores bs under id; std::nullopt (as opposed to an empty value) deletes the key.
  virtual base::Error WriteState(const StateKey& id, std::optional<std::string_view> bs) = 0;
  // The store's text for logs.
  virtual std::string String() const = 0;
};

// A store that dials the network itself and takes the system dialer's dial function.
class StateStoreDialerSetter {
 public:
  using DialFunc = std::function<base::Result<std::unique_ptr<base::net::Conn>>(
      const base::Context&, std::string_view network, std::string_view address)>;
  virtual ~StateStoreDialerSetter() = default;
  virtual void SetDialer(DialFunc dial) = 0;
};

// Marks a store whose data is encrypted at rest.
class EncryptedStateStore {
 public:
  virtual ~EncryptedStateStore() = default;
};

// A store that can list everything it holds.
class ExportableStore : public StateStore {
 public:
  // Calls visit with each (key, bytes) pair in no fixed order until it returns false. The
  // visitor must not call back into the same store.
  virtual void All(const std::function<bool(const StateKey&, std::string_view)>& visit) = 0;
};

// Writes bs under id unless the store already holds exactly these bytes.
base::Error WriteState(StateStore& store, const StateKey& id, std::string_view bs);
// The key's bytes as a base-10 signed 64-bit integer.
base::Result<int64_t> ReadStoreInt(StateStore& store, const StateKey& id);
// Stores v in decimal through WriteState, so an unchanged value is not rewritten.
base::Error PutStoreInt(StateStore& store, const StateKey& id, int64_t v);

}  // namespace vav
