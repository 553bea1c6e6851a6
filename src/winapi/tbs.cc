#include "winapi/tbs.h"

#include <tss2/tss2_tcti.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace winapi {

// Like the TPM Base Services, a context virtualises the transient objects it loads: between its
// commands each lives as a saved context, loaded only for the command that names it and flushed
// when it ends, so that the TPM's few object slots never fill however many objects callers keep.
struct TbsContext {
  std::mutex mu;
  // Guarded by mu: the TCTI the commands go through.
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  // Guarded by mu: the saved context (TPMS_CONTEXT) of each virtual object handle.
  std::map<uint32_t, std::vector<uint8_t>> saved;
  uint32_t next_handle = kFirstVirtualHandle;

  static constexpr uint32_t kFirstVirtualHandle = 0x80FF0000;
};

namespace {

uint32_t Be32(const uint8_t* p);
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

bool IsTransient(uint32_t h) { return (h >> 24) == 0x80; }

// Like the TPM Base Services, commands of all contexts reach the TPM one at a time: a command
// restores its objects, runs and saves them again before the next one starts, so that contexts
// on different threads never hold more of the TPM's object slots than one command names.
std::mutex& TPMScheduler() {
  static std::mutex mu;
  return mu;
}

// The handles a command carries before its parameters, and those its answer carries, for the
// commands whose handles name objects.
struct HandleCounts {
  int in, out;
};
HandleCounts HandlesOf(uint32_t cc) {
  switch (cc) {
    case 0x131:
      return {1, 1};  // CreatePrimary
    case 0x153:
      return {1, 0};  // Create
    case 0x157:
      return {1, 1};  // Load
    case 0x191:
      return {1, 1};  // CreateLoaded
    case 0x167:
      return {0, 1};  // LoadExternal
    case 0x15E:
      return {1, 0};  // Unseal
    case 0x15D:
      return {1, 0};  // Sign
    case 0x173:
      return {1, 0};  // ReadPublic
    case 0x176:
      return {2, 1};  // StartAuthSession
    case 0x162:
      return {1, 0};  // ContextSave
    case 0x177:
      return {1, 0};  // VerifySignature
    default:
      return {0, 0};
  }
}

// Sends one raw command and reads its whole answer.
TBS_RESULT Raw(TSS2_TCTI_CONTEXT* tcti, const uint8_t* cmd, size_t len, uint8_t* out,
               size_t* out_len) {
  if (Tss2_Tcti_Transmit(tcti, len, cmd) != TSS2_RC_SUCCESS) return TBS_E_IOERROR;
  TSS2_RC rc = Tss2_Tcti_Receive(tcti, out_len, out, TSS2_TCTI_TIMEOUT_BLOCK);
  if (rc == TSS2_TCTI_RC_INSUFFICIENT_BUFFER) return TBS_E_INSUFFICIENT_BUFFER;
  return rc == TSS2_RC_SUCCESS ? TBS_SUCCESS : TBS_E_IOERROR;
}

// A command without sessions whose parameters are one handle; the answer's code (or an I/O
// failure as a non-zero code), and its bytes in out.
uint32_t HandleCommand(TSS2_TCTI_CONTEXT* tcti, uint32_t cc, uint32_t h,
                       std::array<uint8_t, 4096>& out, size_t* n) {
  uint8_t cmd[14] = {0x80, 0x01, 0, 0, 0, 14};
  PutBe32(cmd + 6, cc);
  PutBe32(cmd + 10, h);
  *n = out.size();
  if (Raw(tcti, cmd, sizeof cmd, out.data(), n) != TBS_SUCCESS || *n < 10) return 0xFFFFFFFF;
  return Be32(&out[6]);
}

void Flush(TSS2_TCTI_CONTEXT* tcti, uint32_t h) {
  std::array<uint8_t, 4096> out;
  size_t n;
  HandleCommand(tcti, 0x165, h, out, &n);
}

// Saves the real object h as virtual handle v and flushes it; false when the TPM refuses.
bool Evict(TbsContext* c, uint32_t h, uint32_t v) {
  std::array<uint8_t, 4096> out;
  size_t n;
  uint32_t rc = HandleCommand(c->tcti, 0x162, h, out, &n);
  Flush(c->tcti, h);
  if (rc != 0) return false;
  c->saved[v].assign(out.begin() + 10, out.begin() + n);
  return true;
}

// Loads the saved context of virtual handle v; the real handle, or 0.
uint32_t Restore(TbsContext* c, uint32_t v) {
  auto it = c->saved.find(v);
  if (it == c->saved.end()) return 0;
  std::vector<uint8_t> cmd(10 + it->second.size());
  cmd[0] = 0x80, cmd[1] = 0x01;
  PutBe32(&cmd[2], uint32_t(cmd.size()));
  PutBe32(&cmd[6], 0x161);
  std::copy(it->second.begin(), it->second.end(), cmd.begin() + 10);
  std::array<uint8_t, 4096> out;
  size_t n = out.size();
  if (Raw(c->tcti, cmd.data(), cmd.size(), out.data(), &n) != TBS_SUCCESS || n < 14 ||
      Be32(&out[6]) != 0) {
    return 0;
  }
  return Be32(&out[10]);
}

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
  // The TCTI library writes its own error lines to standard error (a machine without a TPM
  // gets three at every attempt); the caller reports the failure. TSS2_LOG, when set, wins.
  static const bool quiet = [] { return ::setenv("TSS2_LOG", "all+none", 0) == 0; }();
  (void)quiet;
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
  // Its objects live only as saved contexts, which go with it.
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
  std::scoped_lock lock(TPMScheduler(), context->mu);
  const uint32_t cc = Be32(command + 6);
  // Flushing a virtual object drops its saved context; the TPM holds nothing of it.
  if (cc == 0x165 && commandLen >= 14 && context->saved.contains(Be32(command + 10))) {
    context->saved.erase(Be32(command + 10));
    if (*resultLen < 10) return TBS_E_INSUFFICIENT_BUFFER;
    static constexpr uint8_t kOK[10] = {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0, 0};
    std::memcpy(result, kOK, sizeof kOK);
    *resultLen = sizeof kOK;
    return TBS_SUCCESS;
  }
  const HandleCounts hc = HandlesOf(cc);
  if (commandLen < 10 + 4 * uint32_t(hc.in)) return TBS_E_BAD_PARAMETER;
  std::vector<uint8_t> cmd(command, command + commandLen);
  // The virtual objects this command names, loaded for it: (real, virtual).
  std::vector<std::pair<uint32_t, uint32_t>> loaded;
  TBS_RESULT r = TBS_SUCCESS;
  for (int i = 0; i < hc.in && r == TBS_SUCCESS; i++) {
    uint32_t v = Be32(&cmd[10 + 4 * i]);
    if (!context->saved.contains(v)) continue;
    uint32_t real = Restore(context, v);
    if (real == 0) {
      r = TBS_E_INTERNAL_ERROR;
      break;
    }
    loaded.emplace_back(real, v);
    PutBe32(&cmd[10 + 4 * i], real);
  }
  size_t size = *resultLen;
  if (r == TBS_SUCCESS) r = Raw(context->tcti, cmd.data(), cmd.size(), result, &size);
  // A new object becomes virtual too.
  if (r == TBS_SUCCESS && hc.out == 1 && size >= 14 && Be32(result + 6) == 0 &&
      IsTransient(Be32(result + 10))) {
    uint32_t v = context->next_handle++;
    if (Evict(context, Be32(result + 10), v)) {
      PutBe32(result + 10, v);
    } else {
      r = TBS_E_INTERNAL_ERROR;
    }
  }
  for (auto [real, v] : loaded) {
    if (!Evict(context, real, v)) context->saved.erase(v);
  }
  if (r != TBS_SUCCESS) return r;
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
