// The network's SSH access policy. Unlike most records, their JSON keys are lower-case.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/time.h"
#include "larkcfg/ids.h"

namespace larkcfg {

// What to do when recording a connection fails.
struct SSHRecorderFailureAction {
  std::string RejectSessionWithMessage;
  std::string TerminateSessionWithMessage;
  std::string NotifyURL;

  LK_RECORD(SSHRecorderFailureAction, LK_FIELD(RejectSessionWithMessage, ",omitempty"),
            LK_FIELD(TerminateSessionWithMessage, ",omitempty"),
            LK_FIELD(NotifyURL, ",omitempty"));
};

// What to do when a rule matches.
struct SSHAction {
  std::string Message;
  bool Reject = false;
  bool Accept = false;
  base::Duration SessionDuration;
  bool AllowAgentForwarding = false;
  std::string HoldAndDelegate;  // an address to ask for the decision
  bool AllowLocalPortForwarding = false;
  bool AllowRemotePortForwarding = false;
  std::optional<std::vector<base::netip::AddrPort>> Recorders;
  std::optional<SSHRecorderFailureAction> OnRecordingFailure;

  LK_RECORD(SSHAction, LK_FIELD(Message, "message,omitempty"),
            LK_FIELD(Reject, "reject,omitempty"), LK_FIELD(Accept, "accept,omitempty"),
            LK_FIELD(SessionDuration, "sessionDuration,omitempty"),
            LK_FIELD(AllowAgentForwarding, "allowAgentForwarding,omitempty"),
            LK_FIELD(HoldAndDelegate, "holdAndDelegate,omitempty"),
            LK_FIELD(AllowLocalPortForwarding, "allowLocalPortForwarding,omitempty"),
            LK_FIELD(AllowRemotePortForwarding, "allowRemotePortForwarding,omitempty"),
            LK_FIELD(Recorders, "recorders,omitempty"),
            LK_FIELD(OnRecordingFailure, "onRecordingFailure,omitempty"));
};

// Who a rule applies to.
struct SSHPrincipal {
  StableNodeID Node;
  std::string NodeIP;
  std::string UserLogin;
  bool Any = false;
  std::optional<std::vector<std::string>> UnusedPubKeys;  // carried, not used

  // omitzero on a text identifier leaves it out when empty, as omitempty does on a string.
  LK_RECORD(SSHPrincipal, LK_FIELD(Node, "node,omitzero"), LK_FIELD(NodeIP, "nodeIP,omitempty"),
            LK_FIELD(UserLogin, "userLogin,omitempty"), LK_FIELD(Any, "any,omitempty"),
            LK_FIELD(UnusedPubKeys, "pubKeys,omitempty"));
};

// One SSH access rule.
struct SSHRule {
  std::optional<base::Time> RuleExpires;
  std::optional<std::vector<std::optional<SSHPrincipal>>> Principals;
  // Requested local user names to the user names to run as.
  std::optional<std::map<std::string, std::string>> SSHUsers;
  std::optional<SSHAction> Action;
  std::optional<std::vector<std::string>> AcceptEnv;

  LK_RECORD(SSHRule, LK_FIELD(RuleExpires, "ruleExpires,omitempty"),
            LK_FIELD(Principals, "principals"), LK_FIELD(SSHUsers, "sshUsers"),
            LK_FIELD(Action, "action"), LK_FIELD(AcceptEnv, "acceptEnv,omitempty"));
};

// The SSH access policy.
struct SSHPolicy {
  std::optional<std::vector<std::optional<SSHRule>>> Rules;  // in order; always written

  LK_RECORD(SSHPolicy, LK_FIELD(Rules, "rules"));
};

}  // namespace larkcfg
