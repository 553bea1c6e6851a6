// Windows system error codes as error values.
//
// An Errno carries the numeric code that the Windows API would return (ERROR_FILE_NOT_FOUND = 2,
// ...). Two Errno errors with the same code are the same error for base::Is, so callers test
//   base::Is(err, winapi::ErrFileNotFound)
// whether the error came from this layer directly or was wrapped on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.h"

namespace winapi {

// Numeric system error codes used by this layer.
enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_INVALID_DATA = 13,
  ERROR_NO_MORE_FILES = 18,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_PIPE_BUSY = 231,
  ERROR_NO_DATA = 232,
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_PARTIAL_COPY = 299,
  ERROR_BADDB = 1009,
  ERROR_KEY_DELETED = 1018,
  ERROR_INVALID_SERVICE_CONTROL = 1052,
  ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
  ERROR_SERVICE_NOT_ACTIVE = 1062,
  ERROR_SERVICE_EXISTS = 1073,
  ERROR_NOT_FOUND = 1168,
  ERROR_RESOURCE_DATA_NOT_FOUND = 1812,
  ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
  ERROR_INVALID_OWNER = 1307,
  ERROR_INVALID_PRIMARY_GROUP = 1308,
  ERROR_NONE_MAPPED = 1332,
  ERROR_TIMEOUT = 1460,
  ERROR_INVALID_ACL = 1336,
  ERROR_INVALID_SID = 1337,
  ERROR_INVALID_SECURITY_DESCR = 1338,
  ERROR_OBJECT_NOT_FOUND = 4312,
  // Security and certificate status codes (HRESULT and SECURITY_STATUS values).
  NTE_BAD_HASH = 0x80090002,
  NTE_BAD_LEN = 0x80090004,
  NTE_BAD_ALGID = 0x80090008,
  NTE_BAD_FLAGS = 0x80090009,
  NTE_BAD_TYPE = 0x8009000A,
  NTE_BAD_KEYSET = 0x80090016,
  NTE_INVALID_HANDLE = 0x80090026,
  NTE_INVALID_PARAMETER = 0x80090027,
  NTE_BUFFER_TOO_SMALL = 0x80090028,
  NTE_NOT_SUPPORTED = 0x80090029,
  CRYPT_E_NOT_FOUND = 0x80092004,
  CRYPT_E_EXISTS = 0x80092005,
  CRYPT_E_NO_KEY_PROPERTY = 0x8009200B,
  // Winsock codes share the space of system error codes.
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAENOBUFS = 10055,
  WSASYSNOTREADY = 10091,
  WSAEINVALIDPROVIDER = 10105,
};

// A Windows system error code. Its text is the system's message for the code.
class Errno final : public base::ErrorBase {
 public:
  explicit Errno(uint32_t code) : code_(code) {}
  uint32_t Code() const { return code_; }
  std::string Message() const override;
  bool Is(const base::Error& target) const override;

 private:
  uint32_t code_;
};

// The error for a system error code; null for ERROR_SUCCESS.
base::Error MakeErrno(uint32_t code);

// The code of the first Errno along err's chain, if there is one.
std::optional<uint32_t> ErrnoOf(const base::Error& err);

// Maps a Linux errno value to the Windows code with the same meaning (ENOENT -> 2, EACCES -> 5,
// ...); ERROR_INVALID_PARAMETER for one without a counterpart that callers test for.
uint32_t FromLinuxErrno(int e);
// The error for a Linux errno value, through FromLinuxErrno.
inline base::Error MakeLinuxErrno(int e) { return MakeErrno(FromLinuxErrno(e)); }

// Sentinels for the codes callers test most.
inline const base::Error ErrFileNotFound = MakeErrno(ERROR_FILE_NOT_FOUND);
inline const base::Error ErrAccessDenied = MakeErrno(ERROR_ACCESS_DENIED);
inline const base::Error ErrMoreData = MakeErrno(ERROR_MORE_DATA);
inline const base::Error ErrNoMoreItems = MakeErrno(ERROR_NO_MORE_ITEMS);
inline const base::Error ErrNotFound = MakeErrno(ERROR_NOT_FOUND);
inline const base::Error ErrPipeBusy = MakeErrno(ERROR_PIPE_BUSY);

}  // namespace winapi
