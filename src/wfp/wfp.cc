#include "wfp/wfp.h"

#include "base/format.h"

namespace wfp {

namespace {
bool IsZero(const winapi::GUID& g) { return g == winapi::GUID{}; }
}  // namespace

std::string String(Action a) { return a == Action::Permit ? "Permit" : "Block"; }

base::Result<std::unique_ptr<Session>> Session::New(const SessionOptions* opts) {
  SessionOptions empty;
  if (opts == nullptr) opts = &empty;
  auto e = winapi::fwp::Engine::Open(opts->Name, opts->Dynamic);
  if (!e) return base::Unexpected(e.error());
  auto s = std::make_unique<Session>();
  s->engine_ = std::move(*e);
  return s;
}

base::Error Session::AddProvider(const Provider& p) {
  if (IsZero(p.ID)) return base::Errorf("Provider.ID cannot be zero");
  return engine_->AddProvider(p.ID, p.Name);
}

base::Error Session::AddSublayer(const Sublayer& s) {
  if (IsZero(s.ID)) return base::Errorf("Sublayer.ID cannot be zero");
  return engine_->AddSublayer(s.ID, s.Name, s.Weight);
}

base::Error Session::AddRule(const Rule& r) {
  if (IsZero(r.ID)) return base::Errorf("Rule.ID cannot be zero");
  winapi::fwp::Filter f;
  f.filterKey = r.ID;
  f.name = r.Name;
  f.layerKey = r.Layer;
  f.subLayerKey = r.Sublayer;
  f.weight = r.Weight;
  f.action = uint32_t(r.Action);
  for (const auto& m : r.Conditions) f.conditions.push_back({m.Field, uint32_t(m.Op), m.Value});
  return engine_->AddFilter(f);
}

base::Error Session::DeleteRule(const RuleID& id) {
  if (IsZero(id)) return base::Errorf("GUID cannot be zero");
  return engine_->DeleteFilterByKey(id);
}

base::Result<std::string> AppID(const std::string& path) {
  return winapi::fwp::GetAppIdFromFileName(path);
}

}  // namespace wfp
