// The network-lock calls: status and log, initialisation, key changes, signing, auth-key
// wrapping, disablement, and the three steps of a recovery.
#include "base/format.h"
#include "client/local/local.h"

namespace client::local {

namespace {

std::string LockPath(std::string_view rest) { return base::Sprintf("/localapi/v0/lka/%s", rest); }

base::Error Plain(const base::Error& err) { return base::Errorf("error: %w", err); }

// One JSON object followed by a newline, the form the lock's request bodies travel in.
template <class T>
Client::Body lineBody(const T& v) {
  Client::Body b = Client::jsonBody(v);
  if (!b.err) b.bytes += '\n';
  return b;
}

Client::Body rawBody(std::span<const uint8_t> bytes) {
  return Client::Body{std::string(bytes.begin(), bytes.end()), nullptr};
}

std::vector<uint8_t> BytesOf(std::string_view s) { return {s.begin(), s.end()}; }

struct initRequest {
  std::vector<lka::Key> Keys;
  std::vector<std::vector<uint8_t>> DisablementValues;
  std::vector<uint8_t> SupportDisablement;
  LK_RECORD(initRequest, LK_FIELD(Keys), LK_FIELD(DisablementValues), LK_FIELD(SupportDisablement));
};

struct modifyRequest {
  std::vector<lka::Key> AddKeys;
  std::vector<lka::Key> RemoveKeys;
  LK_RECORD(modifyRequest, LK_FIELD(AddKeys), LK_FIELD(RemoveKeys));
};

struct signRequest {
  types::key::NodePublic NodeKey;
  std::vector<uint8_t> RotationPublic;
  LK_RECORD(signRequest, LK_FIELD(NodeKey), LK_FIELD(RotationPublic));
};

struct wrapRequest {
  std::string LKKey;
  std::string LKAKey;
  LK_RECORD(wrapRequest, LK_FIELD(LKKey), LK_FIELD(LKAKey));
};

struct recoveryRequest {
  std::vector<std::vector<uint8_t>> Keys;
  std::string ForkFrom;
  LK_RECORD(recoveryRequest, LK_FIELD(Keys), LK_FIELD(ForkFrom));
};

struct emptyObject {
  LK_RECORD(emptyObject);
};

}  // namespace

base::Result<vav::ipnstate::LarknetLockStatus> Client::LarknetLockStatus(const base::Context& ctx) {
  auto r = get200(ctx, LockPath("status"));
  if (!r) return base::Unexpected(Plain(r.error()));
  return decodeJSON<vav::ipnstate::LarknetLockStatus>(*r);
}

base::Result<vav::ipnstate::LarknetLockStatus> Client::LarknetLockInit(
    const base::Context& ctx, const std::vector<lka::Key>& keys,
    const std::vector<std::vector<uint8_t>>& disablementValues,
    const std::vector<uint8_t>& supportDisablement) {
  Body b = lineBody(initRequest{keys, disablementValues, supportDisablement});
  auto r = send(ctx, "POST", LockPath("init"), 200, &b);
  if (!r) return base::Unexpected(Plain(r.error()));
  return decodeJSON<vav::ipnstate::LarknetLockStatus>(*r);
}

base::Result<std::string> Client::LarknetLockWrapPreauthKey(const base::Context& ctx,
                                                            std::string_view authKey,
                                                            const types::key::NLPrivate& lockKey) {
  Body b = lineBody(wrapRequest{std::string(authKey), lockKey.MarshalText()});
  auto r = send(ctx, "POST", LockPath("wrap-preauth-key"), 200, &b);
  if (!r) return base::Unexpected(Plain(r.error()));
  return std::move(*r);
}

base::Error Client::LarknetLockModify(const base::Context& ctx, const std::vector<lka::Key>& add,
                                      const std::vector<lka::Key>& remove) {
  Body b = lineBody(modifyRequest{add, remove});
  auto r = send(ctx, "POST", LockPath("modify"), 204, &b);
  return r ? nullptr : Plain(r.error());
}

base::Error Client::LarknetLockSign(const base::Context& ctx, const types::key::NodePublic& nodeKey,
                                    const std::vector<uint8_t>& rotationPublic) {
  Body b = lineBody(signRequest{nodeKey, rotationPublic});
  auto r = send(ctx, "POST", LockPath("sign"), 200, &b);
  return r ? nullptr : Plain(r.error());
}

base::Result<std::vector<std::vector<uint8_t>>> Client::LarknetLockAffectedSigs(
    const base::Context& ctx, const std::vector<uint8_t>& keyID) {
  Body b = rawBody(keyID);
  auto r = send(ctx, "POST", LockPath("affected-sigs"), 200, &b);
  if (!r) return base::Unexpected(Plain(r.error()));
  return decodeJSON<std::vector<std::vector<uint8_t>>>(*r);
}

base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> Client::LarknetLockLog(
    const base::Context& ctx, int limit) {
  auto r = get200(ctx, LockPath(base::Sprintf("log?limit=%d", limit)));
  if (!r) return base::Unexpected(base::Errorf("error %w: %s", r.error(), ""));
  return decodeJSON<std::vector<vav::ipnstate::LarknetLockUpdate>>(*r);
}

base::Error Client::LarknetLockForceLocalDisable(const base::Context& ctx) {
  Body b = lineBody(emptyObject{});
  auto r = send(ctx, "POST", LockPath("force-local-disable"), 200, &b);
  return r ? nullptr : Plain(r.error());
}

base::Result<std::vector<uint8_t>> Client::LarknetLockGenRecoveryAUM(
    const base::Context& ctx, const std::vector<std::vector<uint8_t>>& keyIDs,
    const lka::AUMHash& forkFrom) {
  Body b = jsonBody(recoveryRequest{keyIDs, forkFrom.String()});
  auto r = send(ctx, "POST", LockPath("generate-recovery-aum"), 200, &b);
  if (!r) return base::Unexpected(base::Errorf("sending generate-recovery-aum: %w", r.error()));
  return BytesOf(*r);
}

base::Result<std::vector<uint8_t>> Client::LarknetLockCosignRecoveryAUM(const base::Context& ctx,
                                                                        const lka::AUM& aum) {
  Body b = rawBody(aum.Serialize());
  auto r = send(ctx, "POST", LockPath("cosign-recovery-aum"), 200, &b);
  if (!r) return base::Unexpected(base::Errorf("sending cosign-recovery-aum: %w", r.error()));
  return BytesOf(*r);
}

base::Error Client::LarknetLockSubmitRecoveryAUM(const base::Context& ctx, const lka::AUM& aum) {
  Body b = rawBody(aum.Serialize());
  auto r = send(ctx, "POST", LockPath("submit-recovery-aum"), 200, &b);
  return r ? nullptr : base::Errorf("sending submit-recovery-aum: %w", r.error());
}

base::Error Client::LarknetLockDisable(const base::Context& ctx,
                                       const std::vector<uint8_t>& secret) {
  Body b = rawBody(secret);
  auto r = send(ctx, "POST", LockPath("disable"), 200, &b);
  return r ? nullptr : Plain(r.error());
}

}  // namespace client::local
