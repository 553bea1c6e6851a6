// Exit codes of the Windows Installer. They need more than the 8 bits a Linux exit status
// carries, so the msiexec stand-in exits with the status that stands for its code here, and
// its caller maps the status back.
#pragma once

#include <cstdint>

namespace winapi {

inline constexpr uint32_t ERROR_INSTALL_USEREXIT = 1602;
inline constexpr uint32_t ERROR_INSTALL_FAILURE = 1603;
inline constexpr uint32_t ERROR_INSTALL_ALREADY_RUNNING = 1618;
inline constexpr uint32_t ERROR_INSTALL_LOG_FAILURE = 1622;
inline constexpr uint32_t ERROR_INVALID_COMMAND_LINE = 1639;
inline constexpr uint32_t ERROR_SUCCESS_REBOOT_REQUIRED = 3010;

// The exit status msiexec ends with for code (a code without a status of its own: 1603's).
int MsiExitStatus(uint32_t code);
// The installer's exit code for the status its process ended with.
uint32_t MsiExitCode(int status);

}  // namespace winapi
