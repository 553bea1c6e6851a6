// TPM Base Services (tbs.dll): a context per caller that submits whole TPM commands and reads
// whole answers, and the device query.
//
// Setting LK_WINAPI_TPM_TCTI names the TPM as a tpm2-tss TCTI configuration
// ("device:/dev/tpmrm0" by default; "swtpm:path=<socket>" for the software TPM in tests).
#pragma once

#include <cstdint>

namespace winapi {

using TBS_RESULT = uint32_t;
inline constexpr TBS_RESULT TBS_SUCCESS = 0;
inline constexpr TBS_RESULT TBS_E_INTERNAL_ERROR = 0x80284001;
inline constexpr TBS_RESULT TBS_E_BAD_PARAMETER = 0x80284002;
inline constexpr TBS_RESULT TBS_E_INVALID_CONTEXT = 0x80284004;
inline constexpr TBS_RESULT TBS_E_INSUFFICIENT_BUFFER = 0x80284005;
inline constexpr TBS_RESULT TBS_E_IOERROR = 0x80284006;
inline constexpr TBS_RESULT TBS_E_INVALID_CONTEXT_PARAM = 0x80284007;
inline constexpr TBS_RESULT TBS_E_TPM_NOT_FOUND = 0x8028400F;

inline constexpr uint32_t TPM_VERSION_12 = 1;
inline constexpr uint32_t TPM_VERSION_20 = 2;
inline constexpr uint32_t TBS_CONTEXT_VERSION_TWO = 2;
inline constexpr uint32_t TBS_COMMAND_PRIORITY_NORMAL = 200;
inline constexpr uint32_t TBS_COMMAND_LOCALITY_ZERO = 0;

struct TPM_DEVICE_INFO {
  uint32_t structVersion;
  uint32_t tpmVersion;  // TPM_VERSION_12 or TPM_VERSION_20
  uint32_t tpmInterfaceType;
  uint32_t tpmImpRevision;
};

struct TBS_CONTEXT_PARAMS2 {
  uint32_t version;  // TBS_CONTEXT_VERSION_TWO
  // Bit 2 (includeTpm20) asks for a TPM 2.0 context.
  uint32_t asUINT32;
};
inline constexpr uint32_t TBS_CONTEXT_INCLUDE_TPM20 = 1u << 2;

struct TbsContext;
using TBS_HCONTEXT = TbsContext*;

// Opens a context on the configured TPM; TBS_E_TPM_NOT_FOUND when it cannot be reached.
TBS_RESULT Tbsi_Context_Create(const TBS_CONTEXT_PARAMS2* params, TBS_HCONTEXT* context);
// Closes the context and frees it.
TBS_RESULT Tbsip_Context_Close(TBS_HCONTEXT context);
// Sends one whole command and reads its whole answer into result (*resultLen is its capacity on
// entry, the answer's size on return); an answer larger than the buffer gives
// TBS_E_INSUFFICIENT_BUFFER. Commands on one context are serialised.
TBS_RESULT Tbsip_Submit_Command(TBS_HCONTEXT context, uint32_t locality, uint32_t priority,
                                const uint8_t* command, uint32_t commandLen, uint8_t* result,
                                uint32_t* resultLen);
// Fills a TPM_DEVICE_INFO of size bytes: the TPM's version as its family indicator reports it.
TBS_RESULT Tbsi_GetDeviceInfo(uint32_t size, void* info);

}  // namespace winapi
