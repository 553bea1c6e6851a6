// The mesh key shared by the relay servers of one mesh.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/types.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/json/json.h"

namespace types::key {

// Wrapped by UnmarshalJSON's size error; test for it with base::Is.
inline const base::Error& ErrInvalidMeshKey = base::Sentinel("invalid mesh key");

// A relay mesh key: 32 secret bytes. Wiped on destruction; no == (use Equal, constant time).
// String gives the 64 hex digits (the form the relay hello carries); %v and %s print a
// placeholder so that the key never reaches a log.
class VARUMesh {
 public:
  VARUMesh() = default;
  bool operator==(const VARUMesh&) const = delete;

  bool IsZero() const;
  bool Equal(const VARUMesh& other) const;

  // The 64 lower-case hex digits, no prefix.
  std::string String() const;

  // A JSON string holding String().
  void MarshalJSON(base::json::Writer& w) const;
  // Reads a JSON string of 64 hex digits (either case). A value that is not a string counts as
  // the empty string. Errors: "types/key/varu: cannot unmarshal, incorrect size mesh key len:
  // %d, must be 32, invalid mesh key" (wrapping ErrInvalidMeshKey) and "types/key/varu: cannot
  // unmarshal, invalid mesh key: %w". On failure the key is unchanged.
  base::Error UnmarshalJSON(std::string_view raw);

  // Prints "[redacted]" under every verb.
  void Format(base::FmtState& f, char32_t verb) const;

 private:
  base::crypto::SymmetricKey k_;
};

}  // namespace types::key
