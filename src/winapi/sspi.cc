/*
 * Provides the client side of Negotiate authentication by translating SSPI-style calls into
 * GSSAPI. A caller acquires credentials, then calls InitializeSecurityContext with empty input and
 * again with each token from the server, passing the same context handle, until the result is
 * SEC_E_OK. The handles own the GSSAPI objects and release them when destroyed. GSSAPI failures
 * come back as an SSPI code with the library's own messages appended.
 */
#include "winapi/sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include "base/format.h"
#include "winapi/errors.h"

namespace winapi {

namespace {

gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// Each status can carry several messages. One call returns one message, and ctx stays nonzero
// while more follow; they are joined with "; ", general status first, then the mechanism's.
base::Error SecError(uint32_t code, OM_uint32 major, OM_uint32 minor, std::string_view op) {
  std::string text;
  OM_uint32 ctx = 0, min = 0;
  gss_buffer_desc buf{};
  do {
    if (gss_display_status(&min, major, GSS_C_GSS_CODE, GSS_C_NO_OID, &ctx, &buf) != GSS_S_COMPLETE)
      break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(buf.value), buf.length);
    gss_release_buffer(&min, &buf);
  } while (ctx != 0);
  // Leaving the first loop by break can leave ctx nonzero, and the second series must start from
  // zero.
  ctx = 0;
  do {
    if (gss_display_status(&min, minor, GSS_C_MECH_CODE, GSS_C_NO_OID, &ctx, &buf) !=
        GSS_S_COMPLETE)
      break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(buf.value), buf.length);
    gss_release_buffer(&min, &buf);
  } while (ctx != 0);
  return base::Errorf("%s: %w (%s)", op, MakeErrno(code), text);
}

}  // namespace

struct CredentialsData {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  ~CredentialsData() {
    OM_uint32 minor;
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  }
};

struct ContextData {
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  ~ContextData() {
    OM_uint32 minor;
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  }
};

// Defaulted below the two data structs, where their types are complete and their destructors can
// be called.
CredHandle::CredHandle() = default;
CredHandle::~CredHandle() = default;
CredHandle::CredHandle(CredHandle&&) noexcept = default;
CredHandle& CredHandle::operator=(CredHandle&&) noexcept = default;
CtxtHandle::CtxtHandle() = default;
CtxtHandle::~CtxtHandle() = default;
CtxtHandle::CtxtHandle(CtxtHandle&&) noexcept = default;
CtxtHandle& CtxtHandle::operator=(CtxtHandle&&) noexcept = default;

base::Result<CredHandle> AcquireCredentialsHandle(std::string_view package) {
  if (package != "Negotiate") return base::Unexpected(MakeErrno(SEC_E_SECPKG_NOT_FOUND));
  CredHandle h;
  h.d_ = std::make_unique<CredentialsData>();
  OM_uint32 minor = 0;
  gss_OID_set_desc mechs{1, &kSpnego};
  // No name selects the default identity, and the credentials can only initiate. The result is
  // stored straight into h, so its destructor also covers the error return.
  OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                     GSS_C_INITIATE, &h.d_->cred, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    return base::Unexpected(
        SecError(SEC_E_NO_CREDENTIALS, major, minor, "AcquireCredentialsHandle"));
  }
  return h;
}

base::Result<uint32_t> InitializeSecurityContext(const CredHandle& cred, CtxtHandle& ctx,
                                                 std::string_view targetName, uint32_t,
                                                 std::string_view input, std::string* token) {
  if (!cred.data()) return base::Unexpected(MakeErrno(ERROR_INVALID_HANDLE));
  // "HTTP/host" is the service principal name; GSSAPI's host-based form is "HTTP@host".
  std::string name(targetName);
  size_t slash = name.find('/');
  // Both sides of the first slash must be non-empty, so "HTTP", "/host" and "HTTP/" are refused
  // before GSSAPI is called.
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) {
    return base::Unexpected(MakeErrno(SEC_E_TARGET_UNKNOWN));
  }
  name[slash] = '@';
  OM_uint32 minor = 0;
  gss_buffer_desc nameBuf{name.size(), name.data()};
  gss_name_t target = GSS_C_NO_NAME;
  OM_uint32 major = gss_import_name(&minor, &nameBuf, GSS_C_NT_HOSTBASED_SERVICE, &target);
  if (GSS_ERROR(major)) {
    return base::Unexpected(
        SecError(SEC_E_TARGET_UNKNOWN, major, minor, "InitializeSecurityContext"));
  }
  // Created on the first call only; later calls must find the same context to continue the
  // exchange.
  if (!ctx.data()) ctx.d_ = std::make_unique<ContextData>();
  gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
  gss_buffer_desc out{};
  // Empty input marks the opening call and is passed as no buffer. Mutual authentication is
  // requested, so the server has to prove its identity too.
  major =
      gss_init_sec_context(&minor, cred.data()->cred, &ctx.d_->ctx, target, &kSpnego,
                           GSS_C_MUTUAL_FLAG, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                           input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, nullptr, nullptr);
  gss_release_name(&minor, &target);
  if (GSS_ERROR(major)) {
    gss_release_buffer(&minor, &out);
    return base::Unexpected(
        SecError(SEC_E_INTERNAL_ERROR, major, minor, "InitializeSecurityContext"));
  }
  // Replaces the old contents of *token, which must not be null. Earlier error returns leave it
  // untouched.
  token->assign(static_cast<const char*>(out.value), out.length);
  gss_release_buffer(&minor, &out);
  // SEC_I_CONTINUE_NEEDED is a success value: the caller sends the token and calls again with the
  // server's reply.
  return (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
}

}  // namespace winapi
