/*
 * Represents Windows error codes as error values and translates Linux errno values into them. The
 * errno of a failed Linux call becomes a Windows code in FromLinuxErrno, MakeErrno wraps that
 * code, and ErrnoOf gets it back out of an error. Success has no error object: 0 maps to
 * ERROR_SUCCESS and that to a null error.
 */
#include "winapi/errors.h"

#include <cerrno>

#include "base/format.h"

namespace winapi {

// Texts are not unique: ERROR_INVALID_PARAMETER and NTE_INVALID_PARAMETER read the same, so tell
// errors apart with Is or ErrnoOf and not by message. A new case needs a value that no other case
// has, or the switch does not compile.
std::string Errno::Message() const {
  // The system's own texts for the codes this layer returns.
  switch (code_) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_INVALID_DATA:
      return "The data is invalid.";
    case ERROR_NO_MORE_FILES:
      return "There are no more files.";
    case ERROR_NOT_SUPPORTED:
      return "The request is not supported.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_BAD_EXE_FORMAT:
      // The "%1" is the system text's placeholder for a file name and is returned as it stands.
      // Print this message as data; used as a format string it would be misread.
      return "%1 is not a valid Win32 application.";
    case ERROR_PARTIAL_COPY:
      return "Only part of a ReadProcessMemory or WriteProcessMemory request was completed.";
    case ERROR_FILENAME_EXCED_RANGE:
      return "The filename or extension is too long.";
    case ERROR_PIPE_BUSY:
      return "All pipe instances are busy.";
    case ERROR_NO_DATA:
      return "The pipe is being closed.";
    case ERROR_MORE_DATA:
      return "More data is available.";
    case ERROR_NO_MORE_ITEMS:
      return "No more data is available.";
    case ERROR_BADDB:
      return "The configuration registry database is corrupt.";
    case ERROR_KEY_DELETED:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_INVALID_SERVICE_CONTROL:
      return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "The service has not been started.";
    case ERROR_SERVICE_EXISTS:
      return "The specified service already exists.";
    case ERROR_NOT_FOUND:
      return "Element not found.";
    case ERROR_RESOURCE_DATA_NOT_FOUND:
      return "The specified image file did not contain a resource section.";
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
      return "The specified resource type cannot be found in the image file.";
    case ERROR_INVALID_OWNER:
      return "This security ID may not be assigned as the owner of this object.";
    case ERROR_INVALID_PRIMARY_GROUP:
      return "This security ID may not be assigned as the primary group of an object.";
    case ERROR_TIMEOUT:
      return "This operation returned because the timeout period expired.";
    case ERROR_NONE_MAPPED:
      return "No mapping between account names and security IDs was done.";
    case ERROR_INVALID_ACL:
      return "The access control list (ACL) structure is invalid.";
    case ERROR_INVALID_SID:
      return "The security ID structure is invalid.";
    case ERROR_INVALID_SECURITY_DESCR:
      return "The security descriptor structure is invalid.";
    case ERROR_OBJECT_NOT_FOUND:
      return "The object was not found.";
    case NTE_BAD_HASH:
      return "Bad Hash.";
    case NTE_BAD_LEN:
      return "Bad Length.";
    case NTE_BAD_ALGID:
      return "Invalid algorithm specified.";
    case NTE_BAD_FLAGS:
      return "Invalid flags specified.";
    case NTE_BAD_TYPE:
      return "Invalid type specified.";
    case NTE_BAD_KEYSET:
      return "Keyset does not exist";
    case NTE_INVALID_HANDLE:
      return "The supplied handle is invalid.";
    case NTE_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case NTE_BUFFER_TOO_SMALL:
      return "The buffer supplied to a function was too small.";
    case NTE_NOT_SUPPORTED:
      return "The requested operation is not supported.";
    case CRYPT_E_NOT_FOUND:
      return "Cannot find object or property.";
    case CRYPT_E_EXISTS:
      return "The object or property already exists.";
    case CRYPT_E_NO_KEY_PROPERTY:
      return "Cannot find the certificate and private key for decryption.";
    case WSAEFAULT:
      return "The system detected an invalid pointer address in attempting to use a pointer "
             "argument in a call.";
    case WSAEINVAL:
      return "An invalid argument was supplied.";
    case WSAENOBUFS:
      return "An operation on a socket could not be performed because the system lacked "
             "sufficient buffer space or because a queue was full.";
    case WSASYSNOTREADY:
      return "WSAStartup cannot function at this time because the underlying system it uses to "
             "provide network services is currently unavailable.";
    case WSAEINVALIDPROVIDER:
      return "The service provider is invalid.";
  }
  // The switch has no default, so a code without a text of its own ends up here: 1234 gives
  // "Windows error 1234".
  return base::Sprintf("Windows error %d", code_);
}

bool Errno::Is(const base::Error& target) const {
  // A target of another type, such as HResultError, makes the cast yield null and so compares
  // unequal, even if both hold the same number.
  auto* other = dynamic_cast<const Errno*>(target.Impl());
  return other != nullptr && other->code_ == code_;
}

base::Error MakeErrno(uint32_t code) {
  // Lets a caller wrap a result code without testing it first, since a null error means success.
  if (code == ERROR_SUCCESS) return nullptr;
  return base::MakeError<Errno>(code);
}

std::optional<uint32_t> ErrnoOf(const base::Error& err) {
  // An error without an Errno gives nullopt and not 0, so it cannot be mistaken for ERROR_SUCCESS.
  if (auto* e = base::As<Errno>(err)) return e->Code();
  return std::nullopt;
}

uint32_t FromLinuxErrno(int e) {
  // Expects the positive values of errno. A negated code as sd-bus returns it, such as -ENOENT,
  // matches no case and comes out as ERROR_INVALID_PARAMETER, as does any errno not listed.
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    // ENOTDIR means that a parent in the path is not a directory, so the file named below it
    // cannot exist either.
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    // Several causes share one code here, so the original errno cannot be recovered from the
    // result; log it before converting if it matters.
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    // On Linux EOPNOTSUPP has the same value and is covered too; a separate case for it would not
    // compile.
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    // Linux calls that fill a caller's buffer, such as getxattr, report ERANGE when it is too
    // small, which is what the Windows code says.
    case ERANGE:
      return ERROR_INSUFFICIENT_BUFFER;
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace winapi
