// The TPM Base Services stand-in against the software TPM: contexts on the TCTI that
// LK_WINAPI_TPM_TCTI names, whole commands answered into the caller's buffer, and the device
// query.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "feature/tpm/tpm_testutil_test.h"
#include "winapi/tbs.h"

namespace feature::tpm {
namespace {

using namespace winapi;

constexpr TBS_CONTEXT_PARAMS2 kParams{TBS_CONTEXT_VERSION_TWO, TBS_CONTEXT_INCLUDE_TPM20};

// TPM2_GetRandom(16): a 10-byte header, a 2-byte size and 16 bytes in its answer.
constexpr uint8_t kGetRandom16[] = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7B, 0, 16};

class TBSTest : public TPMTest {};

TEST_F(TBSTest, ContextsSubmitWholeCommands) {
  TBS_HCONTEXT ctx = nullptr;
  ASSERT_EQ(Tbsi_Context_Create(&kParams, &ctx), TBS_SUCCESS);
  std::array<uint8_t, 4096> out{};
  uint32_t n = out.size();
  ASSERT_EQ(Tbsip_Submit_Command(ctx, TBS_COMMAND_LOCALITY_ZERO, TBS_COMMAND_PRIORITY_NORMAL,
                                 kGetRandom16, sizeof kGetRandom16, out.data(), &n),
            TBS_SUCCESS);
  ASSERT_EQ(n, 28u);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[5], 28);                            // the answer's own size field
  EXPECT_EQ(out[6] | out[7] | out[8] | out[9], 0);  // TPM_RC_SUCCESS
  EXPECT_EQ(out[10] << 8 | out[11], 16);            // 16 random bytes follow
  // An answer larger than the caller's buffer is refused, not cut.
  std::array<uint8_t, 4096> again{};
  uint32_t small = 20;
  EXPECT_EQ(Tbsip_Submit_Command(ctx, TBS_COMMAND_LOCALITY_ZERO, TBS_COMMAND_PRIORITY_NORMAL,
                                 kGetRandom16, sizeof kGetRandom16, again.data(), &small),
            TBS_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Tbsip_Context_Close(ctx), TBS_SUCCESS);

  // Bad arguments fail before the TPM.
  struct {
    const char* name;
    uint32_t locality, priority, len;
    bool result;
  } bad[] = {{"locality", 1, TBS_COMMAND_PRIORITY_NORMAL, sizeof kGetRandom16, true},
             {"priority", 0, 0, sizeof kGetRandom16, true},
             {"short command", 0, TBS_COMMAND_PRIORITY_NORMAL, 9, true},
             {"no buffer", 0, TBS_COMMAND_PRIORITY_NORMAL, sizeof kGetRandom16, false}};
  ASSERT_EQ(Tbsi_Context_Create(&kParams, &ctx), TBS_SUCCESS);
  for (const auto& b : bad) {
    uint32_t len = out.size();
    EXPECT_EQ(Tbsip_Submit_Command(ctx, b.locality, b.priority, kGetRandom16, b.len,
                                   b.result ? out.data() : nullptr, &len),
              TBS_E_BAD_PARAMETER)
        << b.name;
  }
  EXPECT_EQ(Tbsip_Context_Close(ctx), TBS_SUCCESS);
  EXPECT_EQ(Tbsip_Submit_Command(nullptr, 0, TBS_COMMAND_PRIORITY_NORMAL, kGetRandom16,
                                 sizeof kGetRandom16, out.data(), &n),
            TBS_E_INVALID_CONTEXT);
  EXPECT_EQ(Tbsip_Context_Close(nullptr), TBS_E_INVALID_CONTEXT);

  TBS_CONTEXT_PARAMS2 v1{1, TBS_CONTEXT_INCLUDE_TPM20}, no20{TBS_CONTEXT_VERSION_TWO, 0};
  EXPECT_EQ(Tbsi_Context_Create(nullptr, &ctx), TBS_E_BAD_PARAMETER);
  EXPECT_EQ(Tbsi_Context_Create(&v1, &ctx), TBS_E_INVALID_CONTEXT_PARAM);
  EXPECT_EQ(Tbsi_Context_Create(&no20, &ctx), TBS_E_INVALID_CONTEXT_PARAM);
}

TEST_F(TBSTest, DeviceInfoAndTheConfiguredTCTI) {
  TPM_DEVICE_INFO info{};
  ASSERT_EQ(Tbsi_GetDeviceInfo(sizeof info, &info), TBS_SUCCESS);
  EXPECT_EQ(info.tpmVersion, TPM_VERSION_20);
  EXPECT_EQ(Tbsi_GetDeviceInfo(sizeof info - 1, &info), TBS_E_BAD_PARAMETER);
  EXPECT_EQ(Tbsi_GetDeviceInfo(sizeof info, nullptr), TBS_E_BAD_PARAMETER);

  // The setting names the TPM: a socket nothing listens on is no TPM.
  const std::string tcti = tpm_.tcti();
  ::setenv("LK_WINAPI_TPM_TCTI", ("swtpm:path=" + tpm_.dir() + "/none").c_str(), 1);
  TBS_HCONTEXT ctx = nullptr;
  EXPECT_EQ(Tbsi_Context_Create(&kParams, &ctx), TBS_E_TPM_NOT_FOUND);
  EXPECT_EQ(Tbsi_GetDeviceInfo(sizeof info, &info), TBS_E_TPM_NOT_FOUND);
  ::setenv("LK_WINAPI_TPM_TCTI", tcti.c_str(), 1);
  ASSERT_EQ(Tbsi_Context_Create(&kParams, &ctx), TBS_SUCCESS);
  EXPECT_EQ(Tbsip_Context_Close(ctx), TBS_SUCCESS);
}

}  // namespace
}  // namespace feature::tpm
