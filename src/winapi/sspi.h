// SSPI with the Negotiate package, backed by GSSAPI (SPNEGO over Kerberos): the client side
// only, enough to build a first token for an HTTP proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace winapi {

enum : uint32_t {
  SEC_E_OK = 0,
  SEC_I_CONTINUE_NEEDED = 0x00090312,
  SEC_E_TARGET_UNKNOWN = 0x80090303,
  SEC_E_INTERNAL_ERROR = 0x80090304,
  SEC_E_SECPKG_NOT_FOUND = 0x80090305,
  SEC_E_NO_CREDENTIALS = 0x8009030E,
};

inline constexpr uint32_t ISC_REQ_CONNECTION = 0x800;

struct CredentialsData;
struct ContextData;

// A credentials handle; FreeCredentialsHandle on destruction.
class CredHandle {
 public:
  CredHandle();
  ~CredHandle();
  CredHandle(CredHandle&&) noexcept;
  CredHandle& operator=(CredHandle&&) noexcept;
  CredentialsData* data() const { return d_.get(); }

 private:
  friend base::Result<CredHandle> AcquireCredentialsHandle(std::string_view);
  std::unique_ptr<CredentialsData> d_;
};

// A security context handle; DeleteSecurityContext on destruction.
class CtxtHandle {
 public:
  CtxtHandle();
  ~CtxtHandle();
  CtxtHandle(CtxtHandle&&) noexcept;
  CtxtHandle& operator=(CtxtHandle&&) noexcept;
  ContextData* data() const { return d_.get(); }

 private:
  friend base::Result<uint32_t> InitializeSecurityContext(const CredHandle&, CtxtHandle&,
                                                          std::string_view, uint32_t,
                                                          std::string_view, std::string*);
  std::unique_ptr<ContextData> d_;
};

// AcquireCredentialsHandle for outbound use of the current user's credentials (the Kerberos
// ticket cache). Only the package "Negotiate" exists (SEC_E_SECPKG_NOT_FOUND otherwise);
// SEC_E_NO_CREDENTIALS without a usable ticket.
base::Result<CredHandle> AcquireCredentialsHandle(std::string_view package);

// InitializeSecurityContext for targetName ("HTTP/host"): writes the next output token to
// *token and returns SEC_E_OK or SEC_I_CONTINUE_NEEDED. input is the server's last token (empty
// on the first call).
base::Result<uint32_t> InitializeSecurityContext(const CredHandle& cred, CtxtHandle& ctx,
                                                 std::string_view targetName, uint32_t flags,
                                                 std::string_view input, std::string* token);

}  // namespace winapi
