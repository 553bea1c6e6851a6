// Text, binary, short and JSON forms of the key types, their parse errors, and the RFC 7748 and
// RFC 8032 vectors.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json/json.h"
#include "types/key/chal.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/key/varu.h"

namespace types::key {
namespace {

using Bytes = std::vector<uint8_t>;

// The byte pattern 01 23 45 67 89 ab cd ef four times over: 64 digits, 32 bytes. The tests below
// cut or extend this string to reach each size error.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kZeros64(64, '0');

// The cast to unsigned char is needed because toupper has undefined behaviour for a negative char
// value.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The shared behaviour of every 32-byte type with a prefixed text form.
template <class K>
void CheckTextForm(std::string_view prefix) {
  // The same checks run for six types, so the trace puts the prefix into each failure message to
  // tell which one broke.
  SCOPED_TRACE(std::string(prefix));
  const std::string p(prefix);
  K zero;
  // A zero key still writes its prefix and 64 zeros rather than an empty text, and that text reads
  // back as zero.
  EXPECT_EQ(zero.MarshalText(), p + kZeros64);
  K z2;
  ASSERT_FALSE(z2.UnmarshalText(p + kZeros64));
  EXPECT_TRUE(z2.IsZero());

  K k;
  ASSERT_FALSE(k.UnmarshalText(p + Upper(kHex64)));  // upper-case digits read
  EXPECT_EQ(k.MarshalText(), p + kHex64);            // and write lower-case
  // The leading "x" proves that AppendText adds to what the string already holds instead of
  // replacing it.
  std::string appended = "x";
  k.AppendText(appended);
  EXPECT_EQ(appended, "x" + p + kHex64);

  // Rows follow the order of checks in ParseHex: prefix, then size, then digits. The upper-case
  // prefix fails because only the digits ignore case. The last row swaps one digit for "g" and so
  // stays 64 long; a different length would stop at the size check first.
  struct {
    std::string in, err;
  } bad[] = {
      {"", "key hex string doesn't have expected type prefix " + p},
      {Upper(p) + kHex64, "key hex string doesn't have expected type prefix " + p},
      {p + kHex64.substr(1), "key hex has the wrong size, got 63 want 64"},
      {p + kHex64 + "0", "key hex has the wrong size, got 65 want 64"},
      {p + kHex64.substr(0, 10) + "g" + kHex64.substr(11), "invalid hex character in key"},
  };
  for (const auto& c : bad) {
    // Each row starts from a copy of a non-zero key, so a parse that wrote some bytes before
    // failing would show up in the comparison below.
    K dst = k;
    base::Error err = dst.UnmarshalText(c.in);
    EXPECT_EQ(err.String(), c.err) << c.in;
    // A failed parse leaves the destination as it was.
    EXPECT_EQ(dst.MarshalText(), k.MarshalText()) << c.in;
  }
}

TEST(TextForms, PrefixedHex) {
  CheckTextForm<NodePublic>("nodekey:");
  CheckTextForm<MachinePublic>("mkey:");
  CheckTextForm<DiscoPublic>("discokey:");
  CheckTextForm<ChallengePublic>("chalpub:");
  CheckTextForm<NodePrivate>("privkey:");
  CheckTextForm<MachinePrivate>("privkey:");
}

TEST(TextForms, PrivateKeysShareAPrefixAndNeverPrint) {
  NodePrivate n = NewNode();
  MachinePrivate m;
  // Both private types use "privkey:", so the text of one parses as the other, and the prefix
  // can't tell a node key from a machine key.
  ASSERT_FALSE(m.UnmarshalText(n.MarshalText()));
  EXPECT_EQ(m.MarshalText(), n.MarshalText());
  // substr(5) drops "mkey:". Both types run the same X25519 derivation on the same 32 bytes, so
  // the remaining 64 digits must match.
  EXPECT_TRUE(n.Public().UntypedHexString() == m.Public().String().substr(5));

  NLPrivate nl = NewNLPrivate();
  VARUMesh mesh;
  ASSERT_FALSE(mesh.UnmarshalJSON("\"" + kHex64 + "\""));
  DiscoPrivate d = NewDisco();
  auto shared = d.Shared(NewDisco().Public());
  // Mixes plain, flagged, quoted and hex verbs, and a key inside a vector, since each could take
  // its own path to the raw bytes. Format ignores the verb, so %x gives the placeholder too.
  std::string printed = base::Sprintf("%v %s %+v %q %x|%v %s|%v %v|%v %s|%v", n, n, m, n, n, nl, nl,
                                      d, *shared, mesh, mesh, std::vector<NodePrivate>{n});
  EXPECT_EQ(printed,
            "privkey:[redacted] privkey:[redacted] privkey:[redacted] privkey:[redacted] "
            "privkey:[redacted]|nlpriv:[redacted] nlpriv:[redacted]|[redacted] [redacted]|"
            "[redacted] [redacted]|[privkey:[redacted]]");
  // Drops the eight characters of "privkey:", then searches the output for the first 16 digits.
  // Eight bytes of key are enough to catch a partial leak.
  std::string hex = n.MarshalText().substr(8);
  EXPECT_EQ(printed.find(hex.substr(0, 16)), std::string::npos);
}

TEST(TextForms, NLKeys) {
  NLPublic k;
  // The older prefix is accepted on input, but String writes the newer one; only CLIString still
  // gives "llpub:".
  ASSERT_FALSE(k.UnmarshalText("llpub:" + kHex64));
  EXPECT_EQ(k.String(), "nlpub:" + kHex64);
  EXPECT_EQ(k.CLIString(), "llpub:" + kHex64);
  NLPublic k2;
  ASSERT_FALSE(k2.UnmarshalText("nlpub:" + kHex64));
  EXPECT_TRUE(k2 == k);
  // With neither prefix present, UnmarshalText falls back to the older one, so the message names
  // "llpub:" and not "nlpub:".
  EXPECT_EQ(k2.UnmarshalText("nodekey:" + kHex64).String(),
            "key hex string doesn't have expected type prefix llpub:");
  EXPECT_EQ(k2.UnmarshalText("nlpub:" + kHex64.substr(2)).String(),
            "key hex has the wrong size, got 62 want 64");
  EXPECT_TRUE(k2 == k);

  NLPrivate priv;
  // 128 digits fill 64 bytes, the seed followed by the public half. Public copies the stored
  // second half without deriving it, which is why this made-up pair gives kHex64 back.
  const std::string p128 = kHex64 + kHex64;
  ASSERT_FALSE(priv.UnmarshalText("nlpriv:" + p128));
  EXPECT_EQ(priv.MarshalText(), "nlpriv:" + p128);
  EXPECT_EQ(priv.UnmarshalText("nlpriv:" + kHex64).String(),
            "key hex has the wrong size, got 64 want 128");
  EXPECT_EQ(priv.MarshalText(), "nlpriv:" + p128);
  EXPECT_EQ(priv.Public().String(), "nlpub:" + kHex64);

  // Sixteen input bytes fill the first half of the key. The other sixteen keep their zero initial
  // value and print as 32 zeros.
  Bytes short16(16, 0xab);
  NLPublic fromShort = NLPublicFromEd25519Unsafe(short16);
  std::string ab32;
  for (int i = 0; i < 16; i++) ab32 += "ab";
  EXPECT_EQ(fromShort.String(), "nlpub:" + ab32 + std::string(32, '0'));
}

TEST(NodePublic, BinaryForm) {
  NodePublic k;
  ASSERT_FALSE(k.UnmarshalText("nodekey:" + kHex64));
  Bytes bin = k.MarshalBinary();
  // Two prefix bytes plus 32 key bytes.
  ASSERT_EQ(bin.size(), 34u);
  EXPECT_EQ(bin[0], 'n');
  EXPECT_EQ(bin[1], 'p');
  NodePublic back;
  ASSERT_FALSE(back.UnmarshalBinary(bin));
  EXPECT_EQ(back, k);

  // The prefix is intact here, so the parse gets as far as the length check: 2 + 31 = 33.
  Bytes b33(bin.begin(), bin.end() - 1);
  EXPECT_EQ(back.UnmarshalBinary(b33).String(), "incorrect len for NodePublic (33 != 34)");
  // The length is right and only the first prefix byte is wrong. The prefix is checked before the
  // length, so the single byte 'n' below also gives the prefix message and not a length one.
  Bytes wrong = bin;
  wrong[0] = 'x';
  EXPECT_EQ(back.UnmarshalBinary(wrong).String(), "missing/incorrect type prefix np");
  EXPECT_EQ(back.UnmarshalBinary(Bytes{'n'}).String(), "missing/incorrect type prefix np");
  EXPECT_EQ(back, k);
}

TEST(NodePublic, ShortAndDebugForms) {
  EXPECT_EQ(NodePublic().ShortString(), "");
  EXPECT_EQ(MachinePublic().ShortString(), "");
  EXPECT_EQ(DiscoPublic().ShortString(), "");
  NodePublic k;
  ASSERT_FALSE(k.UnmarshalText("nodekey:" + kHex64));
  // None of these bytes is zero, so the string_view, which measures the literal up to its
  // terminator, covers all 32.
  std::string b64 =
      base::Base64::Std.Encode(std::string_view("\x01\x23\x45\x67\x89\xab\xcd\xef"
                                                "\x01\x23\x45\x67\x89\xab\xcd\xef"
                                                "\x01\x23\x45\x67\x89\xab\xcd\xef"
                                                "\x01\x23\x45\x67\x89\xab\xcd\xef"));
  EXPECT_EQ(k.ShortString(), "[" + b64.substr(0, 5) + "]");
  // Worked by hand: 01 23 45 gives the six-bit groups 0, 18, 13, 5, or "ASNF", and the top six
  // bits of 67 are 25, or "Z".
  EXPECT_EQ(k.ShortString(), "[ASNFZ]");
  // Shows the first four base64 characters and the last four before the "=" padding, joined by an
  // ellipsis. The zero key has no special case in this form, unlike ShortString, and prints as a
  // row of A's.
  EXPECT_EQ(k.WireGuardGoString(), "peer(ASNF\u2026rze8)");
  EXPECT_EQ(NodePublic().WireGuardGoString(), "peer(AAAA\u2026AAAA)");
  DiscoPublic d;
  ASSERT_FALSE(d.UnmarshalText("discokey:" + kHex64));
  // The disco short form is hex, not base64: the first eight bytes as 16 digits.
  EXPECT_EQ(d.ShortString(), "d:0123456789abcdef");

  NodePublic bad = NodePublicWithBadOldPrefix(k);
  std::vector<uint8_t> raw;
  bad.AppendTo(raw);
  // Six replaced bytes are 48 bits, exactly eight base64 characters, so no bit of the original key
  // reaches this text.
  EXPECT_EQ(base::Base64::Std.Encode(raw).substr(0, 8), "bad01dd0");
  // Twelve hex digits are the six replaced bytes; everything after them must be unchanged.
  EXPECT_EQ(bad.UntypedHexString().substr(12), kHex64.substr(12));
}

TEST(NodePublic, OrderAndHash) {
  NodePublic a, b;
  // The 1 sits in the last byte of a and in the first byte of b (0x10). Only a comparison that
  // starts at byte 0 puts a before b; reading the bytes as little-endian would reverse the result.
  ASSERT_FALSE(a.UnmarshalText("nodekey:" + kZeros64.substr(1) + "1"));
  ASSERT_FALSE(b.UnmarshalText("nodekey:1" + kZeros64.substr(1)));
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a), 0);
  EXPECT_TRUE(a.Less(b));
  // The repeated a must be dropped, which takes a hash and an equality that agree.
  std::unordered_set<NodePublic> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);

  auto u = ParseNodePublicUntyped(kHex64);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->UntypedHexString(), kHex64);
  // The untyped parser has an empty prefix, so "nodekey:" counts as digits: 8 + 64 = 72. The size
  // check fails before any character is looked at.
  EXPECT_EQ(ParseNodePublicUntyped("nodekey:" + kHex64).error().String(),
            "key hex has the wrong size, got 72 want 64");
  EXPECT_EQ(ParseMachinePublicUntyped(kHex64)->String(), "mkey:" + kHex64);
}

TEST(DiscoPublic, SortedPair) {
  DiscoPublic a, b;
  ASSERT_FALSE(a.UnmarshalText("discokey:" + kZeros64.substr(1) + "1"));
  ASSERT_FALSE(b.UnmarshalText("discokey:" + kHex64));
  // The pair must not depend on argument order, so that both ends of a connection can build the
  // same value.
  auto ab = NewSortedPairOfDiscoPublic(a, b), ba = NewSortedPairOfDiscoPublic(b, a);
  EXPECT_TRUE(ab.Equal(ba));
  // a differs from zero only in its last byte, which the short form doesn't reach, so it prints as
  // zeros although it isn't the zero key.
  EXPECT_EQ(ab.String(), "d:0000000000000000 <=> d:0123456789abcdef");
  auto aa = NewSortedPairOfDiscoPublic(a, a);
  EXPECT_EQ(aa.String(), "d:0000000000000000 <=> d:0000000000000000");
  // A zero key's short form is empty, and the text then starts with the space before the arrow.
  EXPECT_EQ(NewSortedPairOfDiscoPublic(DiscoPublic(), b).String(), " <=> d:0123456789abcdef");
  // Equal pairs must also hash alike, or the set would hold two entries.
  std::unordered_set<SortedPairOfDiscoPublic> set{ab, ba};
  EXPECT_EQ(set.size(), 1u);
}

TEST(Generation, ClampedAndDistinct) {
  // An unclamped random key would still pass both masks about once in 32 tries, as they fix five
  // bits. With 128 keys checked, a missing clamp can't realistically slip through.
  for (int i = 0; i < 64; i++) {
    for (std::string text : {NewNode().MarshalText(), NewMachine().MarshalText()}) {
      auto b = base::HexDecode(text.substr(8));
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ((*b)[0] & 0x07, 0);
      // Bit 7 of the last byte must be clear and bit 6 set, so the masked value is exactly 0x40.
      EXPECT_EQ((*b)[31] & 0xc0, 0x40);
    }
  }
  EXPECT_FALSE(NewNode().Equal(NewNode()));
  NodePrivate a = NewNode(), b = a;
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.IsZero());
  EXPECT_TRUE(NodePrivate().IsZero());
  NLPrivate nl = NewNLPrivate();
  EXPECT_FALSE(nl.IsZero());
  EXPECT_FALSE(nl.Equal(NewNLPrivate()));
}

TEST(Vectors, RFC7748) {
  // Section 6.1: Alice's and Bob's key pairs.
  struct {
    // These scalars are not clamped: the first ends its byte 0 in 0x77, with the low three bits
    // set. UnmarshalText stores them as given, and the public keys still match because X25519
    // clamps the scalar as it multiplies.
    std::string priv, pub;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    NodePrivate n;
    ASSERT_FALSE(n.UnmarshalText("privkey:" + c.priv));
    EXPECT_EQ(n.Public().UntypedHexString(), c.pub);
    MachinePrivate m;
    ASSERT_FALSE(m.UnmarshalText("privkey:" + c.priv));
    EXPECT_EQ(m.Public().String(), "mkey:" + c.pub);
  }
}

TEST(Vectors, RFC8032SignAndKeyID) {
  // Section 7.1, tests 1 and 2: secret key (seed), public key, message, signature.
  struct {
    // The text form of the private key is seed then public key, so the two RFC values are simply
    // joined below. Ed25519 signatures are deterministic, which allows an exact comparison.
    std::string seed, pub, msg, sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
       "701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
       "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    NLPrivate k;
    ASSERT_FALSE(k.UnmarshalText("nlpriv:" + c.seed + c.pub));
    EXPECT_EQ(k.Public().String(), "nlpub:" + c.pub);
    EXPECT_EQ(base::HexEncode(k.KeyID()), c.pub);
    // The first vector has an empty message, so signing must also work on zero bytes.
    Bytes msg = *base::HexDecode(c.msg);
    auto nks = k.SignNKS(msg);
    ASSERT_TRUE(nks.has_value());
    EXPECT_EQ(base::HexEncode(*nks), c.sig);
    auto aum = k.SignAUM(msg);
    ASSERT_TRUE(aum.has_value());
    // SignAUM wraps the same signature as SignNKS in a list of one, with the public key as its
    // identifier.
    ASSERT_EQ(aum->size(), 1u);
    EXPECT_EQ(base::HexEncode((*aum)[0].KeyID), c.pub);
    EXPECT_EQ(base::HexEncode((*aum)[0].Sig), c.sig);
  }
  // A generated key signs a 32-byte hash verifiably under its own public key.
  NLPrivate g = NewNLPrivate();
  Bytes hash(32, 0x5a);
  auto sig = g.SignNKS(hash);
  auto pub = base::crypto::Ed25519PublicKey(g.Public().Bytes());
  EXPECT_TRUE(base::crypto::Verify(pub, hash, *sig));
  // One flipped bit in the message must make the signature fail; otherwise the successful check
  // above would prove little.
  hash[0] ^= 1;
  EXPECT_FALSE(base::crypto::Verify(pub, hash, *sig));
}

TEST(VARUMesh, JSON) {
  VARUMesh k;
  // This type has no prefix in its text: the JSON value is the 64 digits alone, read in either
  // case and written in lower case.
  ASSERT_FALSE(k.UnmarshalJSON("\"" + Upper(kHex64) + "\""));
  EXPECT_EQ(k.String(), kHex64);
  auto js = base::json::Marshal(k);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js, "\"" + kHex64 + "\"");

  // Ten digits decode to five bytes. A JSON number is reported as length 0. The 65-digit row fails
  // as an odd length, while the "x" row keeps 64 characters so that the bad character is what gets
  // reported.
  struct {
    std::string in, err;
  } bad[] = {
      {"\"0123456789\"",
       "types/key/varu: cannot unmarshal, incorrect size mesh key len: 5, must be 32, invalid "
       "mesh key"},
      {"42",
       "types/key/varu: cannot unmarshal, incorrect size mesh key len: 0, must be 32, invalid "
       "mesh key"},
      {"\"" + kHex64 + "0\"",
       "types/key/varu: cannot unmarshal, invalid mesh key: encoding/hex: odd length hex string"},
      {"\"" + kHex64.substr(1) + "x\"",
       "types/key/varu: cannot unmarshal, invalid mesh key: encoding/hex: invalid byte: U+0078 "
       "'x'"},
  };
  for (const auto& c : bad) {
    VARUMesh dst = k;
    base::Error err = dst.UnmarshalJSON(c.in);
    EXPECT_EQ(err.String(), c.err) << c.in;
    EXPECT_TRUE(dst.Equal(k));
  }
  // The error must stay matchable through its wrapping, not only by its text. "00" is valid hex
  // for one byte, so it is the size check that fails.
  EXPECT_TRUE(base::Is(VARUMesh().UnmarshalJSON("\"00\""), ErrInvalidMeshKey));
}

// A record carrying keys the way the coordination records do.
struct Carrier {
  NodePublic Key;
  MachinePublic Machine;
  DiscoPublic DiscoKey;
  NodePrivate Priv;
  HardwareAttestationPublic HW;
  // Fields are written in this order. A zero Machine is left out through omitzero, but HW appears
  // even when zero, as an empty string, despite omitempty.
  LK_RECORD(Carrier, LK_FIELD(Key), LK_FIELD(Machine, ",omitzero"), LK_FIELD(DiscoKey),
            LK_FIELD(Priv), LK_FIELD(HW, ",omitempty"));
};

TEST(JSON, KeysTravelAsText) {
  Carrier c;
  auto js = base::json::Marshal(c);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js, "{\"Key\":\"nodekey:" + kZeros64 + "\",\"DiscoKey\":\"discokey:" + kZeros64 +
                     "\",\"Priv\":\"privkey:" + kZeros64 + "\",\"HW\":\"\"}");
  // With a non-zero value, Machine is written again and must survive the round trip, along with
  // the fields that are still zero.
  ASSERT_FALSE(c.Machine.UnmarshalText("mkey:" + kHex64));
  js = base::json::Marshal(c);
  Carrier back;
  ASSERT_FALSE(base::json::Unmarshal(*js, back)) << *js;
  EXPECT_EQ(back.Machine, c.Machine);
  EXPECT_TRUE(back.Priv.Equal(c.Priv));

  // Hostile values are errors, never aborts.
  for (std::string in : {"{\"Key\":\"nodekey:zz\"}", "{\"Key\":7}", "{\"HW\":\"hwattestpub:\"}",
                         "{\"Priv\":[\"privkey:\"]}", "{\"Key\":\"\\u0000\"}"}) {
    // The inputs are a short non-hex key, a number, a prefix with no digits, an array, and a JSON
    // escape for the NUL character. Each must come back as an error.
    Carrier dst;
    EXPECT_TRUE(base::json::Unmarshal(in, dst)) << in;
  }
}

// The P-256 base point G, uncompressed.
const std::string kP256G =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f"
    "9e162bce33576b315ececbb6406837bf51f5";

TEST(HardwareAttestationPublic, TextForm) {
  HardwareAttestationPublic zero;
  EXPECT_EQ(zero.MarshalText(), "");
  EXPECT_EQ(zero.String(), "");
  std::string app;
  // The two writers differ for the zero key: MarshalText gives an empty string, AppendText the
  // prefix and 130 zeros, two for each of the 65 bytes of an uncompressed point.
  zero.AppendText(app);
  EXPECT_EQ(app, "hwattestpub:" + std::string(130, '0'));

  HardwareAttestationPublic g;
  ASSERT_FALSE(g.UnmarshalText("hwattestpub:" + kP256G));
  EXPECT_EQ(g.MarshalText(), "hwattestpub:" + kP256G);
  EXPECT_FALSE(g.IsZero());

  // Changes the last digit of Y and keeps X. The size and the digits stay valid, so only the curve
  // check can refuse it.
  std::string offCurve = kP256G;
  offCurve.back() = offCurve.back() == '5' ? '6' : '5';
  struct {
    std::string in, err;
  } bad[] = {
      {"hwattestpub:" + std::string(130, '0'), ErrNotP256Point.String()},
      {"hwattestpub:" + offCurve, ErrNotP256Point.String()},
      {"hwattestpub:" + kP256G.substr(2), "key hex has the wrong size, got 128 want 130"},
      {"nodekey:" + kHex64, "key hex string doesn't have expected type prefix hwattestpub:"},
  };
  for (const auto& c : bad) {
    // Starting from g shows that a text which parses as hex but fails the point check doesn't
    // overwrite the key either.
    HardwareAttestationPublic dst = g;
    EXPECT_EQ(dst.UnmarshalText(c.in).String(), c.err) << c.in;
    EXPECT_TRUE(dst == g);
  }
  // An empty text is the zero key's own form, so it parses without error and clears g.
  ASSERT_FALSE(g.UnmarshalText(""));
  EXPECT_TRUE(g.IsZero());
}

}  // namespace
}  // namespace types::key
