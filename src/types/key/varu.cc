#include "types/key/varu.h"

#include <cstring>

#include "base/encoding.h"
#include "types/key/keyhex.h"

namespace types::key {

bool VARUMesh::IsZero() const { return internal::ConstantTimeIsZero(k_.Bytes()); }

bool VARUMesh::Equal(const VARUMesh& other) const {
  return internal::ConstantTimeEqual(k_.Bytes(), other.k_.Bytes());
}

std::string VARUMesh::String() const { return internal::HexText("", k_.Bytes()); }

void VARUMesh::MarshalJSON(base::json::Writer& w) const { w.String(String()); }

base::Error VARUMesh::UnmarshalJSON(std::string_view raw) {
  std::string s;
  if (base::json::Unmarshal(raw, s)) s.clear();
  constexpr size_t kWant = base::crypto::SymmetricKey::kSize;
  if (s.size() / 2 != kWant) {
    return base::Errorf(
        "types/key/varu: cannot unmarshal, incorrect size mesh key len: %d, "
        "must be %d, %w",
        s.size() / 2, kWant, ErrInvalidMeshKey);
  }
  auto b = base::HexDecode(s);
  if (!b) return base::Errorf("types/key/varu: cannot unmarshal, invalid mesh key: %w", b.error());
  std::memcpy(k_.data(), b->data(), kWant);
  base::crypto::Wipe(b->data(), b->size());
  return nullptr;
}

void VARUMesh::Format(base::FmtState& f, char32_t /*verb*/) const { f.Pad("[redacted]"); }

}  // namespace types::key
