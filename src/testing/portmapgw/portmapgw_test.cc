// The test gateway's protocol handlers on their own (NAT-PMP and PCP datagrams, SSDP answers,
// SOAP actions and faults), then the whole program in a gateway namespace against the Debian
// clients upnpc and natpmpc, with real DNAT carrying a WAN-side datagram to the LAN node.
#include "testing/portmapgw/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "testing/nettest/natlan.h"

namespace testing::portmapgw {
namespace {

using Bytes = std::vector<uint8_t>;
// The client address the tests use by default, both as the datagram's source and inside PCP
// headers. PCP compares the two, so a test that changes only one gets result 12.
constexpr const char* kClient = "192.168.45.2";
// Appears in answers as the four bytes 0a 2d 00 01, which is why the tests compare with
// 0x0a2d0001.
constexpr const char* kWan = "10.45.0.1";

// Options that need neither root nor nftables, since DNAT is off. ExternalIP stays empty, so
// clients are told WanAddr. The epoch starts at 5000 so that a test can tell a configured epoch
// from one counted up from zero, or from a lower one set by Restart.
Options TestOptions() {
  Options o;
  o.LanAddr = "192.168.45.1";
  o.WanAddr = kWan;
  o.DNAT = false;
  o.Epoch = 5000;
  return o;
}

// Reads a big-endian field without a bounds check: at + 1 must lie inside b, so a test has to know
// the answer's size before it reads. An unexpected empty answer would be read out of range.
uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
// Each of the upper bytes is widened to uint32_t before its shift; a plain uint8_t would promote
// to int, and a top byte of 0x80 or more shifted by 24 would not fit. The bytes 0a 2d 00 01 give
// 0x0a2d0001.
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Builds a 12-byte NAT-PMP map request: version 0, opcode, two reserved bytes, then the internal
// port at 4, the suggested external port at 6 and the lifetime at 8, all big-endian. Port 4000
// (0x0fa0) becomes 0f a0. Opcode 1 maps UDP and 2 maps TCP; a lifetime of 0 asks for deletion.
Bytes PMPMap(uint16_t internal, uint16_t suggested, uint32_t lifetime, uint8_t op = 1) {
  return {0,
          op,
          0,
          0,
          uint8_t(internal >> 8),
          uint8_t(internal),
          uint8_t(suggested >> 8),
          uint8_t(suggested),
          uint8_t(lifetime >> 24),
          uint8_t(lifetime >> 16),
          uint8_t(lifetime >> 8),
          uint8_t(lifetime)};
}

// A PCP request header for opcode op from client (dotted IPv4).
Bytes PCPHeader(uint8_t op, uint32_t lifetime, const char* client) {
  // The fixed PCP header is 24 bytes: version, opcode, two reserved bytes, lifetime at 4 and
  // client address at 8. Zero fill supplies the reserved bytes and the leading zeros of the
  // address.
  Bytes b(24, 0);
  b[0] = 2;
  b[1] = op;
  // Most significant byte first: 7200 is 0x1c20, so bytes 4 to 7 become 00 00 1c 20.
  for (int i = 0; i < 4; i++) b[4 + size_t(i)] = uint8_t(lifetime >> (24 - 8 * i));
  // PCP carries addresses as 16 bytes, so an IPv4 client is written in mapped form: ten zero bytes
  // (8 to 17), ff ff, then the four address bytes from 20 on.
  b[18] = b[19] = 0xff;
  inet_pton(AF_INET, client, &b[20]);
  return b;
}

// Builds a complete 60-byte MAP request: the 24-byte header followed by 36 bytes of MAP data, with
// the nonce at 24, the protocol at 36, the ports at 40 and 42 and the suggested external address
// at 44. The tests append options after byte 60 or cut the end off to make malformed requests.
Bytes PCPMap(uint8_t nonceByte, uint16_t internal, uint16_t suggested, uint32_t lifetime,
             uint8_t proto = 17, const char* client = kClient) {
  Bytes b = PCPHeader(1, lifetime, client);
  b.resize(60, 0);
  // The 12 nonce bytes share one value, so a single argument tells two mapping owners apart.
  for (size_t i = 24; i < 36; i++) b[i] = nonceByte;
  b[36] = proto;
  b[40] = uint8_t(internal >> 8);
  b[41] = uint8_t(internal);
  b[42] = uint8_t(suggested >> 8);
  b[43] = uint8_t(suggested);
  b[54] = b[55] = 0xff;  // suggested external 0.0.0.0, mapped form
  return b;
}

// Follows one gateway through a sequence in which each step relies on the table left by the
// previous ones; reordering the requests changes the expected ports and counts.
TEST(PMP, PublicAddressMapRenewDelete) {
  Options o = TestOptions();
  // The cap lies between the two lifetimes used below: a request for 7200 is cut to 600, while one
  // for 60 passes unchanged.
  o.MaxLifetime = 600;
  Gateway gw(o);
  Bytes pub = gw.HandlePxp(Bytes{0, 0}, kClient);
  ASSERT_EQ(pub.size(), 12u);
  // A NAT-PMP answer carries the request's opcode plus 128: 0 becomes 128 here, and the UDP map
  // opcode 1 becomes 129 below.
  EXPECT_EQ(pub[1], 128);
  EXPECT_EQ(Get16(pub, 2), 0);
  // Only a lower bound is checked, because the epoch counts up by the second while the test runs.
  EXPECT_GE(Get32(pub, 4), 5000u);
  EXPECT_EQ(Get32(pub, 8), 0x0a2d0001u);  // 10.45.0.1

  Bytes a = gw.HandlePxp(PMPMap(4000, 40000, 7200), kClient);
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a[1], 129);
  EXPECT_EQ(Get16(a, 2), 0);
  EXPECT_EQ(Get16(a, 8), 4000);
  EXPECT_EQ(Get16(a, 10), 40000);
  EXPECT_EQ(Get32(a, 12), 600u) << "the granted lifetime is capped";

  // Another client asking for the taken port gets another one; the owner's renewal keeps it.
  Bytes other = gw.HandlePxp(PMPMap(4000, 40000, 60), "192.168.45.3");
  EXPECT_NE(Get16(other, 10), 40000);
  EXPECT_GE(Get16(other, 10), 1024);
  // The suggested port is 0 here, so the 40000 in the answer can only come from the existing
  // mapping, which is found by client, protocol and internal port.
  Bytes renew = gw.HandlePxp(PMPMap(4000, 0, 60), kClient);
  EXPECT_EQ(Get16(renew, 10), 40000);
  EXPECT_EQ(Get32(renew, 12), 60u);
  // The renewal changed the first entry in place: two clients, two mappings, still in creation
  // order.
  ASSERT_EQ(gw.Mappings().size(), 2u);
  EXPECT_EQ(gw.Mappings()[0].Source, "pmp");

  // A TCP mapping of the same port is separate; lifetime 0 with port 0 deletes all UDP ones.
  EXPECT_EQ(Get16(gw.HandlePxp(PMPMap(4000, 40000, 60, 2), kClient), 10), 40000);
  Bytes del = gw.HandlePxp(PMPMap(0, 0, 0), kClient);
  EXPECT_EQ(Get16(del, 2), 0);
  EXPECT_EQ(Get16(del, 10), 0);
  // Three mappings existed before the deletion: UDP for each of the two clients and TCP for
  // kClient. Only the requester's UDP mapping goes, so another client's mapping and the
  // requester's own TCP one must survive.
  ASSERT_EQ(gw.Mappings().size(), 2u);
  EXPECT_EQ(gw.Mappings()[0].InternalClient, "192.168.45.3");
  EXPECT_EQ(gw.Mappings()[1].Protocol, "TCP");
}

// Shows that the nonce acts as the key to a PCP mapping: the request that creates it fixes the
// nonce, and later renewals and deletions must repeat it.
TEST(PCP, AnnounceAndMapKeepTheirNonce) {
  Gateway gw(TestOptions());
  Bytes ann = gw.HandlePxp(PCPHeader(0, 0, kClient), kClient);
  ASSERT_EQ(ann.size(), 24u);
  // The top bit marks an answer, so ANNOUNCE (0) comes back as 0x80 and MAP (1) as 0x81. The
  // result code is the single byte at 3, unlike NAT-PMP's two bytes at 2.
  EXPECT_EQ(ann[1], 0x80);
  EXPECT_EQ(ann[3], 0);
  EXPECT_GE(Get32(ann, 8), 5000u);

  Bytes m = gw.HandlePxp(PCPMap(0xab, 4000, 41000, 7200), kClient);
  ASSERT_EQ(m.size(), 60u);
  EXPECT_EQ(m[1], 0x81);
  EXPECT_EQ(m[3], 0);
  // TestOptions sets no lifetime cap, so the requested 7200 seconds are granted in full.
  EXPECT_EQ(Get32(m, 4), 7200u);
  EXPECT_EQ(Bytes(m.begin() + 24, m.begin() + 36), Bytes(12, 0xab));
  EXPECT_EQ(Get16(m, 40), 4000);
  EXPECT_EQ(Get16(m, 42), 41000);
  // The assigned external address fills bytes 44 to 59. Its third 32-bit word must be 0000ffff,
  // the mark of a mapped IPv4 address, and its last word holds the address itself.
  EXPECT_EQ(Get32(m, 44 + 8), 0xffffu);
  EXPECT_EQ(Get32(m, 44 + 12), 0x0a2d0001u);

  // The same nonce renews the same port; another nonce is refused with the request echoed.
  EXPECT_EQ(Get16(gw.HandlePxp(PCPMap(0xab, 4000, 0, 7200), kClient), 42), 41000);
  // Same client, protocol and internal port as the mapping above, so only the nonce can be the
  // ground for refusal.
  Bytes theft = gw.HandlePxp(PCPMap(0xcd, 4000, 0, 7200), kClient);
  EXPECT_EQ(theft[3], 2) << "NOT_AUTHORIZED";
  EXPECT_EQ(theft[24], 0xcd);
  EXPECT_EQ(gw.HandlePxp(PCPMap(0xcd, 4000, 0, 0), kClient)[3], 2);
  ASSERT_EQ(gw.Mappings().size(), 1u);

  // With the right nonce, lifetime 0 deletes; the answer reports success with a granted lifetime
  // of 0.
  Bytes del = gw.HandlePxp(PCPMap(0xab, 4000, 0, 0), kClient);
  EXPECT_EQ(del[3], 0);
  EXPECT_EQ(Get32(del, 4), 0u);
  EXPECT_TRUE(gw.Mappings().empty());
}

// Runs one faulty or refused request per case and checks what the error answers have in common:
// version 2, the opcode with the answer bit, the epoch, the nonce where the request had room for
// one, and an untouched table.
TEST(PCP, ErrorsCopyTheRequest) {
  Options refusing = TestOptions();
  refusing.PCPResult = 2;
  // A valid MAP plus one option: a 4-byte option header with code 1 and length 16, then 16 bytes
  // of data, 80 bytes in all. Codes below 128 are mandatory to process, so an option the server
  // does not support must fail the request with 5 rather than be skipped.
  Bytes withOption = PCPMap(1, 4000, 0, 60);
  withOption.insert(withOption.end(), {1, 0, 0, 16});  // THIRD_PARTY, mandatory
  withOption.resize(withOption.size() + 16, 0);
  // Code 0x80 is in the optional range, so the option's code alone would not cause a failure. What
  // is wrong is the length: it claims 40 bytes and none follow, which gives 6.
  Bytes badOption = PCPMap(1, 4000, 0, 60);
  badOption.insert(badOption.end(), {0x80, 0, 0, 40});  // longer than the datagram
  // 56 bytes is still a multiple of 4, so this case reaches the check for MAP's own size and not
  // the general length check that the 25-byte request below is meant for.
  Bytes shortMap = PCPMap(1, 4000, 0, 60);
  shortMap.resize(56);
  Bytes odd = PCPHeader(0, 0, kClient);
  odd.push_back(0);
  struct Case {
    const char* name;
    Options opts;
    Bytes req;
    uint8_t result;
  } cases[] = {
      {"client address differs", TestOptions(), PCPHeader(0, 0, "192.168.45.9"), 12},
      {"refusal mode, announce", refusing, PCPHeader(0, 0, kClient), 2},
      {"refusal mode, map", refusing, PCPMap(7, 4000, 0, 60), 2},
      {"MAP too short", TestOptions(), shortMap, 3},
      {"length not a multiple of 4", TestOptions(), odd, 3},
      {"PEER", TestOptions(), PCPHeader(2, 0, kClient), 4},
      {"unknown mandatory option", TestOptions(), withOption, 5},
      {"option beyond the end", TestOptions(), badOption, 6},
      {"protocol ICMP", TestOptions(), PCPMap(1, 4000, 0, 60, 1), 9},
      {"internal port 0", TestOptions(), PCPMap(1, 0, 0, 60), 3},
  };
  for (const auto& c : cases) {
    // A gateway per case keeps the table empty at the start, so the final check shows that this
    // very request added nothing.
    Gateway gw(c.opts);
    Bytes a = gw.HandlePxp(c.req, kClient);
    ASSERT_GE(a.size(), 24u) << c.name;
    EXPECT_EQ(a[0], 2) << c.name;
    EXPECT_EQ(a[1], 0x80 | c.req[1]) << c.name;
    EXPECT_EQ(a[3], c.result) << c.name;
    EXPECT_GE(Get32(a, 8), 5000u) << c.name;
    // The bare headers of 24 or 25 bytes hold no nonce. The MAP cut to 56 bytes still holds all of
    // it (24 to 35), so it is compared too.
    if (c.req.size() >= 36) {
      EXPECT_EQ(Bytes(a.begin() + 24, a.begin() + 36),
                Bytes(c.req.begin() + 24, c.req.begin() + 36))
          << c.name << ": the nonce comes back";
    }
    EXPECT_TRUE(gw.Mappings().empty()) << c.name;
  }
}

// Covers the requests that get no normal answer: refused ones, ones in a protocol version that is
// not served, and datagrams that must be dropped in silence.
TEST(Pxp, RefusalsVersionsAndNoise) {
  Options pmpRefusing = TestOptions();
  pmpRefusing.PMPResult = 3;
  Gateway refusing(pmpRefusing);
  Bytes pub = refusing.HandlePxp(Bytes{0, 0}, kClient);
  ASSERT_EQ(pub.size(), 12u);
  EXPECT_EQ(Get16(pub, 2), 3);
  // A refused address request keeps its full 12 bytes, but the address field is zero, so the
  // refusal does not reveal the external address.
  EXPECT_EQ(Get32(pub, 8), 0u);
  Bytes map = refusing.HandlePxp(PMPMap(4000, 4000, 60), kClient);
  ASSERT_EQ(map.size(), 16u);
  EXPECT_EQ(Get16(map, 2), 3);
  EXPECT_TRUE(refusing.Mappings().empty());

  Options pmpOnly = TestOptions();
  pmpOnly.ServePCP = false;
  Options pcpOnly = TestOptions();
  pcpOnly.ServePMP = false;
  Gateway onlyPMP(pmpOnly), onlyPCP(pcpOnly), both(TestOptions());
  // With PCP off, a version 2 request is answered in NAT-PMP's format: 8 bytes with result 1. A
  // PCP client can take this as a sign to fall back to NAT-PMP.
  Bytes v = onlyPMP.HandlePxp(PCPHeader(0, 0, kClient), kClient);
  ASSERT_EQ(v.size(), 8u) << "NAT-PMP's unsupported-version answer";
  EXPECT_EQ(Get16(v, 2), 1);
  // The reverse case: a 2-byte NAT-PMP request to a PCP-only gateway gets a full 24-byte PCP
  // header back, with version 2 and result 1.
  Bytes w = onlyPCP.HandlePxp(Bytes{0, 0}, kClient);
  ASSERT_EQ(w.size(), 24u);
  EXPECT_EQ(w[0], 2);
  EXPECT_EQ(w[3], 1) << "UNSUPP_VERSION";
  EXPECT_EQ(Get16(both.HandlePxp(Bytes{0, 9}, kClient), 2), 5) << "UnsupportedOpcode";
  // Answers, runts and short map requests get nothing back.
  for (const Bytes& noise : {Bytes{0}, Bytes{0, 128}, Bytes{0, 1, 0}, Bytes{2, 0x81, 0, 0}}) {
    // In order: no opcode at all, a NAT-PMP answer opcode, a map request of 3 bytes instead of 12,
    // and a PCP datagram with the answer bit set. Replying to answers could make two endpoints
    // bounce datagrams back and forth.
    EXPECT_TRUE(both.HandlePxp(noise, kClient).empty());
  }
}

// The restart value 10 is far below 5000, so the two bounds together show that the epoch was
// really reset and then counts from the new base. Clients read such a drop as the loss of their
// mappings.
TEST(Pxp, RestartStartsTheEpochAgainWithoutMappings) {
  Gateway gw(TestOptions());
  gw.HandlePxp(PMPMap(4000, 4000, 60), kClient);
  ASSERT_EQ(gw.Mappings().size(), 1u);
  gw.Restart(10);
  EXPECT_TRUE(gw.Mappings().empty());
  EXPECT_LT(Get32(gw.HandlePxp(Bytes{0, 0}, kClient), 4), 5000u);
  EXPECT_GE(Get32(gw.HandlePxp(Bytes{0, 0}, kClient), 4), 10u);
}

// The search target goes in verbatim, because the tests look for exactly the same text in the ST
// and USN fields of the answer.
std::string MSearch(const std::string& st) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: " + st +
         "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";
}

// Checks that a device answers for its own version and lower ones but not for higher ones, and
// only for services it has.
TEST(SSDP, AnswersItsTypesUpToItsVersion) {
  Options v1 = TestOptions();
  v1.IGDVersion = 1;
  Gateway gw2(TestOptions()), gw1(v1);
  auto all = gw2.HandleSSDP(MSearch("ssdp:all"));
  ASSERT_FALSE(all.empty());
  int igd = 0;
  for (const auto& a : all) {
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
    EXPECT_NE(a.find("\r\nLOCATION: "), std::string::npos) << a;
    EXPECT_TRUE(a.ends_with("\r\n\r\n"));
    // The line end is part of the pattern, so the count covers whole ST values; the device type
    // must be listed once, not repeated.
    if (a.find("ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n") != std::string::npos)
      igd++;
  }
  EXPECT_EQ(igd, 1);

  struct Case {
    Gateway* gw;
    std::string st;
    bool answered;
  } cases[] = {
      {&gw2, "urn:schemas-upnp-org:device:InternetGatewayDevice:1", true},
      {&gw2, "urn:schemas-upnp-org:device:InternetGatewayDevice:2", true},
      {&gw1, "urn:schemas-upnp-org:device:InternetGatewayDevice:2", false},
      {&gw2, "urn:schemas-upnp-org:service:WANIPConnection:1", true},
      {&gw2, "urn:schemas-upnp-org:service:WANPPPConnection:1", false},
      {&gw2, "upnp:rootdevice", true},
      {&gw2, "urn:schemas-upnp-org:device:MediaServer:1", false},
  };
  for (const auto& c : cases) {
    auto got = c.gw->HandleSSDP(MSearch(c.st));
    ASSERT_EQ(got.size(), c.answered ? 1u : 0u) << c.st;
    if (c.answered) {
      // The answer repeats the type as it was asked for, not the device's own version: a version 2
      // gateway asked for InternetGatewayDevice:1 must say 1 in ST and at the end of USN.
      EXPECT_NE(got[0].find("\r\nST: " + c.st + "\r\n"), std::string::npos) << got[0];
      EXPECT_NE(got[0].find("::" + c.st + "\r\n"), std::string::npos) << "USN: " << got[0];
    }
  }
  // A search needs both the M-SEARCH request line and an ST field; a NOTIFY, or a search without a
  // target, gets no answer.
  EXPECT_TRUE(gw2.HandleSSDP("NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\n\r\n").empty());
  EXPECT_TRUE(gw2.HandleSSDP("M-SEARCH * HTTP/1.1\r\nMX: 2\r\n\r\n").empty());
}

TEST(UPnP, DescriptionListsTheChosenServices) {
  Options o = TestOptions();
  o.IGDVersion = 1;
  o.Services = {"ip", "ppp"};
  const std::string d = Gateway(o).Description("http://192.168.45.1:5000");
  for (const char* want :
       {"<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>",
        "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>",
        "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>",
        "<serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>",
        "<controlURL>/ctl/PPPConn</controlURL>", "<URLBase>http://192.168.45.1:5000</URLBase>"})
    EXPECT_NE(d.find(want), std::string::npos) << want << " in " << d;
  // The default service list holds only "ip", so no trace of the PPP service may appear in the
  // description.
  EXPECT_EQ(Gateway(TestOptions()).Description("x").find("PPP"), std::string::npos);
}

// Wraps the arguments in a SOAP envelope without escaping them, so callers pass text that is
// already valid XML, such as a&amp;b. The namespace is only a placeholder, since the service type
// travels in the SOAPAction field.
std::string Soap(const std::string& action, const std::string& args) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
         "envelope/\"><s:Body><u:" +
         action + " xmlns:u=\"x\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
}

// The protocol (UDP) and internal port (4000) are fixed. The port and lease are strings rather
// than numbers so that the fault cases can send values like "4x".
std::string AddArgs(const std::string& ext, const std::string& client, const std::string& lease,
                    const std::string& desc = "larkspire-portmap") {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + ext +
         "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>4000"
         "</NewInternalPort><NewInternalClient>" +
         client + "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
         desc + "</NewPortMappingDescription><NewLeaseDuration>" + lease + "</NewLeaseDuration>";
}

// The UPnP error code of a fault, or 0 for a success.
int ErrorCode(const SOAPAnswer& a) {
  // The match refers to characters inside a.Body and stays valid only while the answer lives. A
  // failure without an errorCode element yields -1, which no expected code equals, so a malformed
  // fault cannot pass for a success or a known error.
  std::smatch m;
  if (a.Status == 200) return 0;
  if (!std::regex_search(a.Body, m, std::regex("<errorCode>([0-9]+)</errorCode>"))) return -1;
  return std::stoi(m[1]);
}

// Both prefixes begin with the opening quote of the SOAPAction value; the caller appends the
// action's name and the closing quote.
constexpr const char* kIP1 = "\"urn:schemas-upnp-org:service:WANIPConnection:1#";
constexpr const char* kIP2 = "\"urn:schemas-upnp-org:service:WANIPConnection:2#";

// One gateway serves the whole sequence, so the counts, indices and error codes below depend on
// the order of the calls.
TEST(UPnP, MappingActionsAndFaults) {
  Gateway gw(TestOptions());
  auto call = [&](const char* type, const std::string& action, const std::string& args) {
    return gw.HandleSOAP("/ctl/IPConn", std::string(type) + action + "\"", Soap(action, args));
  };
  SOAPAnswer ip = call(kIP2, "GetExternalIPAddress", "");
  EXPECT_EQ(ip.Status, 200);
  EXPECT_NE(ip.Body.find("<NewExternalIPAddress>10.45.0.1</NewExternalIPAddress>"),
            std::string::npos);
  // The gateway is version 2, yet it accepts the version 1 service type as well, which older
  // clients send.
  EXPECT_NE(call(kIP1, "GetStatusInfo", "").Body.find("<NewConnectionStatus>Connected<"),
            std::string::npos);

  EXPECT_EQ(ErrorCode(call(kIP2, "AddPortMapping", AddArgs("40000", kClient, "0", "a&amp;b"))), 0);
  ASSERT_EQ(gw.Mappings().size(), 1u);
  EXPECT_EQ(gw.Mappings()[0].Description, "a&b");
  // 604800 is 7 * 24 * 3600 seconds.
  EXPECT_EQ(gw.Mappings()[0].Lease, 604800u) << "IGD v2 turns lease 0 into a week";
  // The same port for another client: a conflict, or another port by AddAnyPortMapping.
  EXPECT_EQ(ErrorCode(call(kIP2, "AddPortMapping", AddArgs("40000", "192.168.45.3", "60"))), 718);
  // The same arguments that just gave 718 now succeed, and the port really assigned has to be read
  // from NewReservedPort.
  SOAPAnswer any = call(kIP2, "AddAnyPortMapping", AddArgs("40000", "192.168.45.3", "60"));
  EXPECT_EQ(ErrorCode(any), 0);
  EXPECT_EQ(any.Body.find("<NewReservedPort>40000<"), std::string::npos);
  EXPECT_NE(any.Body.find("<NewReservedPort>"), std::string::npos);

  SOAPAnswer first =
      call(kIP2, "GetGenericPortMappingEntry", "<NewPortMappingIndex>0</NewPortMappingIndex>");
  // The description is stored unescaped as a&b and must be escaped again on output, or the answer
  // would not be valid XML.
  EXPECT_NE(first.Body.find("<NewPortMappingDescription>a&amp;b<"), std::string::npos)
      << first.Body;
  EXPECT_NE(first.Body.find("<NewExternalPort>40000<"), std::string::npos);
  // Two mappings exist, at indices 0 and 1, so 2 is the first index past the end. Clients list the
  // table by counting up until they meet this 713.
  EXPECT_EQ(ErrorCode(call(kIP2, "GetGenericPortMappingEntry",
                           "<NewPortMappingIndex>2</NewPortMappingIndex>")),
            713);
  // Remote host, external port and protocol together name a mapping. The remote host is written as
  // an empty element here, while AddArgs uses an open and close pair; both mean the same.
  const std::string key =
      "<NewRemoteHost/><NewExternalPort>40000</NewExternalPort><NewProtocol>UDP</NewProtocol>";
  SOAPAnswer specific = call(kIP2, "GetSpecificPortMappingEntry", key);
  EXPECT_NE(specific.Body.find("<NewInternalClient>192.168.45.2<"), std::string::npos);
  EXPECT_EQ(ErrorCode(call(kIP2, "DeletePortMapping", key)), 0);
  // Repeating the deletion gives 714, which shows that the first call removed the entry.
  EXPECT_EQ(ErrorCode(call(kIP2, "DeletePortMapping", key)), 714);
  // What remains is the mapping that AddAnyPortMapping made for the other client.
  EXPECT_EQ(gw.Mappings().size(), 1u);

  struct Case {
    const char* name;
    const char* type;
    std::string action, args;
    int code;
  } faults[] = {
      {"internal client is no IPv4 literal", kIP2, "AddPortMapping",
       AddArgs("40001", "1.2.3.4 dport 1 drop", "60"), 402},
      {"external port 0", kIP2, "AddPortMapping", AddArgs("0", kClient, "60"), 716},
      {"lease beyond a week in v2", kIP2, "AddPortMapping", AddArgs("40001", kClient, "604801"),
       402},
      {"port not a number", kIP2, "AddPortMapping", AddArgs("4x", kClient, "60"), 402},
      {"unknown action", kIP2, "Reboot", "", 401},
      {"other service's type", "\"urn:schemas-upnp-org:service:WANPPPConnection:1#",
       "GetStatusInfo", "", 401},
  };
  for (const auto& c : faults) {
    SOAPAnswer a = call(c.type, c.action, c.args);
    // UPnP reports action errors with HTTP status 500 and puts the actual code in the body, so
    // both are checked.
    EXPECT_EQ(a.Status, 500) << c.name;
    EXPECT_EQ(ErrorCode(a), c.code) << c.name << ": " << a.Body;
    EXPECT_NE(a.Body.find("<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"),
              std::string::npos);
  }
  // Still the one mapping from before the loop: none of the rejected requests left an entry
  // behind.
  EXPECT_EQ(gw.Mappings().size(), 1u);
}

TEST(UPnP, RefusalAndStallModes) {
  Options permanentOnly = TestOptions();
  permanentOnly.IGDVersion = 1;
  // 725 is the one error code that depends on the request: it refuses leases other than 0 and lets
  // permanent ones through.
  permanentOnly.UPnPError = 725;
  Gateway gw(permanentOnly);
  auto add = [&](const std::string& lease) {
    return ErrorCode(gw.HandleSOAP("/ctl/IPConn", std::string(kIP1) + "AddPortMapping\"",
                                   Soap("AddPortMapping", AddArgs("40000", kClient, lease))));
  };
  // The refused call comes first and uses the same port; if it had left anything behind, the count
  // after the second call would show it or the lease would be wrong.
  EXPECT_EQ(add("7200"), 725);
  EXPECT_EQ(add("0"), 0);
  ASSERT_EQ(gw.Mappings().size(), 1u);
  EXPECT_FALSE(gw.Mappings()[0].Expires) << "a v1 lease of 0 is permanent";

  Options stalling = TestOptions();
  stalling.Stall = {"DeletePortMapping"};
  Gateway st(stalling);
  // HandleSOAP does not block on a stalled action; it returns at once with Stall set and leaves
  // the waiting to the HTTP side. That is what lets this run without sockets.
  EXPECT_TRUE(st.HandleSOAP("/ctl/IPConn", std::string(kIP2) + "DeletePortMapping\"", "").Stall);
  EXPECT_FALSE(
      st.HandleSOAP("/ctl/IPConn", std::string(kIP2) + "GetExternalIPAddress\"", "").Stall);
}

// ---- The program in a gateway namespace ----

class GatewayNs : public ::testing::Test {
 protected:
  // Builds a fresh LAN and WAN for each test, and skips the test where root or one of the external
  // tools is not available.
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    for (const char* tool : {"upnpc", "natpmpc", "socat", "nft"}) {
      if (nettest::Shell(base::Sprintf("command -v %s", tool)).first != 0)
        GTEST_SKIP() << "skipped: needs " << tool;
    }
    // With unsolicited WAN traffic dropped, only the DNAT rules let the test datagrams in.
    lan_ = nettest::NatLan::New({.MasqueradeFlags = "", .DropUnsolicited = true});
    // Without this check a failed setup would surface as a null dereference in the test body.
    ASSERT_TRUE(lan_);
  }

  // Starts the gateway in G with extra flags, once it is ready.
  void StartGateway(const std::string& flags) {
    // The program runs inside the gateway's namespace G, so its nftables table lives there, apart
    // from the host's rules.
    gw_ = nettest::StartPortmapGateway(*lan_->G, std::string(LK_BINDIR) + "/ostrel-testportmapgw",
                                       nettest::NatLan::kGatewayLan, nettest::NatLan::kGatewayWan,
                                       flags);
    // A fatal assertion in a helper returns only from the helper. That is why each caller checks
    // HasFatalFailure() before it goes on.
    ASSERT_TRUE(gw_);
  }

  // The description URL from the gateway's "ready" line.
  std::string DescriptionURL() {
    std::smatch m;
    // The output is kept in a local string because the match points into it; the URL is copied out
    // before that string goes. Without a ready line the result is empty, as it is for "ready -".
    const std::string out = gw_->Output();
    return std::regex_search(out, m, std::regex("ready (http://\\S+)")) ? m[1].str() : "";
  }

  std::string Ruleset() { return lan_->G->MustRun("nft -j list ruleset"); }

  // Members are destroyed in reverse order, so the gateway process handle goes before the network
  // it runs in. Keep gw_ declared after lan_.
  std::unique_ptr<nettest::NatLan> lan_;
  std::unique_ptr<nettest::Proc> gw_;
};

TEST_F(GatewayNs, UpnpcMapsListsAndDeletesOnBothVersions) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(base::Sprintf("IGD v%d", version));
    StartGateway(base::Sprintf("--serve upnp --igd %d", version));
    if (HasFatalFailure()) return;
    // Discovery by multicast M-SEARCH, then the description and the SOAP control. -i: upnpc
    // takes a gateway with a private external address for a disconnected one.
    std::string add = lan_->N->MustRun(base::Sprintf(
        "upnpc -i -e larkspire-portmap -a %s 4000 40000 UDP 3600", nettest::NatLan::kNode));
    EXPECT_NE(add.find("desc: http://192.168.45.1:"), std::string::npos) << add;
    // The rest skips discovery, which waits out its 2 s each time.
    const std::string upnpc = "upnpc -i -u " + DescriptionURL();
    std::string list = lan_->N->MustRun(upnpc + " -l");
    EXPECT_NE(list.find("ExternalIPAddress = 10.45.0.1"), std::string::npos) << list;
    EXPECT_NE(list.find("40000->192.168.45.2:4000  'larkspire-portmap'"), std::string::npos)
        << list;
    std::string rules = Ruleset();
    EXPECT_NE(rules.find("\"dnat\""), std::string::npos) << rules;
    EXPECT_NE(rules.find("40000"), std::string::npos) << rules;
    // The rule listing shows only that a rule exists; this sends a real datagram to WAN port 40000
    // and expects it at port 4000 on the LAN node.
    EXPECT_TRUE(lan_->WanDatagramArrives(40000, 4000));

    lan_->N->MustRun(upnpc + " -d 40000 UDP");
    EXPECT_EQ(lan_->N->MustRun(upnpc + " -l").find("larkspire-portmap"), std::string::npos);
    EXPECT_EQ(Ruleset().find("40000"), std::string::npos);
    // The next round starts a gateway with the same addresses and table name in the same
    // namespace, so this one must be gone first.
    gw_->Stop();
    EXPECT_EQ(Ruleset().find("testportmapgw"), std::string::npos) << "the table goes at exit";
  }
}

TEST_F(GatewayNs, NatpmpcMapsAndTheLifetimeEnds) {
  // The cap of 3 seconds turns the 3600 requested below into a lease short enough to watch it
  // expire.
  StartGateway("--serve pmp,pcp --epoch 5000 --max-lifetime 3");
  if (HasFatalFailure()) return;
  const std::string natpmpc = base::Sprintf("natpmpc -g %s", nettest::NatLan::kGatewayLan);
  std::string pub = lan_->N->MustRun(natpmpc);
  EXPECT_NE(pub.find("Public IP address : 10.45.0.1"), std::string::npos) << pub;
  std::string add = lan_->N->MustRun(natpmpc + " -a 40002 4002 udp 3600");
  // The misspelt word is natpmpc's own output and must stay as it is for the match to work.
  EXPECT_NE(add.find("Mapped public port 40002 protocol UDP to local port 4002 liftime 3"),
            std::string::npos)
      << add;
  EXPECT_NE(Ruleset().find("40002"), std::string::npos);
  // Has to run while the 3-second lease still holds, so slow steps do not belong between the
  // mapping request and this line.
  EXPECT_TRUE(lan_->WanDatagramArrives(40002, 4002));
  // The 3 s lifetime ends: the rule goes with the mapping.
  EXPECT_TRUE(nettest::Eventually([&] { return Ruleset().find("40002") == std::string::npos; },
                                  6 * base::Second));
  EXPECT_NE(gw_->Output().find("expire pmp UDP 40002"), std::string::npos) << gw_->Output();
}

TEST_F(GatewayNs, RestartDropsMappingsAndLowersTheEpoch) {
  StartGateway("--serve pmp --epoch 5000");
  if (HasFatalFailure()) return;
  const std::string natpmpc = base::Sprintf("natpmpc -g %s", nettest::NatLan::kGatewayLan);
  lan_->N->MustRun(natpmpc + " -a 40003 4003 udp 60");
  ASSERT_NE(Ruleset().find("40003"), std::string::npos);
  // Asks through natpmpc, so it reads the epoch as a client sees it; -1 means that the output had
  // no epoch and fails the lower bounds below.
  auto epoch = [&] {
    std::smatch m;
    std::string out = lan_->N->MustRun(natpmpc);
    return std::regex_search(out, m, std::regex("epoch = ([0-9]+)")) ? std::stol(m[1]) : -1;
  };
  EXPECT_GE(epoch(), 5000);
  // The signal is handled asynchronously in the other process, so the test polls for the rule's
  // removal before it reads the epoch again.
  kill(gw_->Pid(), SIGHUP);
  EXPECT_TRUE(nettest::Eventually([&] { return Ruleset().find("40003") == std::string::npos; },
                                  3 * base::Second));
  // Read once and stored, so that both bounds judge the same answer.
  const long after = epoch();
  EXPECT_GE(after, 5000) << "the epoch starts again at --epoch";
  EXPECT_LT(after, 5003);
}

TEST_F(GatewayNs, StalledActionNeverAnswers) {
  StartGateway("--serve upnp --stall DeletePortMapping");
  if (HasFatalFailure()) return;
  std::string base = DescriptionURL();
  ASSERT_TRUE(base.ends_with("/rootDesc.xml")) << gw_->Output();
  base.resize(base.size() - std::string_view("/rootDesc.xml").size());
  auto post = [&](const std::string& action) {
    // The doubled percent sign yields the literal %{http_code} that curl expects. The two-second
    // limit bounds the wait for an action that is never answered.
    return lan_->N->Run(base::Sprintf(
        "curl -s -o /dev/null -w '%%{http_code}' --max-time 2 -H 'SOAPAction: "
        "\"urn:schemas-upnp-org:service:WANIPConnection:2#%s\"' --data '<x/>' %s/ctl/IPConn",
        action, base));
  };
  // The control case: the same request with an action that is not stalled succeeds, so the timeout
  // below comes from the stall and not from a broken URL or header.
  auto [rc, code] = post("GetExternalIPAddress");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(code, "200");
  EXPECT_EQ(post("DeletePortMapping").first, 28) << "curl's timeout";
}

}  // namespace
}  // namespace testing::portmapgw
