/*
 * Gives the 32-byte challenge key its zero test and its hex text, with one prefix shared by
 * writing and parsing so that the two stay in step.
 */
#include "types/key/chal.h"

#include "types/key/keyhex.h"

namespace types::key {

namespace {
constexpr std::string_view kPrefix = "chalpub:";
}  // namespace

bool ChallengePublic::IsZero() const { return internal::IsAllZero(k_); }

std::string ChallengePublic::String() const { return internal::HexText(kPrefix, k_); }

void ChallengePublic::AppendText(std::string& dst) const { internal::AppendHex(dst, kPrefix, k_); }

base::Error ChallengePublic::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kPrefix);
}

}  // namespace types::key
