// Feeds arbitrary bytes to the PE reader and the version resource parser in both layouts.
#include <cstddef>
#include <cstdint>

#include "winapi/peimage.h"
#include "winapi/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (auto layout : {winapi::PELayout::kFile, winapi::PELayout::kMapped}) {
    auto img = winapi::PEImage::FromBytes(in, layout);
    if (!img) continue;
    if (auto dbg = img->DebugDirectory()) {
      for (const auto& e : *dbg) (void)img->ReadCodeView(e);
    }
    if (auto res = img->FindResource(winapi::RT_VERSION)) {
      (void)winapi::VerQueryValueW(*res, "\\");
      (void)winapi::VerQueryValueW(*res, "\\VarFileInfo\\Translation");
      (void)winapi::VerQueryValueW(*res, "\\StringFileInfo\\040904b0\\CompanyName");
    }
  }
  // The input as a version block on its own.
  (void)winapi::VerQueryValueW(in, "\\StringFileInfo\\040904b0\\CompanyName");
  return 0;
}
