/*
 * Runs the sealed store end to end against a software TPM and real files. Python and TPM
 * command-line tools act as an independent second implementation, opening files that the store
 * wrote and writing files that it must open. The other tests follow a write from the map to the
 * file, break the TPM or the file at a chosen step, and match the error text that names that step.
 * Most tests begin by opening a store on a missing file, which creates and seals it, so the TPM
 * must be running by then.
 */
#include "feature/tpm/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json/json.h"
#include "feature/tpm/tpm_testutil_test.h"
#include "vav/store/store.h"

namespace feature::tpm {
namespace {

using ::testing::HasSubstr;

// The kernel walks each path component, so this path reaches larkspired.state in the TPM's
// directory only while "state" exists there as a directory.
class StoreTest : public TPMTest {
 protected:
  std::string path() const { return tpm_.dir() + "/state/../larkspired.state"; }
  // A failed open is recorded but does not end the test; callers must assert on the returned
  // pointer before using it.
  std::shared_ptr<vav::StateStore> Open() {
    auto s = NewStore(logf(), "tpmseal:" + path());
    EXPECT_TRUE(s) << s.error().String();
    return s ? *s : nullptr;
  }
  // An unreadable file comes back as an empty string, with no failure recorded here.
  std::string File() { return base::ReadWholeFile(path()).value_or(""); }
};

// The script puts a two-byte big-endian size before each key part, because the file holds the
// parts without it and tpm2_load expects it. The template's "unique" field is two all-zero 32-byte
// coordinates, each in a 128-byte buffer behind a little-endian length.
TEST_F(StoreTest, FirstStartSealsAndOutsideToolsOpenIt) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_THAT(logs(), HasSubstr("tpm.newStore: initializing state file"));
  ASSERT_TRUE(std::filesystem::exists(path()));
  // Masking with perms::all leaves out bits such as "not known"; what remains must be exactly
  // 0600.
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_FALSE(s->WriteState(vav::StateKey("_machinekey"), "privkey:0123"));
  // The explicit length matters: the value starts with a NUL byte, so as a plain C string it would
  // be empty.
  ASSERT_FALSE(s->WriteState(vav::StateKey("profile-a"), std::string("\x00\xff\x01", 3)));

  // Written compactly, members in order.
  std::string f = File();
  EXPECT_TRUE(f.starts_with("{\"key\":{\"Private\":\"")) << f;
  EXPECT_THAT(f, HasSubstr("\"},\"nonce\":\""));

  // tpm2-tools recreate the storage root key from its template, load and unseal the key, and
  // PyNaCl opens "data" with it.
  std::string out = Sh(R"(set -e; cd ")" + tpm_.dir() + R"(";
    add_size() { python3 -c 'import sys; b=open(sys.argv[1],"rb").read(); sys.stdout.buffer.write(len(b).to_bytes(2,"big")+b)' "$1"; }
    jq -r .key.Private "$F" | base64 -d > priv.raw; add_size priv.raw > priv
    jq -r .key.Public "$F" | base64 -d > pub.raw; add_size pub.raw > pub
    python3 -c 'import sys; p=(32).to_bytes(2,"little")+bytes(128); sys.stdout.buffer.write(p+p)' > unique
    tpm2_createprimary -Q -C o -g sha256 -G ecc256:null:aes128cfb -u unique \
      -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt' -c srk.ctx
    tpm2_flushcontext -t
    tpm2_load -Q -C srk.ctx -u pub -r priv -c obj.ctx
    tpm2_flushcontext -t
    tpm2_unseal -c obj.ctx -o key.bin
    tpm2_flushcontext -t
    /usr/bin/python3 -c '
import base64, json, sys, nacl.secret
f = json.load(open(sys.argv[1]))
box = nacl.secret.SecretBox(open("key.bin", "rb").read())
m = json.loads(box.decrypt(base64.b64decode(f["data"]), base64.b64decode(f["nonce"])))
print(",".join(k + "=" + base64.b64decode(v).hex() for k, v in sorted(m.items())))' "$F")",
                       {{"F", path()}});
  // The values are printed as hex of the decoded bytes, so "privkey:0123" shows as 70 72 69 ... 33
  // and the binary value as 00ff01, which proves that NUL and non-UTF-8 bytes survive.
  EXPECT_EQ(out, "_machinekey=707269766b65793a30313233,profile-a=00ff01\n");
}

// The reverse direction: the tools create the key object and the store must load it. The script
// cuts the two size bytes off "pub" and "priv" with [2:], and takes .ciphertext because PyNaCl
// otherwise puts the nonce in front of the box.
TEST_F(StoreTest, FileSealedByToolsOpens) {
  std::string out = Sh(R"(set -e; cd ")" + tpm_.dir() + R"(";
    python3 -c 'import sys; p=(32).to_bytes(2,"little")+bytes(128); sys.stdout.buffer.write(p+p)' > unique
    tpm2_createprimary -Q -C o -g sha256 -G ecc256:null:aes128cfb -u unique \
      -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt' -c srk.ctx
    tpm2_flushcontext -t
    head -c 32 /dev/urandom > key.bin
    tpm2_create -Q -C srk.ctx -g sha256 -a 'fixedtpm|fixedparent|userwithauth|noda' -i key.bin \
      -u pub -r priv
    tpm2_flushcontext -t
    /usr/bin/python3 -c '
import base64, json, sys, nacl.secret, nacl.utils
key = open("key.bin", "rb").read()
nonce = nacl.utils.random(24)
plain = json.dumps({"_machinekey": base64.b64encode(b"from-tools").decode()}).encode()
enc = nacl.secret.SecretBox(key).encrypt(plain, nonce).ciphertext
b = lambda n: base64.b64encode(open(n, "rb").read()[2:]).decode()
json.dump({"key": {"Private": b("priv"), "Public": b("pub")}, "nonce": base64.b64encode(nonce).decode(),
           "data": base64.b64encode(enc).decode()}, open(sys.argv[1], "w"))' "$F"; echo ok)",
                       {{"F", path()}});
  ASSERT_EQ(out, "ok\n");
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ReadState(vav::StateKey("_machinekey")).value_or(""), "from-tools");
  // Without this line, the log would mean that the store had made a new file instead of opening
  // the one from the tools.
  EXPECT_THAT(logs(), ::testing::Not(HasSubstr("initializing")));
}

TEST_F(StoreTest, WritesChangeFileOnlyWhenBytesChange) {
  auto s = Open();
  ASSERT_TRUE(s);
  vav::StateKey k("k"), empty("empty");
  ASSERT_FALSE(s->WriteState(k, "v1"));
  std::string f1 = File();
  ASSERT_FALSE(s->WriteState(k, "v1"));
  // Equal bytes do prove that nothing was written, since any rewrite would draw a new nonce and
  // seal the key again.
  EXPECT_EQ(File(), f1) << "an unchanged write rewrote the file";

  // Empty bytes on a missing key change nothing; nor does deleting a key that holds empty bytes.
  ASSERT_FALSE(s->WriteState(empty, ""));
  EXPECT_EQ(File(), f1);
  // The empty write also left no entry behind, so the key still reads as missing rather than as
  // empty.
  EXPECT_EQ(s->ReadState(empty).error(), vav::ErrStateMissing);

  ASSERT_FALSE(s->WriteState(k, "v2"));
  std::string f2 = File();
  auto p1 = ParseStateFile(path(), f1), p2 = ParseStateFile(path(), f2);
  ASSERT_TRUE(p1 && p2);
  // A nonce must not repeat under one secretbox key. The key stays the same for the life of the
  // file, so each write needs a new nonce.
  EXPECT_NE(p1->nonce, p2->nonce);
  // The sealed blobs differ although both hold the same key, as the unsealing below shows.
  EXPECT_NE(p1->key->Private, p2->key->Private);
  auto u1 = UnsealState(logf(), *p1), u2 = UnsealState(logf(), *p2);
  ASSERT_TRUE(u1 && u2);
  EXPECT_TRUE(u1->key == u2->key) << "the store key changed between writes";

  ASSERT_FALSE(s->WriteState(k, std::nullopt));
  EXPECT_EQ(s->ReadState(k).error(), vav::ErrStateMissing);
  // A second store has only the file to read, so this shows that the deletion reached the disk and
  // not just the first store's map.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReadState(k).error(), vav::ErrStateMissing);
}

// Stopping the TPM makes the seal fail, after which the store must still agree with the file for a
// changed key and for an added one.
TEST_F(StoreTest, FailedWriteKeepsMapAsTheFileHasIt) {
  auto s = Open();
  ASSERT_TRUE(s);
  vav::StateKey k("_machinekey");
  ASSERT_FALSE(s->WriteState(k, "old"));
  tpm_.Stop();
  base::Error err = s->WriteState(k, "new");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.String(), HasSubstr("failed to seal state file: failed to seal encryption key "
                                      "to TPM: opening TPM: "));
  EXPECT_EQ(s->ReadState(k).value_or(""), "old");
  // The assertion reads backwards: it demands a non-empty error string, so this write has to fail.
  ASSERT_FALSE(s->WriteState(vav::StateKey("added"), "x").String().empty());
  EXPECT_EQ(s->ReadState(vav::StateKey("added")).error(), vav::ErrStateMissing);
  ASSERT_TRUE(tpm_.Start());
  // The same write again must reach the file.
  ASSERT_FALSE(s->WriteState(k, "new"));
  // Had the failed write left "new" in the map, the retry would have counted as unchanged and been
  // skipped, and this store would read "old".
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->ReadState(k).value_or(""), "new");
}

TEST_F(StoreTest, BadFilesFailWithTheirStep) {
  ASSERT_TRUE(Open());
  base::json::Value good;
  // The sealed file is itself well-formed JSON; only the contents of its members are encrypted or
  // sealed.
  ASSERT_FALSE(base::json::Unmarshal(File(), good));
  auto b64 = [](std::string_view raw) { return base::Base64::Std.Encode(raw); };
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  auto f = ParseStateFile(path(), File());
  ASSERT_TRUE(f);
  // Each edit works on its own copy of the good file, so damage does not carry over from one case
  // to the next.
  auto with = [&](auto edit) {
    StateFile c = *f;
    edit(c);
    return base::json::Marshal(c).value();
  };
  // Each case breaks one thing. The altered case flips one bit of the box, which its authenticator
  // catches. The "no key" case has a 24-byte nonce and non-empty data, so the missing key alone
  // causes the refusal.
  const Case cases[] = {
      {"short nonce", with([](StateFile& c) { c.nonce.resize(23); }),
       "failed to unseal state file: nonce should be 24 bytes long, got 23"},
      {"altered data", with([](StateFile& c) { c.data.back() ^= 1; }), "failed to unseal data"},
      {"no key", "{\"nonce\":\"" + b64(std::string(24, 'n')) + "\",\"data\":\"AAAA\"}",
       "has not been TPM-sealed or is corrupt"},
      {"plain state file", "{\n  \"_machinekey\": \"AAAA\"\n}",
       "has not been TPM-sealed or is corrupt"},
      {"not json", "{", "failed to unmarshal state file: "},
      {"garbled key", with([](StateFile& c) { c.key->Public.resize(5); }),
       "failed to unseal state file: failed to unseal encryption key with TPM: tpm2.Load: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path(), std::ios::trunc) << c.content; }
    // The stream above is closed by its own block, so the content is on file before the store
    // reads it. The path has no prefix here, which NewStore also accepts.
    auto s = NewStore(logf(), path());
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().String(), HasSubstr(c.want));
  }
}

// A file sealed by another TPM, or after the owner hierarchy was cleared, no longer loads.
TEST_F(StoreTest, OtherOrClearedTPMFailsAtLoad) {
  for (const char* how : {"replace", "tpm2_clear"}) {
    SCOPED_TRACE(how);
    // Without the removal, the second round would open a file sealed in the first, under a TPM
    // that has since been replaced, and fail too early.
    std::filesystem::remove(path());
    ASSERT_TRUE(Open());
    if (std::string_view(how) == "replace") {
      ASSERT_TRUE(tpm_.Replace());
    } else {
      // Clearing gives the owner hierarchy a new seed. The same template then yields a different
      // storage root key, which cannot load the old key object.
      ASSERT_EQ(Sh("tpm2_clear -c p && echo ok"), "ok\n");
    }
    auto s = NewStore(logf(), path());
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().String(),
                HasSubstr("failed to unseal state file: failed to unseal encryption key with "
                          "TPM: tpm2.Load: "));
  }
}

// The path's prefix picks the format: opening with "tpmseal:" seals a plaintext file, and opening
// the bare path turns it back. The state must come through both conversions.
TEST_F(StoreTest, MigratesBothWays) {
  // The temporary stream closes at the end of this statement, so the plaintext is complete before
  // the store opens it.
  std::ofstream(path()) << vav::store::EncodeStateFile({{"_machinekey", "mk"}, {"p", "v"}});
  EnsureProvider();
  auto sealed = vav::store::New(logf(), "tpmseal:" + path());
  ASSERT_TRUE(sealed) << sealed.error().String();
  EXPECT_THAT(logs(), HasSubstr("from plaintext to TPM-sealed format"));
  EXPECT_TRUE(ParseStateFile(path(), File()));
  EXPECT_EQ((*sealed)->ReadState(vav::StateKey("p")).value_or(""), "v");
  EXPECT_NE(dynamic_cast<vav::EncryptedStateStore*>(sealed->get()), nullptr);

  auto plain = vav::store::New(logf(), path());
  ASSERT_TRUE(plain) << plain.error().String();
  EXPECT_THAT(logs(), HasSubstr("from TPM-sealed to plaintext format"));
  std::map<std::string, std::string> m;
  ASSERT_FALSE(vav::store::DecodeStateFile(File(), &m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"_machinekey", "mk"}, {"p", "v"}}));
}

// No file exists yet, so opening must seal a new key, and the failure surfaces from that first
// write.
TEST_F(StoreTest, NoTPMFailsAtOpening) {
  tpm_.Stop();
  auto s = NewStore(logf(), path());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().String(),
              HasSubstr("failed to write initial state file: failed to seal state file: failed to "
                        "seal encryption key to TPM: opening TPM: "));
}

}  // namespace
}  // namespace feature::tpm
