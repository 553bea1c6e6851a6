// Decodes hostile bytes into a record with many field kinds and into a generic Value; whatever
// decodes must encode, decode again and compare equal; validity agrees with the reference reader.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/reflect.h"

namespace {

using namespace base;

struct Inner {
  int A = 0;
  std::string B;
  std::shared_ptr<Inner> Next;
  LK_RECORD(Inner, LK_FIELD(A, "a"), LK_FIELD(B, "b,omitempty"), LK_FIELD(Next, ",omitempty"));
};

struct Base {
  int64_t ID = 0;
  LK_RECORD(Base, LK_FIELD(ID, "id"));
};

struct Everything : Base {
  std::string Name;
  uint8_t Small = 0;
  int16_t Mid = 0;
  uint64_t Big = 0;
  bool Flag = false;
  double F = 0;
  float F32 = 0;
  int64_t Quoted = 0;
  bool QuotedBool = false;
  std::string QuotedStr;
  std::optional<std::vector<std::string>> List;
  std::vector<Inner> Inners;
  std::map<std::string, int> ByName;
  std::map<int32_t, bool> ByNum;
  std::vector<uint8_t> Bytes;
  std::shared_ptr<const Inner> Ptr;
  std::optional<Inner> Opt;
  json::RawMessage Raw;
  json::Value Any;
  Duration Dur;
  std::array<int, 3> Triple{};
  LK_RECORD(Everything, LK_EMBED(Base), LK_FIELD(Name), LK_FIELD(Small), LK_FIELD(Mid),
            LK_FIELD(Big), LK_FIELD(Flag, ",omitempty"), LK_FIELD(F), LK_FIELD(F32),
            LK_FIELD(Quoted, ",string"), LK_FIELD(QuotedBool, ",string"),
            LK_FIELD(QuotedStr, ",string"), LK_FIELD(List), LK_FIELD(Inners, ",omitempty"),
            LK_FIELD(ByName), LK_FIELD(ByNum), LK_FIELD(Bytes), LK_FIELD(Ptr), LK_FIELD(Opt),
            LK_FIELD(Raw, ",omitempty"), LK_FIELD(Any, ",omitzero"), LK_FIELD(Dur),
            LK_FIELD(Triple));
};

template <class T>
void RoundTrip(std::string_view in) {
  T v;
  if (json::Unmarshal(in, v)) return;
  auto out = json::Marshal(v);
  if (!out) std::abort();  // everything decoded must encode
  T back;
  if (json::Unmarshal(*out, back)) std::abort();
  if (!reflect::Equal(v, back)) std::abort();
  auto again = json::Marshal(back);
  if (!again || *again != *out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<Everything>(in);
  RoundTrip<json::Value>(in);
  bool valid = json::Valid(in);
  // The fast scan behind decoding accepts exactly what the reference reader accepts.
  if (in.size() <= (size_t(1) << 20) &&
      valid != json::detail::ReferenceCheck(in, 0, json::DecodeOptions{}).IsNull()) {
    std::abort();
  }
  std::string compact;
  if (json::Compact(compact, in).IsNull() != valid) std::abort();
  // The stream read whole, and fed in pieces (of a size the first byte picks): the same values
  // and the same final error, wherever the pieces cut.
  auto values = [&](json::Decoder& d, size_t piece) {
    std::vector<std::string> out;
    size_t at = 0;
    for (int i = 0; i < 64;) {
      json::Value v;
      base::Error err = d.Decode(v);
      if (err == json::ErrNeedMore && piece != 0) {
        if (at < in.size()) {
          d.Feed(in.substr(at, piece));
          at += piece;
        } else {
          d.Finish();
        }
        continue;
      }
      i++;
      if (err) {
        out.push_back("error: " + err.String());
        break;
      }
      out.push_back(json::Marshal(v).value_or("unencodable"));
    }
    return out;
  };
  json::Decoder whole(in);
  const auto want = values(whole, 0);
  json::Decoder pieces;
  if (values(pieces, size > 0 ? size_t(data[0] % 7) + 1 : 1) != want) std::abort();
  return 0;
}
