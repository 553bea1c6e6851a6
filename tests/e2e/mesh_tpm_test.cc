// A daemon whose state is sealed by a software TPM: --encrypt-state seals the state file, a
// restart keeps the node key, the file converts to plaintext and back as the flag comes and goes,
// and a cleared TPM no longer opens it. The unsealed key never reaches the daemon's log.
#include <gtest/gtest.h>

#include <string>

#include "faults_util.h"
#include "mesh_fixture.h"
#include "testing/swtpm.h"

namespace e2e {
namespace {

// Unseals the state file's key with tpm2-tools, printed in hex and in base64.
std::string UnsealedKey(const Node& n, const std::string& dir) {
  return Sh("set -e; cd '" + dir + "'; F='" + n.StateFile() + R"(';
    sz() { python3 -c 'import sys; b=open(sys.argv[1],"rb").read(); sys.stdout.buffer.write(len(b).to_bytes(2,"big")+b)' "$1"; }
    jq -r .key.Private "$F" | base64 -d > priv.raw; sz priv.raw > priv
    jq -r .key.Public "$F" | base64 -d > pub.raw; sz pub.raw > pub
    python3 -c 'import sys; p=(32).to_bytes(2,"little")+bytes(128); sys.stdout.buffer.write(p+p)' > unique
    timeout 20 tpm2_createprimary -Q -C o -g sha256 -G ecc256:null:aes128cfb -u unique \
      -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt' -c srk.ctx
    timeout 20 tpm2_flushcontext -t
    timeout 20 tpm2_load -Q -C srk.ctx -u pub -r priv -c obj.ctx
    timeout 20 tpm2_flushcontext -t
    timeout 20 tpm2_unseal -c obj.ctx -o key.bin
    timeout 20 tpm2_flushcontext -t
    od -An -tx1 -v key.bin | tr -d ' \n'; echo; base64 -w0 key.bin)");
}

TEST(MeshTPM, SealedStateSurvivesRestartsAndMigrationsAndFailsOnAClearedTPM) {
  LK_MESH_REQUIRE("curl", "jq", "swtpm", "tpm2_unseal");
  ::testing::SwTPM tpm;
  if (!tpm.ok()) GTEST_SKIP() << "no software TPM: " << tpm.why();
  Mesh m({.Tag = "ta", .Net = "10.94.0"});
  ASSERT_TRUE(m.Setup());
  ASSERT_TRUE(ServeRelayMap(m));
  Node& n = *m.AddNode();
  n.SetEnv("LK_WINAPI_TPM_TCTI=" + tpm.tcti() + " TSS2_LOG=all+NONE");
  ASSERT_TRUE(m.UpWith(n, "--encrypt-state"));
  const std::string key = StoredNodeKey(n);
  ASSERT_TRUE(key.starts_with("nodekey:")) << n.Log();
  auto sealed = [&] { return Sh("jq -c keys " + n.StateFile()); };
  EXPECT_EQ(sealed(), R"(["data","key","nonce"])");

  n.Stop();
  ASSERT_TRUE(n.Start("--encrypt-state"));
  EXPECT_EQ(StoredNodeKey(n), key) << n.Log();

  // The key that seals the file appears nowhere in the log.
  std::string unsealed = UnsealedKey(n, tpm.dir());
  auto nl = unsealed.find('\n');
  ASSERT_NE(nl, std::string::npos) << unsealed;
  const std::string hex = unsealed.substr(0, nl), b64 = unsealed.substr(nl + 1);
  ASSERT_EQ(hex.size(), 64u) << unsealed;
  n.Stop();
  EXPECT_EQ(Sh("grep -c -i -e " + hex + " -e '" + b64 + "' " + n.LogPath()), "0");

  // Without the flag the file becomes plaintext, with it sealed again; the node key stays.
  ASSERT_TRUE(n.Start("--encrypt-state=false"));
  EXPECT_EQ(StoredNodeKey(n), key) << n.Log();
  EXPECT_EQ(Sh("jq -r 'has(\"_machinekey\")' " + n.StateFile()), "true");
  EXPECT_EQ(Sh("grep -c 'migrated .* from TPM-sealed to plaintext format' " + n.LogPath()), "1");
  n.Stop();
  ASSERT_TRUE(n.Start("--encrypt-state"));
  EXPECT_EQ(StoredNodeKey(n), key) << n.Log();
  EXPECT_EQ(sealed(), R"(["data","key","nonce"])");
  EXPECT_EQ(Sh("grep -c 'migrated .* from plaintext to TPM-sealed format' " + n.LogPath()), "1");
  n.Stop();

  // A cleared owner hierarchy makes another storage root key: the file no longer loads.
  EXPECT_EQ(Sh("timeout 20 tpm2_clear -c p && echo ok"), "ok");
  ASSERT_TRUE(n.Start("--encrypt-state"));
  EXPECT_NE(Sh("grep -c 'failed to unseal encryption key with TPM: tpm2.Load: ' " + n.LogPath()),
            "0")
      << n.Log();
  EXPECT_NE(StoredNodeKey(n), key);
}

// The attestation key signs every map request; the coordination server checks the signature with
// the key the request names, and after a restart the key read back from the login state signs
// for the same public key.
TEST(MeshTPM, AttestationKeySignsMapRequestsAndReloads) {
  LK_MESH_REQUIRE("curl", "jq", "swtpm");
  ::testing::SwTPM tpm;
  if (!tpm.ok()) GTEST_SKIP() << "no software TPM: " << tpm.why();
  Mesh m({.Tag = "tb", .Net = "10.94.1"});
  ASSERT_TRUE(m.Setup());
  ASSERT_TRUE(ServeRelayMap(m));
  Node& n = *m.AddNode();
  n.SetEnv("LK_WINAPI_TPM_TCTI=" + tpm.tcti() + " TSS2_LOG=all+NONE");
  ASSERT_TRUE(m.UpWith(n, "--hardware-attestation"));
  auto seen = [&](const char* jq) {
    return m.Admin(std::string("http://coord/nodes | jq -r '") + jq + "'");
  };
  std::string attested, key;
  ::testing::nettest::Eventually(
      [&] {
        attested = seen(".[0].Attestation");
        key = seen(".[0].LastMap.HardwareAttestationKey");
        return attested == "verified" && key.starts_with("hwattestpub:");
      },
      20 * base::Second);
  EXPECT_EQ(attested, "verified") << n.Log();
  ASSERT_TRUE(key.starts_with("hwattestpub:")) << key;

  n.Stop();
  ASSERT_TRUE(n.Start("--hardware-attestation"));
  std::string again;
  ::testing::nettest::Eventually(
      [&] {
        again = seen(".[0].LastMap.HardwareAttestationKey");
        attested = seen(".[0].Attestation");
        return again == key && attested == "verified";
      },
      30 * base::Second);
  EXPECT_EQ(again, key) << n.Log();
  EXPECT_EQ(attested, "verified");
  EXPECT_EQ(Sh("grep -c 'failed to create hardware attestation key' " + n.LogPath()), "0");
}

// --encrypt-state needs the tpm feature and a TPM that answers; without either the daemon refuses
// to start.
TEST(MeshTPM, EncryptStateRefusedWithoutFeatureOrTPM) {
  ::testing::SwTPM tpm;
  if (!tpm.ok()) GTEST_SKIP() << "no software TPM: " << tpm.why();
  const std::string run = "LK_WINAPI_ROOT='" + tpm.dir() + "/root' timeout 20 " +
                          BinPath("ostreld") + " --encrypt-state --statedir='" + tpm.dir() +
                          "/root/state' --tun=userspace-networking 2>&1 | tail -n 1";
  const std::string refused =
      "--encrypt-state is not supported on this device or a TPM is not accessible";
  EXPECT_EQ(Sh("LK_DISABLE_FEATURE=tpm LK_WINAPI_TPM_TCTI='" + tpm.tcti() + "' " + run), refused);
  EXPECT_EQ(Sh("LK_WINAPI_TPM_TCTI='swtpm:path=" + tpm.dir() + "/none' TSS2_LOG=all+NONE " + run),
            refused);
}

}  // namespace
}  // namespace e2e
