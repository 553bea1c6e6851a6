// What the tracker gives the rest of the system: the health state for clients, the problem
// texts, the map-request debug flags and the health-messages gauge. Reads never evaluate and
// never publish: they report the state as the latest evaluation left it.

#include <algorithm>

#include "health/tracker.h"

namespace health {

namespace {

using Lock = std::lock_guard<base::Mutex>;

// Severities other than low and high, including an empty one, are shown as medium.
std::string controlSeverity(const std::string& s) {
  if (s == kSeverityLow) return kSeverityLow;
  if (s == kSeverityHigh) return kSeverityHigh;
  return kSeverityMedium;
}

// Joins whichever parts are present: title "A" and text "B" give "A: B", and a title alone gives
// "A.". An action adds its label and URL at the end.
std::string controlText(const larkcfg::DisplayMessage& m) {
  std::string s;
  if (!m.Title.empty() && !m.Text.empty()) {
    s = m.Title + ": " + m.Text;
  } else if (!m.Title.empty()) {
    s = m.Title + ".";
  } else {
    s = m.Text;
  }
  if (m.PrimaryAction) s += " " + m.PrimaryAction->Label + ": " + m.PrimaryAction->URL;
  return s;
}

}  // namespace

bool Tracker::visibleAndShownLocked(const health::Warnable* w, const warningState& ws) {
  return w->IsVisible(&ws, *clock_) && !isEffectivelyHealthyLocked(w);
}

// Warnables and control messages share one map keyed by code. The messages are those last
// announced to watchers, whereas stringsLocked reads the current ones. The two can differ, because
// an evaluation that returns early, for instance when running is not wanted, never reaches the
// announcing step.
State Tracker::CurrentState() {
  if (absent_) return nil(), State{};
  Lock lk(mu_);
  std::map<WarnableCode, UnhealthyState> out;
  for (const auto& [w, ws] : warnableVal_) {
    if (!visibleAndShownLocked(w, ws)) continue;
    out[w->Code] = withETag(w->unhealthyState(ws));
  }
  for (const auto& [id, m] : lastNotifiedControlMessages_) {
    UnhealthyState s;
    // The prefix keeps a control message's id from colliding with a Warnable's code in the map.
    s.WarnableCode = "control-health." + id;
    s.Severity = controlSeverity(m.Severity);
    s.Title = m.Title;
    s.Text = m.Text;
    s.ImpactsConnectivity = m.ImpactsConnectivity;
    if (m.PrimaryAction) {
      s.PrimaryAction = UnhealthyStateAction{m.PrimaryAction->URL, m.PrimaryAction->Label};
    }
    // Copied first, because s is moved from in the next statement.
    std::string code = s.WarnableCode;
    out[code] = withETag(std::move(s));
  }
  State st;
  // Warnings stays unset when there is nothing to report.
  if (!out.empty()) st.Warnings = std::move(out);
  return st;
}

std::vector<std::string> Tracker::stringsLocked() {
  mu_.AssertHeld();
  std::vector<std::string> out;
  for (const auto& [w, ws] : warnableVal_) {
    if (!visibleAndShownLocked(w, ws)) continue;
    out.push_back(w->Text(ws.Args ? *ws.Args : health::Args{}));
  }
  size_t n = out.size();
  for (const auto& [id, m] : controlMessages_) out.push_back(controlText(m));
  // Sorts only the control texts; the Warnable texts before position n keep their order.
  std::sort(out.begin() + static_cast<ptrdiff_t>(n), out.end());
  return out;
}

std::vector<std::string> Tracker::Strings() {
  if (absent_) return nil(), std::vector<std::string>{};
  Lock lk(mu_);
  return stringsLocked();
}

// Folds the texts into one error, one per line, or returns null when there are none.
base::Error Tracker::OverallError() {
  if (absent_) return nil(), nullptr;
  Lock lk(mu_);
  std::vector<std::string> texts = stringsLocked();
  if (texts.empty()) return nullptr;
  std::string joined;
  for (size_t i = 0; i < texts.size(); i++) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  return base::NewError(joined);
}

// Takes every entry of warnableVal_ that has a debug flag, without the visibility test used for
// texts. The caller's flags stay in front in their order; only the added ones are sorted.
std::vector<std::string> Tracker::AppendWarnableDebugFlags(std::vector<std::string> flags) {
  if (absent_) return nil(), flags;
  Lock lk(mu_);
  size_t n = flags.size();
  for (const auto& [w, ws] : warnableVal_) {
    if (!w->MapDebugFlag.empty()) flags.push_back(w->MapDebugFlag);
  }
  std::sort(flags.begin() + static_cast<ptrdiff_t>(n), flags.end());
  return flags;
}

// Registers the gauge once; a null registry or a repeated call does nothing. The callback holds a
// weak pointer, so the registry does not keep the tracker alive, and the gauge reads 0 once the
// tracker is gone.
void Tracker::SetMetricsRegistry(MetricsRegistry* reg) {
  if (absent_) return nil();
  if (reg == nullptr || metricHealthMessage_) return;
  std::weak_ptr<Tracker> weak = weak_from_this();
  reg->NewLabelMapFunc("larkspired_health_messages", "gauge",
                       "Number of health messages broken down by type.", "type", "warning",
                       [weak]() -> int64_t {
                         auto t = weak.lock();
                         if (!t) return 0;
                         Lock lk(t->mu_);
                         return static_cast<int64_t>(t->stringsLocked().size());
                       });
  metricHealthMessage_ = true;
}

}  // namespace health
