// Feeds filter records built from arbitrary bytes to the filtering-platform stand-in's decoder:
// every field, type and size is the input's, every pointer points at memory of the size its
// type promises (or is null). A decoded filter keeps every condition, and every address value
// fits its family.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "winapi/fwpuclnt.h"

namespace fwp = winapi::fwp;

namespace {

const winapi::GUID kFields[] = {
    fwp::FWPM_CONDITION_ALE_APP_ID,        fwp::FWPM_CONDITION_FLAGS,
    fwp::FWPM_CONDITION_IP_LOCAL_ADDRESS,  fwp::FWPM_CONDITION_IP_LOCAL_INTERFACE,
    fwp::FWPM_CONDITION_IP_LOCAL_PORT,     fwp::FWPM_CONDITION_IP_PROTOCOL,
    fwp::FWPM_CONDITION_IP_REMOTE_ADDRESS, fwp::FWPM_CONDITION_IP_REMOTE_PORT,
};

struct Storage {
  std::deque<std::vector<uint8_t>> bytes;
  std::deque<fwp::FWP_BYTE_BLOB> blobs;
  std::deque<std::u16string> texts;

  // n bytes of input, aligned for any record (vector storage is).
  uint8_t* Bytes(FuzzedDataProvider& in, size_t n) {
    auto& b = bytes.emplace_back(std::max<size_t>(n, 1));
    auto got = in.ConsumeBytes<uint8_t>(n);
    std::copy(got.begin(), got.end(), b.begin());
    return b.data();
  }
};

winapi::GUID Guid(FuzzedDataProvider& in) {
  winapi::GUID g;
  g.data1 = in.ConsumeIntegral<uint32_t>();
  g.data2 = in.ConsumeIntegral<uint16_t>();
  g.data3 = in.ConsumeIntegral<uint16_t>();
  for (auto& b : g.data4) b = in.ConsumeIntegral<uint8_t>();
  return g;
}

fwp::FWP_VALUE0 Value(FuzzedDataProvider& in, Storage& st) {
  static constexpr uint32_t kTypes[] = {
      fwp::FWP_EMPTY,         fwp::FWP_UINT8,          fwp::FWP_UINT16,
      fwp::FWP_UINT32,        fwp::FWP_UINT64,         fwp::FWP_BYTE_ARRAY16_TYPE,
      fwp::FWP_BYTE_BLOB_TYPE, fwp::FWP_SID,           fwp::FWP_BYTE_ARRAY6_TYPE,
      fwp::FWP_V4_ADDR_MASK,  fwp::FWP_V6_ADDR_MASK,   fwp::FWP_RANGE_TYPE,
      0xFFFFFFFF};
  fwp::FWP_VALUE0 v{};
  v.type = in.PickValueInArray(kTypes);
  bool null = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  switch (v.type) {
    case fwp::FWP_UINT8:
    case fwp::FWP_UINT16:
    case fwp::FWP_UINT32:
    case fwp::FWP_EMPTY:
    case 0xFFFFFFFF:
      v.uint32 = in.ConsumeIntegral<uint32_t>();
      return v;
    case fwp::FWP_BYTE_BLOB_TYPE: {
      if (null) return v;
      auto& b = st.blobs.emplace_back();
      b.size = in.ConsumeIntegralInRange<uint32_t>(0, 64);
      b.data = in.ConsumeBool() ? nullptr : st.Bytes(in, b.size);
      v.byteBlob = &b;
      return v;
    }
    case fwp::FWP_RANGE_TYPE:
      v.rangeValue = null ? nullptr
                          : reinterpret_cast<fwp::FWP_RANGE0*>(st.Bytes(in, sizeof(fwp::FWP_RANGE0)));
      if (v.rangeValue != nullptr) {
        // A range's ends carry no pointers the decoder could follow.
        v.rangeValue->valueLow.type = v.rangeValue->valueHigh.type = fwp::FWP_UINT16;
      }
      return v;
    default: {
      // Every other type points at a record of at most 17 bytes.
      v.uint64 = null ? nullptr : reinterpret_cast<uint64_t*>(st.Bytes(in, 24));
      return v;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Storage st;
  fwp::FWPM_FILTER0 f{};
  f.filterKey = Guid(in);
  auto& name = st.texts.emplace_back(in.ConsumeIntegralInRange<size_t>(0, 40), u'x');
  for (auto& c : name) c = char16_t(in.ConsumeIntegral<uint16_t>());
  f.displayData.name = in.ConsumeBool() ? nullptr : name.data();
  f.layerKey = Guid(in);
  f.subLayerKey = Guid(in);
  f.weight = Value(in, st);
  f.action.type = in.ConsumeIntegral<uint32_t>();
  uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, 8);
  std::vector<fwp::FWPM_FILTER_CONDITION0> conds(n);
  for (auto& c : conds) {
    c.fieldKey = in.ConsumeBool() ? in.PickValueInArray(kFields) : Guid(in);
    c.matchType = in.ConsumeIntegralInRange<uint32_t>(0, 13);
    c.conditionValue = Value(in, st);
  }
  f.numFilterConditions = n;
  f.filterCondition = n == 0 && in.ConsumeBool() ? nullptr : conds.data();
  auto got = fwp::DecodeFilter(f);
  if (got) {
    if (got->conditions.size() != n) __builtin_trap();
    for (const auto& c : got->conditions) {
      if (auto* p = std::get_if<base::netip::Prefix>(&c.conditionValue)) {
        if (!p->IsValid()) __builtin_trap();
      }
    }
  }
  return 0;
}
