/*
 * Runs the filter engine's calls for a session and turns their return codes into errors.
 * Session::New opens the engine, reads the layers and keeps each field's value kind in
 * layerTypes_. AddRule later hands that map to toFilter0 to encode conditions, so the layers must
 * be read before a rule with conditions can be added. The records passed to the engine are built
 * in an Arena local to each call, while memory the engine returns is copied and then given back
 * with FwpmFreeMemory0.
 */
#include "wfp/wfp.h"

#include <cstring>

#include "base/format.h"
#include "winapi/errors.h"

namespace wfp {

namespace fwp = winapi::fwp;

namespace {

// Success becomes a null error, so callers can test the result directly in an if.
base::Error Code(uint32_t rc) { return rc == 0 ? nullptr : winapi::MakeErrno(rc); }

// One page of FwpmLayerEnum0; false at the empty page that ends the enumeration.
base::Result<bool> LayerPage(fwp::HANDLE engine, fwp::HANDLE en, std::vector<Layer>& out) {
  fwp::FWPM_LAYER0** page = nullptr;
  uint32_t n = 0;
  if (auto err = Code(fwp::FwpmLayerEnum0(engine, en, 100, &page, &n))) {
    return base::Unexpected(err);
  }
  if (n == 0) return false;
  // A failure is held here instead of returned at once, because the page must be freed first.
  base::Error failed;
  for (uint32_t i = 0; i < n && !failed; i++) {
    const fwp::FWPM_LAYER0& l = *page[i];
    Layer layer;
    layer.ID = l.layerKey;
    layer.KernelID = l.layerId;
    layer.Name = fwp::FromUTF16(l.displayData.name);
    layer.Description = fwp::FromUTF16(l.displayData.description);
    layer.DefaultSublayer = l.defaultSubLayerKey;
    for (uint32_t j = 0; j < l.numFields; j++) {
      const fwp::FWPM_FIELD0& f = l.field[j];
      FieldID id = f.fieldKey ? *f.fieldKey : FieldID{};
      auto kind = fieldType(f);
      if (!kind) {
        failed = base::Errorf("finding type of field %s: %w", String(id), kind.error());
        // Leaves the field loop only. The incomplete layer is still appended below, then the outer
        // loop stops; Layers drops the whole list on an error.
        break;
      }
      layer.Fields.push_back({id, *kind});
    }
    out.push_back(std::move(layer));
  }
  void* mem = page;
  fwp::FwpmFreeMemory0(&mem);
  if (failed) return base::Unexpected(failed);
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Session>> Session::New(const SessionOptions* opts) {
  static const SessionOptions kEmpty;
  if (opts == nullptr) opts = &kEmpty;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Session> s(new Session());
  {
    Arena a;
    auto* s0 = toSession0(a, *opts);
    if (auto err = Code(fwp::FwpmEngineOpen0(nullptr, fwp::RPC_C_AUTHN_WINNT, nullptr, s0,
                                             &s->handle_))) {
      return base::Unexpected(err);
    }
  }
  auto layers = s->Layers();
  if (!layers) {
    // Session has no destructor that closes the engine, so the handle is closed by hand before the
    // object is dropped.
    fwp::FwpmEngineClose0(s->handle_);
    s->handle_ = nullptr;
    return base::Unexpected(layers.error());
  }
  for (const auto& l : *layers) {
    FieldTypes& types = s->layerTypes_[l.ID];
    for (const auto& f : l.Fields) types[f.ID] = f.Type;
  }
  return s;
}

base::Result<std::vector<Layer>> Session::Layers() const {
  fwp::HANDLE en = nullptr;
  if (auto err = Code(fwp::FwpmLayerCreateEnumHandle0(handle_, nullptr, &en))) {
    return base::Unexpected(err);
  }
  std::vector<Layer> out;
  base::Error err;
  // Reads pages of up to 100 layers until an empty one. Both exits break rather than return, so
  // that the enumeration handle is destroyed below.
  for (;;) {
    auto more = LayerPage(handle_, en, out);
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
  }
  fwp::FwpmLayerDestroyEnumHandle0(handle_, en);
  if (err) return base::Unexpected(err);
  return out;
}

base::Error Session::AddProvider(const Provider& p) {
  if (IsZero(p.ID)) return base::Errorf("Provider.ID cannot be zero");
  Arena a;
  return Code(fwp::FwpmProviderAdd0(handle_, toProvider0(a, p), nullptr));
}

base::Error Session::AddSublayer(const Sublayer& s) {
  if (IsZero(s.ID)) return base::Errorf("Sublayer.ID cannot be zero");
  Arena a;
  return Code(fwp::FwpmSubLayerAdd0(handle_, toSublayer0(a, s), nullptr));
}

base::Error Session::AddRule(const Rule& r) {
  if (IsZero(r.ID)) return base::Errorf("Rule.ID cannot be zero");
  Arena a;
  // Encoding comes before the engine call: a condition that does not fit its field's kind returns
  // here and nothing is sent.
  auto f = toFilter0(a, r, layerTypes_);
  if (!f) return f.error();
  // The engine writes the runtime ID into the record; it is not passed back.
  return Code(fwp::FwpmFilterAdd0(handle_, *f, nullptr, &(*f)->filterId));
}

base::Error Session::DeleteRule(const RuleID& id) {
  if (IsZero(id)) return base::Errorf("GUID cannot be zero");
  return Code(fwp::FwpmFilterDeleteByKey0(handle_, &id));
}

base::Result<std::string> blobString(const fwp::FWP_BYTE_BLOB* b) {
  if (b == nullptr || b->size == 0) return std::string();
  if (b->size % 2 != 0) {
    return base::Unexpected(
        base::Errorf("byte blob should be string, but has odd number of bytes"));
  }
  // The extra zero unit ends the text for FromUTF16 even when the blob has no NUL of its own.
  std::u16string u(b->size / 2 + 1, u'\0');
  std::memcpy(u.data(), b->data, b->size);
  return fwp::FromUTF16(u.c_str());
}

base::Result<std::string> AppID(const std::string& path) {
  Arena a;
  uint32_t size = 0;
  // The bytes are UTF-16 with a closing NUL, which lets them pass as a wide string.
  auto* name = reinterpret_cast<char16_t*>(toBytesFromString(a, path, &size));
  fwp::FWP_BYTE_BLOB* blob = nullptr;
  if (auto err = Code(fwp::FwpmGetAppIdFromFileName0(name, &blob))) {
    return base::Unexpected(err);
  }
  // The text is copied out before the blob is freed.
  auto s = blobString(blob);
  void* mem = blob;
  fwp::FwpmFreeMemory0(&mem);
  return s;
}

}  // namespace wfp
