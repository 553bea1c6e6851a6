/*
 * Writes metrics as Prometheus exposition text and implements the histogram. The append functions
 * add to the end of the caller's string, so an export can be built up in one buffer, and label
 * values and help text share one escaping routine. A histogram keeps a separate counter for each
 * bound; PromExport sums them into cumulative buckets, while String gives them unsummed as JSON.
 */
#include "metrics/metrics.h"

#include "base/strings.h"

namespace metrics {
namespace {

// Appends s with the escapes of exposition text; quote says whether '"' is escaped too.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '"' && quote) {
        out += "\\\"";
      } else {
        out += char(c);
      }
      i++;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // A size of 1 marks a byte that is not valid UTF-8, which is replaced by the three bytes of
    // U+FFFD. A genuine U+FFFD in the input decodes to the same rune with size 3 and is copied
    // like other text.
    if (r.rune == base::kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, size_t(r.size)));
    }
    i += size_t(r.size);
  }
}

}  // namespace

void AppendLabelValue(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
}

void AppendHelp(std::string& out, std::string_view s) { AppendEscaped(out, s, false); }

void AppendHelpLine(std::string& out, std::string_view name, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendHelp(out, help);
  out += '\n';
}

void AppendTypeLine(std::string& out, std::string_view name, std::string_view type) {
  out += "# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendVarValue(std::string& out, const Var& v) {
  switch (v.Kind()) {
    // The casts are unchecked, so a variable's kind must match its concrete class.
    case VarKind::kInt:
      out += std::to_string(static_cast<const Int&>(v).Value());
      return;
    case VarKind::kFloat:
      AppendFloat(out, static_cast<const Float&>(v).Value());
      return;
    case VarKind::kShardedInt:
      out += std::to_string(static_cast<const ShardedIntVar&>(v).Value());
      return;
    default:
      out += v.String();
  }
}

LabelMap* NewLabelMap(std::string_view name, std::string label) {
  auto* m = new LabelMap(std::move(label));
  Publish(name, m);
  return m;
}

// The bounds must be in ascending order, because Observe searches them by bisection. The three
// vectors share one index per bound.
Histogram::Histogram(std::vector<double> bounds)
    : Var(VarKind::kHistogram), buckets_(std::move(bounds)) {
  for (double b : buckets_) {
    bucketStrings_.push_back(FloatString(b));
    bucketVars_.push_back(std::make_unique<Int>());
  }
}

void Histogram::Observe(double v) {
  // Finds the first bound not below v. With bounds 1, 5 and 10, a value of 5 counts under 5 and 7
  // under 10, while 11 has no bucket and shows only in the sum and the count.
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), v);
  if (it != buckets_.end()) bucketVars_[size_t(it - buckets_.begin())]->Add(1);
  sum_.Add(v);
  count_.Add(1);
}

void Histogram::PromExport(std::string& out, std::string_view name) const {
  out += "# TYPE ";
  out += name;
  out += " histogram\n";
  // Buckets are cumulative in the exposition: each line counts every observation at or below
  // its bound.
  int64_t total = 0;
  for (size_t i = 0; i < buckets_.size(); i++) {
    // Separate counts of 2, 3 and 1 are written as 2, 5 and 6.
    total += bucketVars_[i]->Value();
    out += name;
    out += "_bucket{le=";
    AppendLabelValue(out, bucketStrings_[i]);
    out += "} ";
    out += std::to_string(total);
    out += '\n';
  }
  // Read once, so that the +Inf bucket and the _count line carry the same number.
  int64_t count = count_.Value();
  out += name;
  out += "_bucket{le=\"+Inf\"} ";
  out += std::to_string(count);
  out += '\n';
  out += name;
  out += "_sum ";
  AppendFloat(out, sum_.Value());
  out += '\n';
  out += name;
  out += "_count ";
  out += std::to_string(count);
  out += '\n';
}

std::string Histogram::String() const {
  std::string out = "{\"buckets\": {";
  for (size_t i = 0; i < buckets_.size(); i++) {
    if (i > 0) out += ", ";
    out += '"' + bucketStrings_[i] + "\": " + std::to_string(bucketVars_[i]->Value());
  }
  out += "}, \"sum\": " + FloatString(sum_.Value()) +
         ", \"count\": " + std::to_string(count_.Value()) + "}";
  return out;
}

}  // namespace metrics
