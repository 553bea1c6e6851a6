#include "winapi/tbs.h"

#include <tss2/tss2_tcti.h>
#include <tss2/tss2_tctildr.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace winapi {

struct TbsContext {
  std::mutex mu;
  // Guarded by mu: the TCTI the commands go through.
  TSS2_TCTI_CONTEXT* tcti = nullptr;
};

namespace {

std::string TctiConf() {
  const char* v = std::getenv("LK_WINAPI_TPM_TCTI");
  return v != nullptr && *v != '\0' ? v : "device:/dev/tpmrm0";
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

TBS_RESULT Tbsi_Context_Create(const TBS_CONTEXT_PARAMS2* params, TBS_HCONTEXT* context) {
  if (params == nullptr || context == nullptr) return TBS_E_BAD_PARAMETER;
  if (params->version != TBS_CONTEXT_VERSION_TWO ||
      (params->asUINT32 & TBS_CONTEXT_INCLUDE_TPM20) == 0) {
    return TBS_E_INVALID_CONTEXT_PARAM;
  }
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  std::string conf = TctiConf();
  if (Tss2_TctiLdr_Initialize(conf.c_str(), &tcti) != TSS2_RC_SUCCESS || tcti == nullptr) {
    return TBS_E_TPM_NOT_FOUND;
  }
  auto* c = new TbsContext;
  c->tcti = tcti;
  *context = c;
  return TBS_SUCCESS;
}

TBS_RESULT Tbsip_Context_Close(TBS_HCONTEXT context) {
  if (context == nullptr) return TBS_E_INVALID_CONTEXT;
  Tss2_TctiLdr_Finalize(&context->tcti);
  delete context;
  return TBS_SUCCESS;
}

TBS_RESULT Tbsip_Submit_Command(TBS_HCONTEXT context, uint32_t locality, uint32_t priority,
                                const uint8_t* command, uint32_t commandLen, uint8_t* result,
                                uint32_t* resultLen) {
  if (context == nullptr) return TBS_E_INVALID_CONTEXT;
  if (locality != TBS_COMMAND_LOCALITY_ZERO || priority == 0 || command == nullptr ||
      commandLen < 10 || result == nullptr || resultLen == nullptr) {
    return TBS_E_BAD_PARAMETER;
  }
  std::lock_guard lock(context->mu);
  if (Tss2_Tcti_Transmit(context->tcti, commandLen, command) != TSS2_RC_SUCCESS) {
    return TBS_E_IOERROR;
  }
  // Every answer starts with its tag and its whole size.
  size_t size = *resultLen;
  TSS2_RC rc = Tss2_Tcti_Receive(context->tcti, &size, result, TSS2_TCTI_TIMEOUT_BLOCK);
  if (rc == TSS2_TCTI_RC_INSUFFICIENT_BUFFER) return TBS_E_INSUFFICIENT_BUFFER;
  if (rc != TSS2_RC_SUCCESS) return TBS_E_IOERROR;
  *resultLen = uint32_t(size);
  return TBS_SUCCESS;
}

TBS_RESULT Tbsi_GetDeviceInfo(uint32_t size, void* info) {
  if (info == nullptr || size < sizeof(TPM_DEVICE_INFO)) return TBS_E_BAD_PARAMETER;
  TBS_CONTEXT_PARAMS2 params{TBS_CONTEXT_VERSION_TWO, TBS_CONTEXT_INCLUDE_TPM20};
  TBS_HCONTEXT ctx = nullptr;
  if (TBS_RESULT r = Tbsi_Context_Create(&params, &ctx); r != TBS_SUCCESS) return r;
  // TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES, TPM_PT_FAMILY_INDICATOR, 1).
  static constexpr uint8_t kCmd[] = {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7A, 0,
                                     0,    0,    6, 0, 0, 1,  0, 0, 0,    0,    1};
  std::array<uint8_t, 4096> resp;
  uint32_t n = resp.size();
  TBS_RESULT r = Tbsip_Submit_Command(ctx, TBS_COMMAND_LOCALITY_ZERO, TBS_COMMAND_PRIORITY_NORMAL,
                                      kCmd, sizeof kCmd, resp.data(), &n);
  Tbsip_Context_Close(ctx);
  if (r != TBS_SUCCESS) return r;
  TPM_DEVICE_INFO out{1, TPM_VERSION_12, 0, 0};
  // Answer: tag, size, code, moreData, capability, count, then (property, value) pairs.
  if (n >= 27 && resp[0] == 0x80 && resp[1] == 0x01 && Be32(&resp[6]) == 0 &&
      Be32(&resp[15]) >= 1 && Be32(&resp[19]) == 0x100 && Be32(&resp[23]) == 0x322E3000) {
    out.tpmVersion = TPM_VERSION_20;
  }
  std::memcpy(info, &out, sizeof out);
  return TBS_SUCCESS;
}

}  // namespace winapi
