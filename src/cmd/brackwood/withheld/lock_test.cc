// The lock commands through the command frame against canned LocalAPI answers: the argument
// grammar, init's plan and secrets, the recovery steps, status and log in text and JSON, and the
// disablement derivation against python3-argon2.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/cannedapi_test.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/ffcli.h"
#include "cmd/larkspire/cli/lock.h"
#include "cmd/larkspire/lklockjsonv1/entry_test.h"
#include "lka/aum.h"
#include "lka/disablement_salt.h"
#include "lka/state.h"
#include "testing/tmpdir.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace cmd::larkspire::cli {
namespace {

using Blob = std::vector<uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;

using cannedapi::answer;
using cannedapi::bodyOf;
using cannedapi::routesCalled;

// Runs lock command lines in-process and checks both what they print and what they send to the
// daemon. A test registers replies with answer(), calls run(), then compares the returned Ran with
// fixed text and the request with bodyOf or routesCalled. A canned reply stays in force over later
// runs until the same route is answered again, while the recorded calls are cleared when a run
// starts, so a request has to be inspected before the next run. Node supplies a matching set of
// keys and lock status, and expected text is built from those keys because the lock key is new for
// each Node.
struct Ran {
  std::string out;      // the frame's output
  std::string console;  // the process's standard output
  std::string err;      // the error, or "exit N"
};

// Runs args through the frame with both outputs captured.
Ran run(std::vector<std::string> args) {
  // Clearing here makes routesCalled and bodyOf describe this run alone. Replies registered before
  // the call must survive it, since tests call answer() first.
  cannedapi::clearCalls();
  ::testing::TmpName path("lockout-XXXXXX");
  int fd = mkstemp(path.data());
  // Text already buffered by the test program has to go to the real standard output now; after
  // dup2 it would land in the file and be taken for the command's output.
  fflush(stdout);
  const int saved = dup(1);
  dup2(fd, 1);
  base::io::Buffer out;
  // The frame writes through the global Stdout while other code writes to descriptor 1, so both
  // are redirected. Both are process-wide, so two runs must not overlap.
  base::io::Writer* old = Stdout;
  Stdout = &out;
  base::Error err = RunWithContext(base::Background(), std::move(args));
  Stdout = old;
  // Pushes the command's buffered text into the file while descriptor 1 still points there.
  // Restoring first would lose it from the capture.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  Ran r;
  r.out = out.String();
  // Descriptor 1 was a duplicate of fd and shared its offset, which now stands at the end of what
  // was written. Without the seek the loop would read nothing.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) r.console.append(buf, size_t(n));
  close(fd);
  unlink(path.c_str());
  // An error that carries an exit status is recorded as its number, for example "exit 1", and its
  // text is dropped; other errors keep their text. An empty string means success.
  r.err = !err ? "" : ExitStatus(err) ? "exit " + std::to_string(*ExitStatus(err)) : err.String();
  return r;
}

std::string js(const auto& v) { return *base::json::Marshal(v); }

// This node's keys as the daemon reports them, the lock on or off.
struct Node {
  // Generated afresh for each Node, so expected output has to be built from lock.Public(); the
  // node key below is 32 fixed bytes.
  types::key::NLPrivate lock = types::key::NewNLPrivate();
  types::key::NodePublic node = types::key::NodePublicFromRaw32(Blob(32, 0x42));
  vav::ipnstate::LarknetLockStatus Status(bool enabled) const {
    vav::ipnstate::LarknetLockStatus st;
    st.Enabled = enabled;
    st.PublicKey = lock.Public();
    st.NodeKey = node;
    // Head and TrustedKeys are filled in only when the lock is on. NodeKeySigned is left at its
    // default in both cases, which is why an enabled status reads as locked out in the status
    // test.
    if (enabled) {
      st.Head = std::array<uint8_t, 32>{};
      // This node's own key is the sole trusted key, which the status test relies on for the
      // "(self)" mark and for the refusal to remove the last key.
      st.TrustedKeys = std::vector<vav::ipnstate::LKAKey>{
          {.Kind = "25519", .Key = lock.Public(), .Metadata = std::nullopt, .Votes = 1}};
    }
    return st;
  }
};

// The two flags say which kinds of argument a command accepts. A key may end in "?votes" and has 1
// vote without it, so "?3" gives 3 and a bare "?" is an error. Positions in errors count from 1.
// When keys are accepted, an argument that is not taken as a disablement falls through to the key
// parser, so "disablement:00" with disablements off fails as key 1.
TEST(LockArgs, Grammar) {
  const std::string k = types::key::NewNLPrivate().Public().CLIString();
  // Swaps the six characters of "llpub:" for "nlpub:", keeping the same key, to show that both
  // prefixes parse.
  const std::string nl = "nlpub:" + k.substr(6);
  struct Row {
    std::vector<std::string> args;
    bool keys, disablements;
    // Compared as a prefix, so a row can stop before the text of a nested error, as "parsing
    // disablement 1: " does.
    std::string err;  // empty: parses
    size_t nKeys = 0, nDis = 0;
    uint64_t votes0 = 1;
  } rows[] = {
      {{k}, true, false, "", 1, 0, 1},
      {{nl + "?3"}, true, false, "", 1, 0, 3},
      {{k + "?x"},
       true,
       false,
       "parsing key 1 votes: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {{k, k + "?"},
       true,
       false,
       "parsing key 2 votes: strconv.ParseUint: parsing \"\": invalid syntax"},
      {{"disablement:0aff", "disablement-secret:00"}, false, true, "", 0, 2},
      {{"00ff"},
       false,
       true,
       "parsing argument 1: expected value with \"disablement:\" or \"disablement-secret:\" "
       "prefix, got \"00ff\""},
      {{"disablement:zz"}, true, true, "parsing disablement 1: "},
      {{"disablement:00"}, true, false, "parsing key 1: "},
      {{"llpub:1234"}, true, true, "parsing key 1: "},
      {{k, "disablement:01"}, true, true, "", 1, 1},
  };
  for (const Row& row : rows) {
    auto p = parseNLArgs(row.args, row.keys, row.disablements);
    SCOPED_TRACE(row.args[0]);
    if (!row.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_THAT(p.error().String(), ::testing::StartsWith(row.err));
      continue;
    }
    ASSERT_TRUE(p) << p.error().String();
    EXPECT_EQ(p->keys.size(), row.nKeys);
    EXPECT_EQ(p->disablements.size(), row.nDis);
    // Disablement-only rows produce no keys, so keys[0] may be read only under this check.
    if (row.nKeys) {
      EXPECT_EQ(p->keys[0].Votes, row.votes0);
      EXPECT_EQ(p->keys[0].Kind, 1);
    }
  }
  // Both spellings decode to the same raw bytes; the parser does not run a disablement-secret
  // through the derivation.
  auto both = parseNLArgs({"disablement:0aff", "disablement-secret:0aff"}, false, true);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->disablements[0], (Blob{0x0a, 0xff}));
  EXPECT_EQ(both->disablements[0], both->disablements[1]);
}

// The plan without --confirm changes nothing; a refused init prints no secret; an accepted one
// prints the secrets whose values it sent.
TEST(LockInit, PlanThenSecretsOnlyAfterSuccess) {
  const Node n;
  answer("lka/status", 200, js(n.Status(false)));
  const std::string self = n.lock.Public().CLIString();
  const std::string other = types::key::NewNLPrivate().Public().CLIString();

  // Leaving out this node's own key is refused before anything is printed.
  Ran r = run({"lock", "init", other});
  EXPECT_EQ(r.err,
            "the larknet lock key of the current node must be one of the trusted keys during "
            "initialization");
  EXPECT_EQ(r.console, "");

  // Without --confirm the output is a plan plus the command line to repeat with --confirm added,
  // keeping the flag value and the arguments in order.
  r = run({"lock", "init", "--gen-disablements", "2", self, "disablement:00"});
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.console, HasSubstr(" - " + self +
                                   " (25519 key)\n\n2 disablement secrets will be "
                                   "generated.\n"));
  EXPECT_THAT(r.console,
              HasSubstr("lock init --confirm --gen-disablements 2 " + self + " disablement:00\n"));
  // Just the status query was made, so the plan never reached lka/init.
  EXPECT_EQ(routesCalled(), std::vector<std::string>{"lka/status"});

  // The secrets exist nowhere but in this output, so printing them after a failed init would hand
  // the user secrets for a lock that was not created.
  answer("lka/init", 500, "initialization failed: nope");
  r = run({"lock", "init", "--confirm", self});
  EXPECT_NE(r.err, "");
  EXPECT_THAT(r.console, Not(HasSubstr("disablement-secret:")));

  answer("lka/init", 200, js(n.Status(true)));
  r = run({"lock", "init", "--confirm", "--gen-disablements", "2", self, "disablement:abcd"});
  ASSERT_EQ(r.err, "");
  EXPECT_THAT(r.console, HasSubstr("Initialization complete.\n"));
  // The values sent: the argument's, then one per printed secret.
  base::json::Value v;
  ASSERT_EQ(base::json::Unmarshal(bodyOf("lka/init"), v), nullptr);
  const auto& values = v.Find("DisablementValues")->AsArray();
  // Two generated values plus the one given as an argument make three.
  ASSERT_EQ(values.size(), 3u);
  std::vector<std::string> secrets;
  for (size_t pos = 0; (pos = r.console.find("\tdisablement-secret:", pos)) != std::string::npos;) {
    // Skips the tab and the 19 characters of "disablement-secret:", 20 in all. The next 64
    // characters are the hex form of a 32-byte secret.
    pos += 20;
    secrets.push_back(r.console.substr(pos, 64));
  }
  ASSERT_EQ(secrets.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    // The request carries derived values, not secrets. Deriving each printed secret again must
    // give the value sent, offset by one because the argument's value comes first.
    const Blob value = lka::DisablementKDF(*base::HexDecode(secrets[i]));
    EXPECT_EQ(values[i + 1].AsString(), base::Base64::Std.Encode(value));
  }
  EXPECT_EQ(values[0].AsString(), base::Base64::Std.Encode(Blob{0xab, 0xcd}));

  // Zero generated: only the argument's value goes.
  r = run({"lock", "init", "--confirm", "--gen-disablements", "0", self, "disablement:abcd"});
  ASSERT_EQ(r.err, "");
  EXPECT_THAT(r.console, Not(HasSubstr("disablement-secret:")));
  ASSERT_EQ(base::json::Unmarshal(bodyOf("lka/init"), v), nullptr);
  EXPECT_EQ(v.Find("DisablementValues")->AsArray().size(), 1u);
}

// --cosign --finish submits the update with the signature the daemon just added.
TEST(LockRevoke, CosignFinishSubmitsTheCosignedUpdate) {
  // A checkpoint with one signature stands for the recovery update that is handed from node to
  // node.
  lka::AUM rec;
  rec.MessageKind = lka::AUMCheckpoint;
  rec.PrevAUMHash = Blob(32, 1);
  rec.State = lka::State{};
  rec.State->Keys =
      std::vector<lka::Key>{{.Kind = 1, .Votes = 1, .Public = Blob(32, 2), .Meta = {}}};
  rec.Signatures = {{.KeyID = Blob(32, 2), .Signature = Blob(64, 3)}};
  // The extra signature makes the daemon's reply differ from the argument, so the submitted body
  // shows which of the two was used.
  lka::AUM cosigned = rec;
  cosigned.Signatures.push_back({.KeyID = Blob(32, 4), .Signature = Blob(64, 5)});
  const Blob cosignedRaw = cosigned.Serialize();
  // The reply is raw serialized bytes, whereas the command line takes and prints the same update
  // as hex.
  answer("lka/cosign-recovery-aum", 200, std::string(cosignedRaw.begin(), cosignedRaw.end()));
  answer("lka/submit-recovery-aum", 200, "");
  std::string hexIn;
  for (uint8_t c : rec.Serialize()) base::AppendHexByte(hexIn, c, true);

  Ran r = run({"lock", "revoke-keys", "--cosign", "--finish", hexIn});
  ASSERT_EQ(r.err, "");
  const std::string submitted = bodyOf("lka/submit-recovery-aum");
  // Submitting the original hexIn here would leave out the signature this node just added.
  EXPECT_EQ(Blob(submitted.begin(), submitted.end()), cosignedRaw);
  std::string hexOut;
  for (uint8_t c : cosignedRaw) base::AppendHexByte(hexOut, c, true);
  EXPECT_THAT(r.console, HasSubstr("lock revoke-keys --finish " + hexOut + "\n"));
  EXPECT_THAT(r.console, HasSubstr("Recovery completed.\n"));

  // --finish alone submits the argument.
  r = run({"lock", "revoke-keys", "--finish", hexIn});
  ASSERT_EQ(r.err, "");
  const std::string plain = bodyOf("lka/submit-recovery-aum");
  EXPECT_EQ(Blob(plain.begin(), plain.end()), rec.Serialize());

  EXPECT_EQ(run({"lock", "revoke-keys", "--cosign", "zz"}).err,
            "parsing hex: encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(run({"lock", "revoke-keys", "--cosign"}).err,
            "missing argument, expected a recovery blob");
  // rfind with position 0 can match only at the start, so a result of 0 means the error begins
  // with this prefix; the nested decoding error is not pinned.
  EXPECT_EQ(run({"lock", "revoke-keys", "--fork-from", "abc",
                 types::key::NewNLPrivate().Public().CLIString()})
                .err.rfind("invalid fork-from hash: ", 0),
            0u);
}

// The derivation equals python3-argon2's Argon2i with the same salt and costs.
TEST(LockKDF, MatchesPythonArgon2) {
  // 64 hex digits, giving a 32-byte secret. Being plain hex, it needs no shell quoting below.
  const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  Ran r = run({"lock", "disablement-kdf", secret});
  ASSERT_EQ(r.err, "");
  ::testing::TmpName script("kdf-XXXXXX");
  int fd = mkstemp(script.data());
  // Argon2 counts memory_cost in KiB, so 16384 is 16 MiB; version 19 is 0x13. These costs, the
  // 32-byte length and the Argon2i type must change together with the derivation. The test needs
  // /usr/bin/python3 with the argon2 module, since otherwise the expected text is empty.
  const std::string py =
      "import sys\nfrom argon2.low_level import hash_secret_raw, Type\n"
      "s = bytes.fromhex(sys.argv[1]); salt = sys.argv[2].encode()\n"
      "print('disablement:' + hash_secret_raw(s, salt, time_cost=4, memory_cost=16384, "
      "parallelism=4, hash_len=32, type=Type.I, version=19).hex())\n";
  (void)!write(fd, py.data(), py.size());
  close(fd);
  std::string salt;
  // The salt goes to the shell inside single quotes, so a quote in it becomes '\'': close, escaped
  // quote, reopen.
  for (char c : lka::kDisablementSalt) salt += c == '\'' ? std::string("'\\''") : std::string(1, c);
  FILE* p = popen(
      ("/usr/bin/python3 " + std::string(script) + " " + secret + " '" + salt + "'").c_str(), "r");
  std::string want;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) want.append(buf, n);
  pclose(p);
  unlink(script.c_str());
  // An exact match, including the prefix and the newline that Python's print adds.
  EXPECT_EQ(r.console, want);
  EXPECT_EQ(run({"lock", "disablement-kdf"}).err,
            "usage: larkspire lock disablement-kdf <hex-encoded-disablement-secret>");
}

TEST(LockStatus, TextJSONAndErrors) {
  const Node n;
  vav::ipnstate::LarknetLockStatus st = n.Status(true);
  auto peer = std::make_shared<vav::ipnstate::LKAPeer>();
  peer->Name = "b.mesh.";
  peer->StableID = larkcfg::StableNodeID("nB");
  peer->LarkspireIPs =
      std::vector{*base::netip::ParseAddr("100.64.0.2"), *base::netip::ParseAddr("fd7a::2")};
  peer->NodeKey = types::key::NodePublicFromRaw32(Blob(32, 7));
  st.FilteredPeers = std::vector{peer};
  // A pre-auth key is recognised by its metadata: the purpose selects the label and
  // authkey_stableid supplies the "kX" in "(pre-auth key kX)".
  st.TrustedKeys->push_back(
      {.Kind = "25519",
       .Key = types::key::NLPublicFromEd25519Unsafe(Blob(32, 9)),
       .Metadata = std::map<std::string, std::string>{{"purpose", "pre-auth key"},
                                                      {"authkey_stableid", "kX"}},
       .Votes = 2});
  answer("lka/status", 200, js(st));
  const std::string self = n.lock.Public().CLIString();
  Ran r = run({"lock"});
  ASSERT_EQ(r.err, "");
  // The whole text is compared, so spacing and section order are pinned too. The lockout notice
  // names the node key first and the lock key second, in the order lock sign takes them.
  EXPECT_EQ(r.out,
            "Larknet Lock is ENABLED.\n\n"
            "This node is LOCKED OUT by Larknet Lock, and action is required to establish "
            "connectivity.\nRun the following command on a node with a trusted key:\n"
            "\tlarkspire lock sign " +
                n.node.String() + " " + self +
                "\n\n"
                "This node's larknet-lock key: " +
                self +
                "\n\n"
                "Trusted signing keys:\n\t" +
                self +
                "\t1\t(self)\n"
                "\tllpub:" +
                base::HexEncode(Blob(32, 9)) +
                "\t2\t(pre-auth key kX)\n"
                "\nThe following nodes are locked out by larknet lock and cannot connect to other "
                "nodes:\n\tb.mesh.\t100.64.0.2,fd7a::2\tnB\t" +
                peer->NodeKey.String() + "\n");
  // A bare "lock" behaves as "lock status".
  EXPECT_EQ(run({"lock", "status"}).out, r.out);
  EXPECT_EQ(run({"lock", "status", "x"}).err, "larkspire lock status: unexpected argument");
  EXPECT_EQ(run({"lock", "lkkey-wrap"}).err, "larkspire lock: unknown subcommand: lkkey-wrap");

  // --json without a number selects schema version 1; an explicit 2 is refused.
  r = run({"lock", "status", "--json"});
  ASSERT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("\n  \"SchemaVersion\": \"1\",\n"));
  EXPECT_THAT(r.out, HasSubstr("\"NodeKeySigned\": false"));
  EXPECT_THAT(r.out, Not(HasSubstr("nlpriv:")));
  EXPECT_EQ(run({"lock", "status", "--json=2"}).err, "unrecognised version: 2");

  // add and remove with the lock off, log with it off.
  answer("lka/status", 200, js(n.Status(false)));
  EXPECT_EQ(run({"lock", "add", self}).err, "larknet lock is not enabled");
  // The lock is still off here, yet the missing argument is what gets reported, so arguments are
  // checked before the lock's state.
  EXPECT_EQ(run({"lock", "add"}).err, "missing argument, expected one or more larknet lock keys");
  EXPECT_EQ(run({"lock", "log"}).err, "Larknet Lock is not enabled");
  // The only trusted key, even without re-signing.
  answer("lka/status", 200, js(n.Status(true)));
  // --re-sign=false skips the re-signing step but must not skip the check that a trusted key
  // remains.
  EXPECT_EQ(run({"lock", "remove", "--re-sign=false", self}).err,
            "cannot remove the last trusted signing key; use 'larkspire lock disable' to disable "
            "larknet lock instead, or add another signing key before removing one");
  EXPECT_EQ(run({"lock", "disable", "00ff"}).err,
            "parsing argument 1: expected value with \"disablement:\" or \"disablement-secret:\" "
            "prefix, got \"00ff\"");
}

TEST(LockSign, FileArgumentsAndUntrustedDevice) {
  const Node n;
  ::testing::TmpName path("nodekey-XXXXXX");
  int fd = mkstemp(path.data());
  // The trailing newline is deliberate: a key saved by an editor or echo has one, and it must not
  // break parsing.
  const std::string text = n.node.String() + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
  answer("lka/sign", 200, "");
  Ran r = run({"lock", "sign", "file:" + std::string(path)});
  // The file can go only after the run, which reads the key from it.
  unlink(path.c_str());
  ASSERT_EQ(r.err, "");
  EXPECT_THAT(bodyOf("lka/sign"), HasSubstr(n.node.String()));
  EXPECT_EQ(run({"lock", "sign"}).err, "usage: larkspire lock sign <node-key> [<rotation-key>]");
  // The daemon's own explanation has to reach the user inside the command's error.
  answer("lka/sign", 500, "signing failed: this node is not trusted by Larknet Lock");
  EXPECT_THAT(run({"lock", "sign", n.node.String()}).err,
              HasSubstr("this node is not trusted by Larknet Lock"));
}

TEST(LockLog, TextAndJSON) {
  const Node n;
  answer("lka/status", 200, js(n.Status(true)));
  lka::AUM genesis;
  genesis.MessageKind = lka::AUMCheckpoint;
  genesis.State = lka::State{};
  genesis.State->DisablementValues = std::vector<Blob>{Blob(2, 0xab)};
  genesis.State->Keys =
      std::vector<lka::Key>{{.Kind = 1, .Votes = 1, .Public = Blob(32, 3), .Meta = {}}};
  lka::AUM update;
  update.MessageKind = lka::AUMUpdateKey;
  // The hash covers the content of genesis, so it is taken once genesis is complete. Changing
  // genesis after this would break the link from update.
  const auto gh = genesis.Hash().Bytes();
  update.PrevAUMHash = Blob(gh.begin(), gh.end());
  update.KeyID = Blob(32, 3);
  update.Votes = 2;
  update.Meta = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  // Newest first, the order in which the text output below lists them.
  answer("lka/log", 200,
         js(std::vector{lklockjsonv1::testing::EntryOf(update),
                        lklockjsonv1::testing::EntryOf(genesis)}));
  Ran r = run({"lock", "log"});
  ASSERT_EQ(r.err, "");
  const std::string k3 = "llpub:" + base::HexEncode(Blob(32, 3));
  // The metadata prints with its keys sorted, a before b, although it was given the other way
  // round. The two 0xab bytes appear as "abab", and a blank line closes each entry.
  EXPECT_EQ(r.out,
            "update " + update.Hash().String() + " (update-key)\nKeyID: " + k3 +
                "\nVotes: 2\nMetadata: map[a:1 b:2]\n\nupdate " + genesis.Hash().String() +
                " (checkpoint)\nDisablement values:\n - abab\nKeys:\n  Type: 25519\n  KeyID: " +
                k3 + "\n\n");

  r = run({"lock", "log", "--json"});
  ASSERT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("\"MessageKind\": \"update-key\""));
  // Raw holds the serialized update in URL-safe base64, not the standard alphabet used for
  // disablement values in init.
  EXPECT_THAT(r.out,
              HasSubstr("\"Raw\": \"" + base::Base64::URL.Encode(genesis.Serialize()) + "\""));
  EXPECT_EQ(run({"lock", "log", "--json=2"}).err, "unrecognised version: 2");

  auto bad = lklockjsonv1::testing::EntryOf(update);
  // One flipped bit makes the claimed hash disagree with the raw update. In the error, "got" is
  // the hash recomputed from the content and "want" is the one the entry claims.
  bad.Hash[0] ^= 1;
  answer("lka/log", 200, js(std::vector{bad}));
  r = run({"lock", "log", "--json"});
  EXPECT_EQ(r.err, "incorrect AUM hash: got " + update.Hash().String() + ", want " +
                       lka::AUMHash(bad.Hash).String());
  // Entries are verified before output starts, so a bad one leaves no partial JSON behind.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace cmd::larkspire::cli
