// id-token: an OpenID Connect identity token for this node, behind the works-in-progress knob.
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/withheld.h"
#include "envknob/envknob.h"

namespace cmd::larkspire::cli {

namespace {

base::Error runIDToken(const base::Context& ctx, const std::vector<std::string>& args) {
  // The knob is tested before the argument count, so without it a call with too few or too many
  // arguments gets this error and not the usage line.
  if (!envknob::Bool("LARKSPIRE_USE_WIP_CODE"))
    return base::NewError(
        "larkspire id-token: works-in-progress require LARKSPIRE_USE_WIP_CODE=1 envvar");
  if (args.size() != 1) return base::NewError("usage: larkspire id-token <aud>");
  auto tr = localClient().IDToken(ctx, args.front());
  if (!tr) return tr.error();
  // A newline follows the token, so a caller that reads the output has to strip it.
  Stdout->WriteString(tr->IDToken + "\n");
  return nullptr;
}

}  // namespace

std::shared_ptr<Command> idTokenCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "id-token";
  c->ShortUsage = "larkspire id-token <aud>";
  c->ShortHelp = "Fetch an OIDC id-token for the Larkspire machine";
  // jsonDocsWalk takes LongHelp before ShortHelp and drops a command whose text starts with this
  // prefix, so the prefix alone keeps the command out of the JSON docs.
  c->LongHelp = "HIDDEN: ";
  c->Exec = runIDToken;
  return c;
}

}  // namespace cmd::larkspire::cli
