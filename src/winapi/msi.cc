/*
 * Translates installer codes to small exit statuses and back through one table searched in either
 * direction, with 1603 as the fallback both ways.
 */
#include "winapi/msi.h"

namespace winapi {
namespace {

struct Pair {
  uint32_t code;
  int status;
};
constexpr Pair kCodes[] = {
    {0, 0},
    {ERROR_INSTALL_USEREXIT, 2},
    {ERROR_INSTALL_FAILURE, 3},
    {ERROR_INSTALL_ALREADY_RUNNING, 18},
    {ERROR_INSTALL_LOG_FAILURE, 22},
    {ERROR_INVALID_COMMAND_LINE, 39},
    {ERROR_SUCCESS_REBOOT_REQUIRED, 10},
};

}  // namespace

int MsiExitStatus(uint32_t code) {
  for (const Pair& p : kCodes) {
    if (p.code == code) return p.status;
  }
  // The recursion ends after one step because 1603 has a row: code 1700 gives 3.
  return MsiExitStatus(ERROR_INSTALL_FAILURE);
}

uint32_t MsiExitCode(int status) {
  for (const Pair& p : kCodes) {
    if (p.status == status) return p.code;
  }
  return ERROR_INSTALL_FAILURE;
}

}  // namespace winapi
