// The run time's statistics pages: "/debug/runtime-metrics" lists the statistics (html or
// text), "/debug/runtime-metrics/NAME" sends one bare JSON value, "?name=" a JSON object.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/json/json.h"
#include "lkweb/lkweb.h"
#include "metrics/runtime.h"

namespace lkweb {
namespace {

// Must agree with the slugs registered in AddRuntimeMetricsHandlers, which DebugHandler places
// under /debug/. The handler cuts this prefix from the path, and the index builds its links from
// it.
constexpr std::string_view kBase = "/debug/runtime-metrics";

// Matches the whole name; a trailing star is dealt with in ServeJSON. Callers only test the result
// against null to tell a known name from an unknown one.
const metrics::RuntimeDescription* Find(std::string_view name) {
  for (const auto& d : metrics::RuntimeDescriptions()) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

// JSON has no literals for NaN or the infinities, so these go out as strings. A client must
// therefore accept a number or a string, notably among histogram bounds, which can be infinite.
void AppendFloatJSON(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    out += base::Sprintf("%v", v);
  }
}

// The JSON value of a statistic, indented by depth tabs inside objects.
std::string ValueJSON(const metrics::RuntimeValue& v, int depth) {
  std::string out;
  if (auto* u = std::get_if<uint64_t>(&v)) {
    out = std::to_string(*u);
  } else if (auto* f = std::get_if<double>(&v)) {
    AppendFloatJSON(out, *f);
  } else if (auto* h = std::get_if<metrics::Float64Histogram>(&v)) {
    // The opening brace follows the key on its line, so only the inner lines and the closing brace
    // are indented. At depth 1 the keys get two tabs, the elements three and the closing brace
    // one.
    std::string in(size_t(depth + 1), '\t'), in2(size_t(depth + 2), '\t'), end(size_t(depth), '\t');
    out = "{\n" + in + "\"buckets\": [";
    for (size_t i = 0; i < h->Buckets.size(); i++) {
      out += "\n" + in2;
      AppendFloatJSON(out, h->Buckets[i]);
      if (i + 1 < h->Buckets.size()) out += ",";
    }
    // An empty list closes on the line that opened it, which gives [] with no blank line inside.
    out += h->Buckets.empty() ? "],\n" : "\n" + in + "],\n";
    out += in + "\"counts\": [";
    for (size_t i = 0; i < h->Counts.size(); i++) {
      out += "\n" + in2 + std::to_string(h->Counts[i]);
      if (i + 1 < h->Counts.size()) out += ",";
    }
    out += h->Counts.empty() ? "]\n" : "\n" + in + "]\n";
    out += end + "}";
  } else {
    // A sample holding none of the three kinds still yields valid JSON.
    out = "null";
  }
  return out;
}

void SendJSON(base::http::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  (void)w.WriteString(body + "\n");
}

void NotFound(base::http::ResponseWriter& w, std::string_view name) {
  base::http::Error(w, base::Sprintf("unknown runtime metric %q", name), 404);
}

std::string KindWord(const metrics::RuntimeDescription& d) {
  std::string k;
  switch (d.Kind) {
    case metrics::RuntimeKind::kUint64:
      k = "uint64";
      break;
    case metrics::RuntimeKind::kFloat64:
      k = "float64";
      break;
    case metrics::RuntimeKind::kFloat64Histogram:
      k = "histogram";
      break;
    default:
      k = base::Sprintf("kind(%d)", int(d.Kind));
  }
  if (d.Cumulative) k += ", cumulative";
  return k;
}

void ServeValue(base::http::ResponseWriter& w, std::string_view name) {
  // The name is checked before reading, so an unknown one gets a 404 and not the null that
  // ValueJSON gives for a sample without a value.
  if (Find(name) == nullptr) {
    NotFound(w, name);
    return;
  }
  metrics::RuntimeSample s{std::string(name), {}};
  metrics::ReadRuntimeStats(std::span(&s, 1));
  SendJSON(w, ValueJSON(s.Value, 0));
}

void ServeJSON(base::http::ResponseWriter& w, const std::vector<std::string>& names) {
  std::set<std::string> picked;
  for (const std::string& n : names) {
    if (n.ends_with("*")) {
      // Only the final star is special. A lone * leaves an empty prefix, which every name starts
      // with.
      std::string_view prefix(n.data(), n.size() - 1);
      for (const auto& d : metrics::RuntimeDescriptions()) {
        if (d.Name.starts_with(prefix)) picked.insert(d.Name);
      }
    } else if (Find(n) == nullptr) {
      // One unknown exact name fails the whole request, even if other names matched. Nothing has
      // been written yet, so the 404 status can still be sent.
      NotFound(w, n);
      return;
    } else {
      picked.insert(n);
    }
  }
  std::vector<metrics::RuntimeSample> samples;
  for (const auto& n : picked) samples.push_back({n, {}});
  // All picked statistics are filled by a single read, once every name has been accepted.
  metrics::ReadRuntimeStats(samples);
  // Only wildcards without a match lead here, and they count as an empty result, not as an error.
  if (samples.empty()) {
    SendJSON(w, "{}");
    return;
  }
  std::string out = "{";
  for (size_t i = 0; i < samples.size(); i++) {
    out += "\n\t";
    base::json::AppendQuoted(out, samples[i].Name);
    out += ": " + ValueJSON(samples[i].Value, 1);
    if (i + 1 < samples.size()) out += ",";
  }
  SendJSON(w, out + "\n}");
}

std::string IndexText() {
  std::string out = "# Statistics of this process's run time.\n";
  out += base::Sprintf("# Fetch one bare JSON value with %s/NAME, e.g. %s/gc/heap/allocs:bytes.\n",
                       kBase, kBase);
  out += base::Sprintf("# Fetch a JSON object of values with %s?name=NAME (repeatable).\n", kBase);
  out += "# A trailing * on a name matches by prefix; name=* returns all values.\n\n";
  for (const auto& d : metrics::RuntimeDescriptions()) {
    out += d.Name + "\n";
    std::string_view desc = d.Description;
    // Gives each line of the description its own comment mark. Without a further line feed, substr
    // takes the remainder and the loop ends; a line feed at the very end adds no empty line.
    while (!desc.empty()) {
      size_t nl = desc.find('\n');
      out += base::Sprintf("    # %s\n", desc.substr(0, nl));
      desc = nl == std::string_view::npos ? std::string_view() : desc.substr(nl + 1);
    }
    out += base::Sprintf("    # %s\n\n", KindWord(d));
  }
  return out;
}

std::string IndexHTML() {
  std::string q = std::string(kBase) + "?name=";
  std::string out =
      "<!DOCTYPE html><html><head><title>Run-time statistics</title><style>"
      "body{font-family:monospace}table{border-collapse:collapse}"
      "td,th{border:1px solid #ccc;padding:2px 6px;vertical-align:top;text-align:left}"
      "td.desc{color:#555}tr.wild{background:#eee}</style></head><body>"
      "<h1>Run-time statistics</h1><p>Statistics the process reports about itself. "
      "Click a name to read its bare value as JSON. Values are not read for this index. "
      "Append <code>?format=text</code> for a plain text index. "
      "Fetch a JSON object of several values with repeated <code>?name=</code> parameters; a "
      "trailing <code>*</code> matches by prefix (<a href=\"" +
      q + QueryEscape("*") + "\">all values</a>, <a href=\"" + q + QueryEscape("/gc/*") +
      "\">GC values</a>).</p><table><tr><th>Name</th><th>Kind</th><th>Description</th></tr>\n";
  std::string prev_dir;
  for (const auto& d : metrics::RuntimeDescriptions()) {
    // Keeps everything up to the last slash: /cpu/classes/total:cpu-seconds gives /cpu/classes/. A
    // heading row is written when this changes, so names of one directory must be adjacent in the
    // table or their heading repeats.
    std::string dir = d.Name.substr(0, d.Name.rfind('/') + 1);
    if (dir != prev_dir) {
      out += "<tr class=\"wild\"><td colspan=\"3\">";
      for (size_t i = 1; i < dir.size(); i++) {
        if (dir[i] != '/') continue;
        std::string prefix = dir.substr(0, i + 1) + "*";
        out += base::Sprintf(" <a href=\"%s\">%s</a>", q + QueryEscape(prefix), HTMLEscape(prefix));
      }
      out += "</td></tr>\n";
      prev_dir = dir;
    }
    out += base::Sprintf(
        "<tr><td><a href=\"%s\">%s</a></td><td>%s</td><td class=\"desc\">%s</td></tr>\n",
        std::string(kBase) + d.Name, HTMLEscape(d.Name), KindWord(d), HTMLEscape(d.Description));
  }
  return out + "</table></body></html>\n";
}

}  // namespace

void RuntimeMetricsHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string_view path = r.URL.Path;
  std::string prefix = std::string(kBase) + "/";
  if (path.starts_with(prefix)) {
    // The prefix includes the slash that starts the name, so it is put back:
    // /debug/runtime-metrics/sched/threads/total:threads asks for /sched/threads/total:threads.
    ServeValue(w, "/" + std::string(path.substr(prefix.size())));
    return;
  }
  base::http::Values form = r.URL.Query();
  // Tests for presence, not for a value, so an empty name parameter is looked up as a name instead
  // of showing the index. Any format parameter is ignored on this branch.
  if (form.Has("name")) {
    ServeJSON(w, form.List("name"));
    return;
  }
  std::string format = form.Get("format");
  // An explicit format wins over the Accept header. A client that does not mention text/html, such
  // as a plain command line tool, gets text.
  if (format.empty()) {
    format = r.Header.Get("Accept").find("text/html") != std::string::npos ? "html" : "text";
  }
  if (format == "html") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.WriteString(IndexHTML());
  } else if (format == "text") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.WriteString(IndexText());
  } else {
    base::http::Error(w, "unknown format; want html or text", 400);
  }
}

void AddRuntimeMetricsHandlers(DebugHandler& d) {
  d.Handle("runtime-metrics", "run-time statistics", RuntimeMetricsHandler);
  // The trailing slash covers the paths below the page, one for each statistic. It is registered
  // silently so that the index shows a single entry.
  d.HandleSilent("runtime-metrics/", RuntimeMetricsHandler);
}

}  // namespace lkweb
