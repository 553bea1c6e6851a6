/*
 * Reads the TPM's properties one at a time into a TPMInfo and tests whether the TPM can be used
 * for sealing. ReadInfoOnce and CheckAvailable do the work, each on a connection of its own; Info
 * and Available keep their first result for the life of the process. Available depends on Info,
 * since the family text read there decides whether the storage root key is tried at all.
 */
#include "feature/tpm/info.h"

#include <tss2/tss2_esys.h>

#include <cstdio>

#include "envknob/envknob.h"
#include "feature/tpm/esys_util.h"

namespace feature::tpm {

namespace {

const auto kDebugTPM = envknob::RegisterBool("LK_DEBUG_TPM");

types::logger::Logf DebugLogf() {
  return types::logger::Logf([](std::string_view format, std::span<const types::logger::Arg> a) {
    std::string line = "TPM: " + types::logger::FormatLine(format, a);
    // The prefix makes the line non-empty, so back() is valid.
    if (line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

}  // namespace

// For example 0x322E3000 holds the bytes '2', '.', '0' and 0; the zero is dropped, leaving "2.0",
// the text CheckAvailable compares with.
std::string PropertyText(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t b = uint8_t(v >> shift);
    if (b >= 32 && b <= 126) out.push_back(char(b));
  }
  return out;
}

larkcfg::TPMInfo ReadInfo(Conn& conn, const types::logger::Logf& logf) {
  larkcfg::TPMInfo info;
  struct Prop {
    uint32_t pt;
    void (*apply)(larkcfg::TPMInfo&, uint32_t);
  };
  // Order matters for the vendor strings: each is appended to Vendor, so the four must stay in
  // sequence. The firmware version is a sum of a high and a low half, with 1 and 2 giving
  // 0x0000000100000002.
  static constexpr Prop kProps[] = {
      {TPM2_PT_MANUFACTURER,
       [](larkcfg::TPMInfo& i, uint32_t v) { i.Manufacturer = PropertyText(v); }},
      {TPM2_PT_VENDOR_STRING_1,
       [](larkcfg::TPMInfo& i, uint32_t v) { i.Vendor += PropertyText(v); }},
      {TPM2_PT_VENDOR_STRING_2,
       [](larkcfg::TPMInfo& i, uint32_t v) { i.Vendor += PropertyText(v); }},
      {TPM2_PT_VENDOR_STRING_3,
       [](larkcfg::TPMInfo& i, uint32_t v) { i.Vendor += PropertyText(v); }},
      {TPM2_PT_VENDOR_STRING_4,
       [](larkcfg::TPMInfo& i, uint32_t v) { i.Vendor += PropertyText(v); }},
      {TPM2_PT_REVISION, [](larkcfg::TPMInfo& i, uint32_t v) { i.SpecRevision = int(v); }},
      {TPM2_PT_VENDOR_TPM_TYPE, [](larkcfg::TPMInfo& i, uint32_t v) { i.Model = int(v); }},
      {TPM2_PT_FIRMWARE_VERSION_1,
       [](larkcfg::TPMInfo& i, uint32_t v) { i.FirmwareVersion += uint64_t(v) << 32; }},
      {TPM2_PT_FIRMWARE_VERSION_2, [](larkcfg::TPMInfo& i, uint32_t v) { i.FirmwareVersion += v; }},
      {TPM2_PT_FAMILY_INDICATOR,
       [](larkcfg::TPMInfo& i, uint32_t v) { i.FamilyIndicator = PropertyText(v); }},
  };
  for (const Prop& p : kProps) {
    TPMI_YES_NO more = 0;
    EsysPtr<TPMS_CAPABILITY_DATA> cap;
    TSS2_RC rc = Esys_GetCapability(conn.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                    TPM2_CAP_TPM_PROPERTIES, p.pt, 1, &more, cap.out());
    // A property that can't be read is logged and skipped; its field keeps its initial value and
    // the others are still read.
    if (rc != TSS2_RC_SUCCESS || !cap || cap->capability != TPM2_CAP_TPM_PROPERTIES) {
      base::Error err = rc != TSS2_RC_SUCCESS ? TPMError("", rc)
                                              : base::NewError("answer holds no property list");
      logf("GetCapability %v: %v", p.pt, err);
      continue;
    }
    const TPML_TAGGED_TPM_PROPERTY& list = cap->data.tpmProperties;
    if (list.count > 0) p.apply(info, list.tpmProperty[0].value);
  }
  return info;
}

std::optional<larkcfg::TPMInfo> ReadInfoOnce() {
  types::logger::Logf logf = kDebugTPM() ? DebugLogf() : types::logger::Discard;
  auto conn = OpenTPM();
  if (!conn) {
    logf("error opening: %v", conn.error());
    return std::nullopt;
  }
  logf("successfully opened");
  larkcfg::TPMInfo info = ReadInfo(**conn, logf);
  logf("successfully read all properties");
  (*conn)->Close();
  return info;
}

bool CheckAvailable(const std::optional<larkcfg::TPMInfo>& info) {
  if (!info || info->FamilyIndicator != "2.0") return false;
  auto conn = OpenTPM();
  if (!conn) return false;
  // The callback does nothing: success means that the storage root key could be created and a
  // session started, which is what sealing needs first.
  base::Error err = WithSRK(types::logger::Discard, **conn,
                            [](Handle, Handle) -> base::Error { return nullptr; });
  (*conn)->Close();
  return !err;
}

std::optional<larkcfg::TPMInfo> Info() {
  // Initialised once even when several threads arrive together. A failure to open is kept too, so
  // a TPM that appears later is not noticed.
  static const std::optional<larkcfg::TPMInfo> info = ReadInfoOnce();
  return info;
}

bool Available() {
  static const bool ok = CheckAvailable(Info());
  return ok;
}

}  // namespace feature::tpm
