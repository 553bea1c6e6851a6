// The binding's tables, the composition of platform records (read back by the stand-in's
// decoder) and the session calls against the stand-in.
#include "wfp/wfp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "winapi/errors.h"

namespace wfp {
namespace {

namespace fwp = winapi::fwp;
using base::netip::MustParseAddr;

// The result is dereferenced unchecked, so the text has to be a valid prefix.
base::netip::Prefix P(const char* s) { return *base::netip::ParsePrefix(s); }

// Covers named values and the fallbacks. Numbers without a name are made by casting, as an engine
// record could carry them.
TEST(Tables, EnumerationTexts) {
  struct Case {
    // Both texts are computed while the table is built, so overloads for different types can share
    // one loop.
    std::string got, want;
  };
  const Case cases[] = {
      {String(Action::Block), "Block"},
      {String(Action::Permit), "Permit"},
      {String(Action::CalloutUnknown), "CalloutUnknown"},
      {String(Action::CalloutTerminating), "CalloutTerminating"},
      {String(Action::CalloutInspection), "CalloutInspection"},
      {String(Action(7)), "Action(7)"},
      {String(MatchType(13)), ""},
      {String(ConditionFlag::IsLoopback), "IsLoopback"},
      {String(ConditionFlag::IsFragment), "IsFragmant"},
      {String(ConditionFlag::IsConnectionRedirected), "IsConnectionRedirected"},
      {String(ConditionFlag::IsFragmentGroup), "IsFragmantGroup"},
      {String(ConditionFlag(0x800)), "ConditionFlag(2048)"},
      {String(ConditionFlag(3)), "ConditionFlag(3)"},
      {String(IPProto::ICMP), "ICMP"},
      {String(IPProto::TCP), "TCP"},
      {String(IPProto::UDP), "UDP"},
      {String(IPProto::ICMPV6), "ICMPV6"},
      {String(IPProto(2)), "IPProto(2)"},
      {String(fwp::FWPM_CONDITION_IP_REMOTE_ADDRESS), "IP_REMOTE_ADDRESS"},
      {String(fwp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6), "ALE_AUTH_RECV_ACCEPT_V6"},
      {String(winapi::GUID{0x0102ABCD, 0xEF01, 0x2345, {0x67, 0x89, 0xAB, 0xCD, 0xEF, 0, 1, 2}}),
       "{0102ABCD-EF01-2345-6789-ABCDEF000102}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Every match type by its value, and the data types with a text of their own and around them.
  const char* const match[] = {"==",     ">",       "<",   ">=", "<=",  "in",  "F[all]",
                               "F[any]", "F[none]", "i==", "!=", "pfx", "!pfx"};
  // The loop index is the enumerator's number, so a text moved to another place in the table is
  // caught: 8 must give "F[none]".
  for (uint32_t v = 0; v < std::size(match); v++) EXPECT_EQ(String(MatchType(v)), match[v]) << v;
  const std::pair<uint32_t, const char*> types[] = {
      {0, "Empty"},          {1, "Uint8"},        {2, "Uint16"},
      {3, "Uint32"},         {4, "Uint64"},       {5, "dataType(5)"},
      {10, "dataType(10)"},  {11, "ByteArray16"}, {12, "ByteBlob"},
      {13, "SID"},           {14, "SecurityDescriptor"},
      {15, "TokenInformation"},                   {16, "TokenAccessInformation"},
      {17, "dataType(17)"},  {18, "Array6"},      {19, "BitmapIndex"},
      {20, "dataType(20)"},  {256, "V4AddrMask"}, {257, "V6AddrMask"},
      {258, "Range"},        {259, "dataType(259)"},
  };
  // The numbers are written out rather than taken from the platform constants, so this also pins
  // the constants' values.
  for (const auto& [v, text] : types) EXPECT_EQ(String(DataType(v)), text) << v;
  // These three calls cover the missing pointer, the all-zero GUID by reference and a real key by
  // pointer.
  EXPECT_TRUE(IsZero(static_cast<const FieldID*>(nullptr)));
  EXPECT_TRUE(IsZero(FieldID{}));
  EXPECT_FALSE(IsZero(&FieldFlags));
}

// Checks the order of the decisions in fieldType: address and flag types first, then the
// application-ID key, then the data type's table row.
TEST(Tables, FieldType) {
  // Local copies, because the field record and the case table hold a pointer to a GUID that is not
  // const.
  winapi::GUID appID = fwp::FWPM_CONDITION_ALE_APP_ID, other = fwp::FWPM_CONDITION_IP_LOCAL_PORT;
  struct Case {
    winapi::GUID* key;
    uint32_t type, dataType;
    // An empty kind marks a case that must fail with the text in err.
    std::optional<ValueKind> want;
    std::string err;
  };
  // The key matters only for a blob: the application-ID key on a FWP_UINT32 field still gives
  // Uint32, and a null key on a blob gives ByteBlob. Number 17 has no row, while FWP_EMPTY has a
  // row without a kind; both end in the same error.
  const Case cases[] = {
      {&other, fwp::FWPM_FIELD_IP_ADDRESS, fwp::FWP_UINT32, ValueKind::IPAddr, ""},
      {&other, fwp::FWPM_FIELD_IP_ADDRESS, fwp::FWP_BYTE_ARRAY16_TYPE, ValueKind::IPAddr, ""},
      {&other, fwp::FWPM_FIELD_IP_ADDRESS, fwp::FWP_UINT64, std::nullopt,
       "field has IP address type, but underlying datatype is Uint64 (want Uint32 or "
       "ByteArray16)"},
      {&other, fwp::FWPM_FIELD_FLAGS, fwp::FWP_UINT32, ValueKind::Uint32, ""},
      {&other, fwp::FWPM_FIELD_FLAGS, fwp::FWP_UINT16, std::nullopt,
       "field has flag type, but underlying datatype is Uint16 (want Uint32)"},
      {&appID, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_BYTE_BLOB_TYPE, ValueKind::AppIDText, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_BYTE_BLOB_TYPE, ValueKind::ByteBlob, ""},
      {nullptr, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_BYTE_BLOB_TYPE, ValueKind::ByteBlob, ""},
      {&appID, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_UINT32, ValueKind::Uint32, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_UINT8, ValueKind::Uint8, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_UINT16, ValueKind::Uint16, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_UINT64, ValueKind::Uint64, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_BYTE_ARRAY16_TYPE, ValueKind::ByteArray16, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_SID, ValueKind::SID, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_SECURITY_DESCRIPTOR_TYPE,
       ValueKind::SecurityDescriptor, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_TOKEN_INFORMATION_TYPE,
       ValueKind::TokenInformation, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_BYTE_ARRAY6_TYPE, ValueKind::HardwareAddr, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_V4_ADDR_MASK, ValueKind::Prefix, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_RANGE_TYPE, ValueKind::Range, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_BITMAP_INDEX_TYPE, ValueKind::Uint8, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_TOKEN_ACCESS_INFORMATION_TYPE,
       ValueKind::SecurityDescriptor, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_V6_ADDR_MASK, ValueKind::Prefix, ""},
      {&other, fwp::FWPM_FIELD_RAW_DATA, 17, std::nullopt, "unknown data type dataType(17)"},
      {&other, fwp::FWPM_FIELD_RAW_DATA, fwp::FWP_EMPTY, std::nullopt, "unknown data type Empty"},
  };
  for (const auto& c : cases) {
    // The record is filled in the order of key, field type and data type.
    auto got = fieldType({c.key, c.type, c.dataType});
    if (c.want) {
      // The fatal form stops the test before an error result is dereferenced below.
      ASSERT_TRUE(got) << c.dataType << ": " << got.error().String();
      EXPECT_EQ(*got, *c.want) << c.dataType;
    } else {
      ASSERT_FALSE(got) << c.dataType;
      EXPECT_EQ(got.error().String(), c.err);
    }
  }
}

// Follows one arena through small items, a full block, a reset and an oversized item. The
// distances checked depend on the order of the allocations, so a new one in between would change
// them.
TEST(Arena, AllocationsAreAlignedAndBlocksFillUp) {
  Arena a;
  uint8_t* first = static_cast<uint8_t*>(a.Alloc(1));
  // The record after a 1-byte item starts on its alignment, so its pointers and 64-bit members
  // are read where they belong.
  auto* blob = a.New<fwp::FWP_BYTE_BLOB>();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(blob) % alignof(fwp::FWP_BYTE_BLOB), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.Alloc(6)) % 8, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.New<uint64_t>()) % 8, 0u);
  // The one-byte item takes up 16 bytes in effect, as the record begins that far after it.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(blob) - first, 16);
  // Zero-filled; a whole block after a partial one starts a new block.
  EXPECT_EQ(blob->size, 0u);
  EXPECT_EQ(blob->data, nullptr);
  // The current block already holds a few items, so a request for kBlock bytes cannot fit into
  // what is left of it.
  auto* big = static_cast<uint8_t*>(a.Alloc(Arena::kBlock));
  // The two ranges must not overlap: the new one ends at or before the old block's start, or
  // begins at or after its end.
  EXPECT_TRUE(big + Arena::kBlock <= first || big >= first + Arena::kBlock);
  // Pointers handed out so far are not used again after this call.
  a.Dispose();
  EXPECT_NE(a.Alloc(Arena::kBlock), nullptr);  // usable again
  // The death check runs its statement in a child process, so the arena of this process is left as
  // it was.
  EXPECT_DEATH(a.Alloc(0), "can't allocate zero bytes");
  // A bigger item gets a block of its own, and the current block goes on.
  auto* small = static_cast<uint8_t*>(a.Alloc(8));
  auto* huge = static_cast<uint8_t*>(a.Alloc(3 * Arena::kBlock));
  // Writes the last byte of the item, to show that its full length can be used.
  huge[3 * Arena::kBlock - 1] = 1;
  // The next small item lies 16 bytes after the one made before the oversized item, so that item
  // did not replace the current block.
  EXPECT_EQ(static_cast<uint8_t*>(a.Alloc(8)), small + 16);
  // A path as long as Linux allows still makes an application-ID value.
  auto v = toValue0(a, std::string(4095, 'p'), ValueKind::AppIDText);
  ASSERT_TRUE(v);
  // 4095 characters and the closing NUL are 4096 units of two bytes, which makes 8192.
  EXPECT_EQ(v->byteBlob->size, 8192u);
}

// The two text forms differ on empty input: toUint16 gives a null pointer, while toBytesFromString
// still gives a buffer that holds the NUL.
TEST(Compose, Texts) {
  Arena a;
  EXPECT_EQ(toUint16(a, ""), nullptr);
  // The characters beyond ASCII show that the text is converted in both directions and not merely
  // widened byte by byte.
  EXPECT_EQ(fwp::FromUTF16(toUint16(a, "Grüße ☃")), "Grüße ☃");
  EXPECT_EQ(toBytes(a, {}), nullptr);
  uint32_t size = 0;
  const uint8_t* b = toBytesFromString(a, "", &size);
  ASSERT_NE(b, nullptr);
  // The size counts the closing NUL, one unit of two bytes.
  EXPECT_EQ(size, 2u);
  b = toBytesFromString(a, "ab", &size);
  // Two characters and the NUL are three units, so six bytes.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + size), (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
}

// What toValue0 gives for a value and a field kind, as type and word; the number forms sit in
// the word, the others behind it.
TEST(Compose, ToValue0) {
  Arena a;
  // A row with a non-empty err must fail with exactly that text; its type and bytes are then not
  // looked at.
  struct Case {
    Value v;
    // None stands for a field whose kind the session does not know.
    std::optional<ValueKind> kind;
    uint32_t type;
    std::vector<uint8_t> bytes;  // the word's bytes, or what it points at
    std::string err;
  };
  // Only the last byte is set, so a reversed or shortened copy would show.
  std::array<uint8_t, 16> arr{};
  arr[15] = 9;
  auto v6 = MustParseAddr("2001:db8::1").As16();
  // Parsed and checked ahead of the table, because the table dereferences it for both the value
  // and the expected bytes.
  auto sd = winapi::SecurityDescriptor::FromSDDL("D:P(A;;GA;;;SY)");
  ASSERT_TRUE(sd) << sd.error().String();
  const Case cases[] = {
      {uint8_t(7), ValueKind::Uint8, fwp::FWP_UINT8, {7}, ""},
      {ValueOf(IPProto::UDP), ValueKind::Uint8, fwp::FWP_UINT8, {17}, ""},
      {uint16_t(0x1234), ValueKind::Uint16, fwp::FWP_UINT16, {0x34, 0x12}, ""},
      {ValueOf(ConditionFlag::IsLoopback), ValueKind::Uint32, fwp::FWP_UINT32, {1, 0, 0, 0}, ""},
      {uint64_t(0x0102030405060708), ValueKind::Uint64, fwp::FWP_UINT64,
       {8, 7, 6, 5, 4, 3, 2, 1}, ""},
      {std::vector<uint8_t>{1, 2, 3}, ValueKind::ByteBlob, fwp::FWP_BYTE_BLOB_TYPE, {1, 2, 3}, ""},
      {"C:", ValueKind::AppIDText, fwp::FWP_BYTE_BLOB_TYPE, {'C', 0, ':', 0, 0, 0}, ""},
      {arr, ValueKind::ByteArray16, fwp::FWP_BYTE_ARRAY16_TYPE,
       std::vector<uint8_t>(arr.begin(), arr.end()), ""},
      {HardwareAddr{{1, 2, 3, 4, 5, 6}}, ValueKind::HardwareAddr, fwp::FWP_BYTE_ARRAY6_TYPE,
       {1, 2, 3, 4, 5, 6}, ""},
      {*winapi::SID::Parse("S-1-5-18"), ValueKind::SID, fwp::FWP_SID,
       {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, ""},
      // 192.168.1.1 is the number 0xC0A80101 in the word.
      {MustParseAddr("192.168.1.1"), ValueKind::IPAddr, fwp::FWP_UINT32, {1, 1, 168, 192}, ""},
      {MustParseAddr("2001:db8::1"), ValueKind::IPAddr, fwp::FWP_BYTE_ARRAY16_TYPE,
       std::vector<uint8_t>(v6.begin(), v6.end()), ""},
      // An IPv4-mapped address stays IPv6.
      {MustParseAddr("::ffff:10.0.0.1"), ValueKind::IPAddr, fwp::FWP_BYTE_ARRAY16_TYPE,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}, ""},
      {*sd, ValueKind::SecurityDescriptor, fwp::FWP_SECURITY_DESCRIPTOR_TYPE, sd->SelfRelative(),
       ""},
      {MakeRange(std::vector<uint8_t>{1}, std::vector<uint8_t>{2}), ValueKind::ByteBlob,
       fwp::FWP_RANGE_TYPE, {}, ""},
      {P("10.1.2.3/8"), ValueKind::IPAddr, fwp::FWP_V4_ADDR_MASK,
       {0, 0, 0, 10, 0, 0, 0, 0xFF}, ""},
      {P("0.0.0.0/0"), ValueKind::IPAddr, fwp::FWP_V4_ADDR_MASK, {0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {P("10.1.2.3/32"), ValueKind::IPAddr, fwp::FWP_V4_ADDR_MASK,
       {3, 2, 1, 10, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      // IPv6 keeps its host bits.
      {P("2001:db8::1/32"), ValueKind::IPAddr, fwp::FWP_V6_ADDR_MASK,
       [&] {
         // The expected record is the 16 address bytes followed by the prefix length as the 17th
         // byte.
         std::vector<uint8_t> b(v6.begin(), v6.end());
         b.push_back(32);
         return b;
       }(),
       ""},
      {uint16_t(1), ValueKind::Uint8, 0, {}, "cannot use a value of type uint16 on a field of kind uint8"},
      // Forms are not widened.
      {uint16_t(53), ValueKind::Uint32, 0, {},
       "cannot use a value of type uint16 on a field of kind uint32"},
      {uint8_t(1), std::nullopt, 0, {}, "cannot use a value of type uint8 on a field of kind none"},
      {P("10.0.0.0/8"), ValueKind::Prefix, 0, {}, "cannot use a value of type Prefix on a field of kind prefix"},
      {TokenInformation{}, ValueKind::TokenInformation, 0, {}, "cannot use a value of type TokenInformation on a field of kind token information"},
      {HardwareAddr{{1, 2, 3}}, ValueKind::HardwareAddr, 0, {}, "cannot use a value of type HardwareAddr on a field of kind hardware address"},
      {IPRange{MustParseAddr("10.0.0.9"), MustParseAddr("10.0.0.1")}, ValueKind::IPAddr, 0, {},
       "invalid IPRange 10.0.0.9-10.0.0.1"},
      {IPRange{MustParseAddr("10.0.0.1"), MustParseAddr("::1")}, ValueKind::IPAddr, 0, {},
       "invalid IPRange 10.0.0.1-::1"},
      {MakeRange(uint16_t(1), uint8_t(2)), ValueKind::Uint16, 0, {},
       "cannot use a value of type uint8 on a field of kind uint16"},
      {MakeRange(MakeRange(uint8_t(1), uint8_t(2)), uint8_t(3)), ValueKind::Uint8, 0, {},
       "can't have a Range of Ranges"},
      {MakeRange(uint8_t(1), uint8_t(2)), ValueKind::SID, 0, {}, "cannot use a value of type Range on a field of kind SID"},
  };
  for (const auto& c : cases) {
    auto got = toValue0(a, c.v, c.kind);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << String(c.v);
      EXPECT_EQ(got.error().String(), c.err);
      // A failed result holds no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << String(c.v) << ": " << got.error().String();
    EXPECT_EQ(got->type, c.type) << String(c.v);
    const uint8_t* p = nullptr;
    // Finds where the value's bytes are, which depends on the type: in the word itself, in a blob,
    // or behind a pointer.
    switch (got->type) {
      case fwp::FWP_UINT8:
      case fwp::FWP_UINT16:
      case fwp::FWP_UINT32:
        // The members of the word share one address, so the small numbers can all be read from
        // here. The row's byte count limits the comparison to 1, 2 or 4 bytes.
        p = reinterpret_cast<const uint8_t*>(&got->uint32);
        break;
      case fwp::FWP_BYTE_BLOB_TYPE:
      case fwp::FWP_SECURITY_DESCRIPTOR_TYPE:
        // The blob has a size of its own, checked here because the comparison below reads only as
        // many bytes as the row expects.
        EXPECT_EQ(got->byteBlob->size, c.bytes.size());
        p = got->byteBlob->data;
        break;
      default:
        // The remaining types keep a pointer in the word, FWP_UINT64 included, so that pointer is
        // read through the uint64 member whatever it really points at.
        p = static_cast<const uint8_t*>(static_cast<const void*>(got->uint64));
    }
    // The range row expects no bytes, so for it this compares two empty lists and only the type
    // has been tested. The limits of a range are read in the next test.
    EXPECT_EQ(std::vector<uint8_t>(p, p + c.bytes.size()), c.bytes) << String(c.v);
  }
}

// Reads the limits inside range values, then checks how a condition that cannot be encoded is
// reported.
TEST(Compose, RangesAndMatchText) {
  Arena a;
  auto r = toValue0(a, MakeRange(uint16_t(1000), uint16_t(2000)), ValueKind::Uint16);
  ASSERT_TRUE(r) << r.error().String();
  // The type must be checked before rangeValue is read, as the word means something else for other
  // types.
  ASSERT_EQ(r->type, fwp::FWP_RANGE_TYPE);
  EXPECT_EQ(r->rangeValue->valueLow.uint16, 1000);
  EXPECT_EQ(r->rangeValue->valueHigh.uint16, 2000);
  auto ip = toValue0(a, IPRange{MustParseAddr("10.0.0.1"), MustParseAddr("10.0.0.9")},
                     ValueKind::IPAddr);
  ASSERT_TRUE(ip) << ip.error().String();
  EXPECT_EQ(ip->rangeValue->valueHigh.uint32, 0x0A000009u);
  // Address fields take IPRange, not a Range.
  auto mixed =
      toValue0(a, MakeRange(P("10.0.0.0/8"), MustParseAddr("10.0.0.1")), ValueKind::IPAddr);
  // The kind IPAddr refuses a Range as such, so the error names the Range and not one of its
  // limits.
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().String(), "cannot use a value of type Range on a field of kind IP address");

  // The only field known here takes Uint16, so the uint32 value 53 below fails although the number
  // would fit.
  FieldTypes fields = {{FieldIPRemotePort, ValueKind::Uint16}};
  auto c = toCondition0(a, {{FieldIPRemotePort, MatchType::Equal, uint32_t(53)}}, fields);
  ASSERT_FALSE(c);
  // The message puts the field's name, the match text and the value with its form in front of the
  // cause that toValue0 gives.
  EXPECT_EQ(c.error().String(),
            "invalid match IP_REMOTE_PORT == 53 (uint32): cannot use a value of type uint32 on a "
            "field of kind uint16");
  // An empty list is a success with a null pointer, not an error.
  EXPECT_EQ(*toCondition0(a, {}, fields), nullptr);
}

// The kinds of the stand-in's IPv4 connect layer, as a session learns them.
LayerTypes V4Types() {
  // Maps the layer to its fields and each field to its kind, the same shape that Session::New
  // fills in from the engine. It lets toFilter0 be tested without opening a session.
  return {{LayerALEAuthConnectV4,
           {{FieldALEAppID, ValueKind::AppIDText},
            {FieldFlags, ValueKind::Uint32},
            {FieldIPLocalInterface, ValueKind::Uint64},
            {FieldIPLocalPort, ValueKind::Uint16},
            {FieldIPProtocol, ValueKind::Uint8},
            {FieldIPRemoteAddress, ValueKind::IPAddr},
            {FieldIPRemotePort, ValueKind::Uint16}}}};
}

// Sends a rule with conditions of several kinds through toFilter0 and decodes the record again.
// Fields the decoder's result is not asked for, such as the flags and the provider, are checked on
// the raw record first.
TEST(Compose, FilterReadBackByTheStandIn) {
  Rule r;
  r.ID = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // An odd number of characters puts the next record off an 8-byte boundary without alignment.
  r.Name = "Permit outbound x (IPv4)";
  r.Layer = LayerALEAuthConnectV4;
  r.Sublayer = {9, 9, 9, {}};
  r.Provider = {7, 7, 7, {}};
  r.ProviderData = {1, 2, 3};
  r.Weight = 15;
  r.Action = Action::Permit;
  // Each of the two settings has its own bit, and both are expected in the flags below.
  r.HardAction = r.Persistent = true;
  // Set to show that it is not sent: the record's filterId must still be 0, as the engine is the
  // one to fill it in.
  r.KernelID = 99;
  // The order counts, since the decoded conditions are compared with these by position. Two
  // conditions on the same remote address field must both survive.
  r.Conditions = {
      {FieldALEAppID, MatchType::Equal, "/usr/sbin/ostreld"},
      {FieldIPProtocol, MatchType::Equal, ValueOf(IPProto::TCP)},
      {FieldIPRemotePort, MatchType::Equal, uint16_t(53)},
      {FieldIPRemoteAddress, MatchType::Equal, P("10.1.2.3/8")},
      {FieldIPRemoteAddress, MatchType::Equal, MustParseAddr("255.255.255.255")},
      {FieldIPLocalInterface, MatchType::Equal, uint64_t(0x0006000001000000)},
      {FieldFlags, MatchType::FlagsAllSet, ValueOf(ConditionFlag::IsLoopback)},
  };
  // The record and what it points at lie in this arena, so it has to outlive every use of f0, the
  // decoding included.
  Arena a;
  auto f0 = toFilter0(a, r, V4Types());
  ASSERT_TRUE(f0) << f0.error().String();
  EXPECT_EQ((*f0)->flags, fwp::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT | fwp::FWPM_FILTER_FLAG_PERSISTENT);
  ASSERT_NE((*f0)->providerKey, nullptr);
  EXPECT_EQ(*(*f0)->providerKey, r.Provider);
  EXPECT_EQ((*f0)->providerData.size, 3u);
  EXPECT_EQ((*f0)->filterId, 0u);
  EXPECT_EQ((*f0)->reserved, nullptr);

  auto back = fwp::DecodeFilter(**f0);
  ASSERT_TRUE(back) << back.error().String();
  EXPECT_EQ(back->filterKey, r.ID);
  EXPECT_EQ(back->name, r.Name);
  EXPECT_EQ(back->layerKey, r.Layer);
  EXPECT_EQ(back->subLayerKey, r.Sublayer);
  EXPECT_EQ(back->weight, 15u);
  EXPECT_EQ(back->action, fwp::FWP_ACTION_PERMIT);
  using V = fwp::Value;
  const std::vector<V> want = {V(std::string("/usr/sbin/ostreld")),
                               V(uint8_t(6)),
                               V(uint16_t(53)),
                               V(P("10.0.0.0/8")),
                               V(MustParseAddr("255.255.255.255")),
                               V(uint64_t(0x0006000001000000)),
                               V(uint32_t(1))};
  // Fatal, because the loop below indexes both lists up to the wanted size.
  ASSERT_EQ(back->conditions.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(back->conditions[i].fieldKey, r.Conditions[i].Field) << i;
    EXPECT_EQ(back->conditions[i].matchType, uint32_t(r.Conditions[i].Op)) << i;
    EXPECT_TRUE(back->conditions[i].conditionValue == want[i]) << i;
  }

  // No provider and no conditions: null pointers, which the stand-in takes.
  Rule bare;
  bare.ID = r.ID;
  bare.Layer = LayerALEAuthConnectV4;
  // An empty kind map is enough here, as no condition needs a kind looked up.
  auto b0 = toFilter0(a, bare, {});
  ASSERT_TRUE(b0) << b0.error().String();
  EXPECT_EQ((*b0)->providerKey, nullptr);
  EXPECT_EQ((*b0)->filterCondition, nullptr);
  EXPECT_TRUE(fwp::DecodeFilter(**b0));
}

// Checks the three smaller records field by field, above all that empty texts, keys and data
// become null pointers.
TEST(Compose, SessionProviderSublayerRecords) {
  Arena a;
  // The timeout is 1500 milliseconds and 900 microseconds. The record counts whole milliseconds
  // and the rest is cut off, not rounded up: 1500 is expected below.
  SessionOptions o{"fw", "", true, base::Millisecond * 1500 + base::Microsecond * 900};
  auto* s = toSession0(a, o);
  EXPECT_EQ(fwp::FromUTF16(s->displayData.name), "fw");
  EXPECT_EQ(s->displayData.description, nullptr);
  EXPECT_EQ(s->flags, fwp::FWPM_SESSION_FLAG_DYNAMIC);
  EXPECT_EQ(s->txnWaitTimeoutInMSec, 1500u);
  // The options offer no key, so it stays zero.
  EXPECT_EQ(s->sessionKey, winapi::GUID{});
  Sublayer sl;
  sl.ID = {1, 0, 0, {}};
  sl.Weight = 7;
  sl.Persistent = true;
  auto* s0 = toSublayer0(a, sl);
  // No provider was set, and a zero provider ID becomes a null pointer rather than a pointer to a
  // zero GUID.
  EXPECT_EQ(s0->providerKey, nullptr);
  EXPECT_EQ(s0->weight, 7);
  EXPECT_EQ(s0->flags, fwp::FWPM_SUBLAYER_FLAG_PERSISTENT);
  Provider p;
  p.ID = {2, 0, 0, {}};
  p.ServiceName = "svc";
  auto* p0 = toProvider0(a, p);
  EXPECT_EQ(fwp::FromUTF16(p0->serviceName), "svc");
  EXPECT_EQ(p0->providerData.data, nullptr);
}

TEST(Session, AgainstTheStandIn) {
  // Null options stand for default ones, so this also covers that path of Session::New.
  auto s = Session::New(nullptr);
  ASSERT_TRUE(s) << s.error().String();
  auto layers = (*s)->Layers();
  ASSERT_TRUE(layers) << layers.error().String();
  // Fatal, since the first layer is read by index on the next line.
  ASSERT_EQ(layers->size(), 4u);
  EXPECT_EQ((*layers)[0].ID, LayerALEAuthConnectV4);
  // The map was filled while the session was opened, not by the Layers call above; at() throws if
  // the layer is missing.
  const auto& v6 = (*s)->layerTypes().at(LayerALEAuthRecvAcceptV6);
  EXPECT_EQ(v6.at(FieldALEAppID), ValueKind::AppIDText);
  EXPECT_EQ(v6.at(FieldIPRemoteAddress), ValueKind::IPAddr);
  EXPECT_EQ(v6.at(FieldIPLocalInterface), ValueKind::Uint64);

  // These zero IDs are refused before the engine is called, so the texts are the binding's own.
  EXPECT_EQ((*s)->AddProvider({}).String(), "Provider.ID cannot be zero");
  EXPECT_EQ((*s)->AddSublayer({}).String(), "Sublayer.ID cannot be zero");
  EXPECT_NE((*s)->AddRule({}), nullptr);
  EXPECT_EQ((*s)->DeleteRule({}).String(), "GUID cannot be zero");
  // A filter that is not there: the platform's code, unchanged.
  auto gone = (*s)->DeleteRule({5, 5, 5, {}});
  EXPECT_EQ(winapi::ErrnoOf(gone), fwp::FWP_E_FILTER_NOT_FOUND);

  // A layer the session does not know has no field kinds: its first condition fails, and
  // nothing reaches the engine.
  Rule r;
  r.ID = {6, 6, 6, {}};
  // A layer key that is in neither the engine nor the session's map.
  r.Layer = {0xDEAD, 0, 0, {}};
  r.Conditions = {{FieldIPRemotePort, MatchType::Equal, uint16_t(53)}};
  auto err = (*s)->AddRule(r);
  ASSERT_NE(err, nullptr);
  // A search that starts at position 0 and must match there is a test for the prefix. The cause
  // after the colon is left open.
  EXPECT_EQ(err.String().rfind("invalid match IP_REMOTE_PORT == 53 (uint16): ", 0), 0u) << err.String();
  // Without conditions it is sent, and the engine refuses the layer.
  r.Conditions.clear();
  // With no conditions toFilter0 succeeds, so this code can only come from the engine.
  EXPECT_EQ(winapi::ErrnoOf((*s)->AddRule(r)), fwp::FWP_E_LAYER_NOT_FOUND);
}

TEST(Session, AppID) {
  char self[PATH_MAX];
  // The link is resolved first, because the ID is expected to name the real file and not the link
  // given to AppID.
  ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
  auto id = AppID("/proc/self/exe");
  ASSERT_TRUE(id) << id.error().String();
  EXPECT_EQ(*id, self);  // the path, without its NUL
  // The engine's code passes through the error unchanged and can be read back with ErrnoOf.
  EXPECT_EQ(winapi::ErrnoOf(AppID("/nonexistent/x").error()), winapi::ERROR_FILE_NOT_FOUND);

  // Three bytes are one and a half UTF-16 units, so the blob cannot be text.
  uint8_t odd[3] = {'a', 0, 'b'};
  fwp::FWP_BYTE_BLOB b{3, odd};
  EXPECT_EQ(blobString(&b).error().String(),
            "byte blob should be string, but has odd number of bytes");
  // Size zero is tested before the data is touched and gives an empty text, just as a null blob
  // does.
  b.size = 0;
  EXPECT_EQ(*blobString(&b), "");
  EXPECT_EQ(*blobString(nullptr), "");
  // The units are 'a', NUL and 'b'; the text ends at the NUL, so the 'b' is dropped without an
  // error.
  uint8_t nul[6] = {'a', 0, 0, 0, 'b', 0};
  b = {6, nul};
  EXPECT_EQ(*blobString(&b), "a");
}

}  // namespace
}  // namespace wfp
