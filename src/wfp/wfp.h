// The binding to the filtering platform: a session on the filter engine, which learns every
// layer's fields from the engine, adds providers, sublayers and rules, deletes rules by key,
// and looks up application IDs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "wfp/marshal.h"
#include "wfp/types.h"

namespace wfp {

// One field of a layer and the kind of value its conditions take.
struct Field {
  FieldID ID;
  ValueKind Type;
};

// A filtering layer as the engine describes it.
struct Layer {
  LayerID ID;
  uint16_t KernelID = 0;
  std::string Name;
  std::string Description;
  SublayerID DefaultSublayer;
  std::vector<Field> Fields;
};

// An open session with the filter engine. It has no close: the handle stays open until the
// process ends, and a dynamic session's objects go with it.
class Session {
 public:
  // Opens a session (null options count as empty ones) and reads every layer's fields.
  static base::Result<std::unique_ptr<Session>> New(const SessionOptions* opts);

  // Every layer of the engine, in the engine's order.
  base::Result<std::vector<Layer>> Layers() const;
  // Registers a provider; a zero ID is refused with "Provider.ID cannot be zero".
  base::Error AddProvider(const Provider& p);
  // Adds a sublayer; a zero ID is refused with "Sublayer.ID cannot be zero".
  base::Error AddSublayer(const Sublayer& s);
  // Adds one filter; a zero ID is refused. The condition values are encoded by the kinds of the
  // rule's layer.
  base::Error AddRule(const Rule& r);
  // Deletes one filter by its key; a zero GUID is refused with "GUID cannot be zero".
  base::Error DeleteRule(const RuleID& id);

  // The engine handle (tests read the stand-in's records through it).
  winapi::fwp::HANDLE Handle() const { return handle_; }
  const LayerTypes& layerTypes() const { return layerTypes_; }

 private:
  Session() = default;
  winapi::fwp::HANDLE handle_ = nullptr;
  LayerTypes layerTypes_;
};

// The application ID of an executable file, as text.
base::Result<std::string> AppID(const std::string& path);

// A byte blob as UTF-16 text up to its first NUL; errors for an odd size.
base::Result<std::string> blobString(const winapi::fwp::FWP_BYTE_BLOB* b);

}  // namespace wfp
