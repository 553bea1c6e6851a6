// Decodes then encodes a 10,000-element array of a 20-field record through the reflection layer,
// against hand-written code on RapidJSON (DOM reading, Writer output) doing the same work.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/reflect.h"
#include "base/time.h"
#include "bench.h"

namespace {

using namespace base;

// An instant with an RFC 3339 text form. Both sides call the same two functions, so the time
// costs the same on each; this stands in for base::Time until its text form lands.
struct Stamp {
  // Nanoseconds since 1970-01-01 UTC.
  int64_t unix_nanos = 0;
  bool operator==(const Stamp&) const = default;
  // Splits the instant into days and seconds of the day, then turns the days into a date. For
  // 1714979289123456789, sec is 1714979289, days 19849 and rem 25689, which is 07:08:09; the date
  // works out as 2024-05-06.
  std::string MarshalText() const {
    int64_t sec = unix_nanos / 1000000000, ns = unix_nanos % 1000000000;
    int64_t days = sec / 86400, rem = sec % 86400;
    // Civil from days (proleptic Gregorian).
    days += 719468;
    // The shift above counts days from 1 March of year 0, which puts the leap day at the end of a
    // year. An era is 400 years or 146097 days; the adjustment makes the division round down for
    // negative days. Here 19849 + 719468 = 739317, so era is 5 and doe 8832.
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    // Takes out the leap days passed so far before dividing by 365: (8832 - 6) / 365 = 24, and doy
    // below becomes 8832 - 8766 = 66.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March in runs of five that last 153 days. Day 66 gives mp = 332 / 153 = 2,
    // so d = 66 - 61 + 1 = 6 and m = 5.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before, so they need one more:
    // 24 + 5 * 400 + 0 = 2024 for May.
    int64_t y = yoe + era * 400 + (m <= 2);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%09lldZ",
                          (long long)y, (long long)m, (long long)d, (long long)(rem / 3600),
                          (long long)(rem / 60 % 60), (long long)(rem % 60), (long long)ns);
    return std::string(buf, size_t(n));
  }
  // Reverses MarshalText by fixed positions. A null Error means success, so callers test the
  // result as true for failure.
  Error UnmarshalText(std::string_view s) {
    // "2024-05-06T07:08:09.123456789Z" only: enough for the bench data.
    if (s.size() < 20 || s.back() != 'Z') return NewError("stamp: bad text");
    auto num = [&](size_t at, size_t n) {
      int v = 0;
      for (size_t i = 0; i < n; i++) v = v * 10 + (s[at + i] - '0');
      return v;
    };
    int y = num(0, 4), mo = num(5, 2), d = num(8, 2);
    // Days from civil (proleptic Gregorian).
    y -= mo <= 2;
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    // The same March-based count backwards: 6 May gives (153 * 2 + 2) / 5 + 6 - 1 = 66.
    int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = int64_t(era) * 146097 + doe - 719468;
    int64_t sec = days * 86400 + num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
    int64_t frac = 0;
    // Position 20 is the first digit after the point. A text without a fraction is 20 characters
    // long, so the loop doesn't run and frac stays 0.
    size_t i = 20, digits = 0;
    for (; i < s.size() - 1; i++, digits++) frac = frac * 10 + (s[i] - '0');
    // Scales a short fraction to nanoseconds: ".5" reads as 5 with one digit and becomes
    // 500000000.
    for (; digits < 9; digits++) frac *= 10;
    unix_nanos = sec * 1000000000 + frac;
    return nullptr;
  }
};

struct Addr {
  std::string Host;
  int32_t Port = 0;
  LK_RECORD(Addr, LK_FIELD(Host), LK_FIELD(Port));
};

// A new field has to go into LK_RECORD for the reflection layer and into ReadItem and HandEncode
// for the baseline; otherwise the two sides no longer do the same work.
struct Item {
  int64_t ID = 0;
  std::string Name;
  std::string Email;
  bool Active = false;
  bool Admin = false;
  int32_t Age = 0;
  uint32_t Flags = 0;
  double Score = 0;
  int64_t Balance = 0;
  Stamp Created;
  Addr Home;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Counters;
  // The two optionals cover both ways of writing an empty one: Nick is left out, while Parent is
  // written as null.
  std::optional<std::string> Nick;
  std::optional<int64_t> Parent;
  std::string Region;
  uint32_t Port = 0;
  bool Verified = false;
  std::string Note;
  int64_t Seq = 0;
  LK_RECORD(Item, LK_FIELD(ID), LK_FIELD(Name), LK_FIELD(Email), LK_FIELD(Active), LK_FIELD(Admin),
            LK_FIELD(Age), LK_FIELD(Flags), LK_FIELD(Score), LK_FIELD(Balance), LK_FIELD(Created),
            LK_FIELD(Home), LK_FIELD(Tags), LK_FIELD(Counters), LK_FIELD(Nick, ",omitempty"),
            LK_FIELD(Parent), LK_FIELD(Region), LK_FIELD(Port), LK_FIELD(Verified), LK_FIELD(Note),
            LK_FIELD(Seq));
};

// The data depends on the index alone, so each run times the same input.
std::vector<Item> MakeItems(int n) {
  std::vector<Item> v(n);
  for (int i = 0; i < n; i++) {
    Item& it = v[i];
    it.ID = 1000000 + i;
    it.Name = "node-" + std::to_string(i);
    it.Email = "user" + std::to_string(i) + "@example.com";
    it.Active = i % 2 == 0;
    it.Admin = i % 7 == 0;
    it.Age = 20 + i % 50;
    // Unsigned multiplication wraps at 2^32, which spreads the values over the whole range: i = 2
    // gives 5308871522 - 4294967296 = 1013904226.
    it.Flags = uint32_t(i * 2654435761u);
    // Multiples of a quarter are exact in binary, so the equality check in main isn't upset by
    // rounding.
    it.Score = i * 0.25 + 0.5;
    it.Balance = int64_t(i) * -12345;
    // The step is one second and 7 ns, so both the seconds and the fraction change from item to
    // item.
    it.Created.unix_nanos = 1714979289123456789 + int64_t(i) * 1000000007;
    it.Home = {"10.0.0." + std::to_string(i % 250), 41641 + i % 100};
    it.Tags = {"tag:server", "tag:prod-" + std::to_string(i % 5)};
    it.Counters = {{"rx", i * 3}, {"tx", i * 5}, {"drops", i % 3}};
    // Items have both optionals, one or neither: 0 has both, 3 just Nick, 4 just Parent (1), and 1
    // neither.
    if (i % 3 == 0) it.Nick = "nick" + std::to_string(i);
    if (i % 4 == 0) it.Parent = i / 4;
    it.Region = "eu-west-" + std::to_string(i % 3);
    it.Port = 443;
    it.Verified = i % 5 != 0;
    it.Note = "a note with some words in it, number " + std::to_string(i);
    it.Seq = i;
  }
  return v;
}

// ---- hand-written baseline ----

std::string_view Str(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Goes through the members once and picks the field by comparing names. Unknown names are skipped
// and absent ones leave the field as it was. RapidJSON's getters require the value to have the
// matching type, which holds for text encoded from Items.
bool ReadItem(const rapidjson::Value& o, Item& it) {
  if (!o.IsObject()) return false;
  for (auto m = o.MemberBegin(); m != o.MemberEnd(); ++m) {
    std::string_view k = Str(m->name);
    const rapidjson::Value& v = m->value;
    if (k == "ID")
      it.ID = v.GetInt64();
    else if (k == "Name")
      it.Name.assign(Str(v));
    else if (k == "Email")
      it.Email.assign(Str(v));
    else if (k == "Active")
      it.Active = v.GetBool();
    else if (k == "Admin")
      it.Admin = v.GetBool();
    else if (k == "Age")
      it.Age = v.GetInt();
    else if (k == "Flags")
      it.Flags = v.GetUint();
    else if (k == "Score")
      it.Score = v.GetDouble();
    else if (k == "Balance")
      it.Balance = v.GetInt64();
    else if (k == "Created") {
      if (it.Created.UnmarshalText(Str(v))) return false;
    } else if (k == "Home") {
      for (auto h = v.MemberBegin(); h != v.MemberEnd(); ++h) {
        std::string_view hk = Str(h->name);
        if (hk == "Host")
          it.Home.Host.assign(Str(h->value));
        else if (hk == "Port")
          it.Home.Port = h->value.GetInt();
      }
    } else if (k == "Tags") {
      it.Tags.clear();
      for (const auto& t : v.GetArray()) it.Tags.emplace_back(Str(t));
    } else if (k == "Counters") {
      it.Counters.clear();
      for (auto c = v.MemberBegin(); c != v.MemberEnd(); ++c) {
        // The key is copied into a string of its own, because Str returns a view into the
        // document, which ends with HandDecode.
        it.Counters[std::string(Str(c->name))] = c->value.GetInt64();
      }
    } else if (k == "Nick") {
      if (v.IsNull())
        it.Nick.reset();
      else
        it.Nick = std::string(Str(v));
    } else if (k == "Parent") {
      if (v.IsNull())
        it.Parent.reset();
      else
        it.Parent = v.GetInt64();
    } else if (k == "Region")
      it.Region.assign(Str(v));
    else if (k == "Port")
      it.Port = v.GetUint();
    else if (k == "Verified")
      it.Verified = v.GetBool();
    else if (k == "Note")
      it.Note.assign(Str(v));
    else if (k == "Seq")
      it.Seq = v.GetInt64();
  }
  return true;
}

// Parses the whole text into a document first, then copies it into records. On false, out may hold
// some of the elements.
bool HandDecode(const std::string& in, std::vector<Item>& out) {
  rapidjson::Document doc;
  // Full precision gives correctly rounded doubles; RapidJSON's default parsing may be off in the
  // last digits, and Score is compared exactly in main.
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(in.data(), in.size());
  if (doc.HasParseError() || !doc.IsArray()) return false;
  out.clear();
  out.reserve(doc.Size());
  for (const auto& e : doc.GetArray()) {
    if (!ReadItem(e, out.emplace_back())) return false;
  }
  return true;
}

// Writes the fields in the order of Item's LK_RECORD and under the same names, so the library can
// read the result back.
std::string HandEncode(const std::vector<Item>& items) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  auto S = [&](const std::string& s) { w.String(s.data(), rapidjson::SizeType(s.size())); };
  auto K = [&](const char* k) { w.Key(k, rapidjson::SizeType(std::strlen(k))); };
  w.StartArray();
  for (const Item& it : items) {
    w.StartObject();
    K("ID"), w.Int64(it.ID);
    K("Name"), S(it.Name);
    K("Email"), S(it.Email);
    K("Active"), w.Bool(it.Active);
    K("Admin"), w.Bool(it.Admin);
    K("Age"), w.Int(it.Age);
    K("Flags"), w.Uint(it.Flags);
    K("Score"), w.Double(it.Score);
    K("Balance"), w.Int64(it.Balance);
    K("Created"), S(it.Created.MarshalText());
    K("Home"), w.StartObject(), K("Host"), S(it.Home.Host), K("Port"), w.Int(it.Home.Port),
        w.EndObject();
    K("Tags"), w.StartArray();
    for (const auto& t : it.Tags) S(t);
    w.EndArray();
    K("Counters"), w.StartObject();
    // The name goes through S as well: the Writer tells names from values by their position in the
    // object.
    for (const auto& [k, v] : it.Counters) S(k), w.Int64(v);
    w.EndObject();
    // The comma makes name and value one statement, so both are skipped when Nick is empty, as
    // ",omitempty" asks.
    if (it.Nick) K("Nick"), S(*it.Nick);
    K("Parent");
    if (it.Parent) {
      w.Int64(*it.Parent);
    } else {
      w.Null();
    }
    K("Region"), S(it.Region);
    K("Port"), w.Uint(it.Port);
    K("Verified"), w.Bool(it.Verified);
    K("Note"), S(it.Note);
    K("Seq"), w.Int64(it.Seq);
    w.EndObject();
  }
  w.EndArray();
  return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace

int main() {
  std::vector<Item> items = MakeItems(10000);
  // Both sides decode this same text, written by the library.
  std::string input = json::Marshal(items).value();
  std::printf("input: %zu bytes\n", input.size());

  // Both sides must agree before they are timed.
  std::vector<Item> a, b;
  if (Error err = json::Unmarshal(input, a)) {
    std::fprintf(stderr, "decode failed: %s\n", err.String().c_str());
    return 1;
  }
  if (!HandDecode(input, b)) {
    std::fprintf(stderr, "hand-written decode failed\n");
    return 1;
  }
  std::vector<Item> back;
  // Reading the hand-written output back with the library checks HandEncode by value, so the two
  // texts needn't match byte for byte.
  if (json::Unmarshal(HandEncode(b), back) || !reflect::Equal(a, b) || !reflect::Equal(a, back)) {
    std::fprintf(stderr, "outputs differ\n");
    return 1;
  }

  // One operation is a full decode and encode of all 10,000 records, including the allocation and
  // release of the records and the text.
  double ours = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          std::vector<Item> v;
          // The input has already decoded once, so an error here means a broken run; aborting
          // keeps a cut-short pass from being timed as a fast one.
          if (json::Unmarshal(input, v)) std::abort();
          std::string out = json::Marshal(v).value();
          bench::DoNotOptimize(out);
        }
      },
      5, 200);
  double hand = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          std::vector<Item> v;
          if (!HandDecode(input, v)) std::abort();
          std::string out = HandEncode(v);
          bench::DoNotOptimize(out);
        }
      },
      5, 200);
  // Times are turned from nanoseconds into milliseconds for display, 25,000,000 becoming 25; the
  // ratio needs no conversion.
  bool ok = bench::Report("json decode+encode 10k records", "ms", ours / 1e6, hand / 1e6,
                          ours / hand, true, 1.5);
  return ok ? 0 : 1;
}
