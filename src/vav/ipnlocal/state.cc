#include "vav/ipnlocal/state.h"

namespace ipnlocal {

using vav::State;

vav::State decideNextState(const stateInputs& in, const types::logger::Logf& logf) {
  if (in.stateStoreUnhealthy) return State::NoState;
  if (!in.wantRunning && !in.loggedOut && !in.blocked && in.hasNodeKey) return State::Stopped;
  if (!in.haveNetMap) {
    if (in.authCantContinue || in.loggedOut) return State::NeedsLogin;
    switch (in.current) {
      case State::Stopped:
        return State::Starting;
      case State::NoState:
      case State::NeedsLogin:
      case State::Starting:
      case State::Running:
        return in.current;
      default:
        if (logf) logf("unexpected no-netmap state transition for %v", vav::String(in.current));
        return in.current;
    }
  }
  if (!in.wantRunning) return State::Stopped;
  if (in.keyExpired) return State::NeedsLogin;
  if (!in.selfMachineAuthorized) return State::NeedsMachineAuth;
  switch (in.current) {
    case State::Starting:
      return in.numLive > 0 || in.liveVARUs > 0 ? State::Running : State::Starting;
    case State::Running:
      return State::Running;
    default:
      return State::Starting;
  }
}

std::vector<entryAction> entryActionsFor(vav::State oldState, vav::State newState) {
  using A = entryAction;
  std::vector<A> out;
  out.reserve(8);
  if (newState == State::Running) {
    if (oldState != State::Running) out.push_back(A::ClearAuthURL);
    out.push_back(A::UpdateCertRefresh);
  } else if (oldState == State::Running) {
    out.push_back(A::ClosePeerAPIListeners);
    out.push_back(A::UpdateCertRefresh);
  }
  out.push_back(A::PauseOrResumeClient);
  out.push_back(A::TellHealth);
  if (newState == oldState) return out;
  out.push_back(A::LogSwitch);
  out.push_back(A::NotifyState);
  switch (newState) {
    case State::NeedsLogin:
      out.push_back(A::BlockEngine);
      [[fallthrough]];
    case State::NoState:
    case State::Stopped:
      out.push_back(A::ReconfigDown);
      break;
    case State::NeedsMachineAuth:
    case State::Starting:
      out.push_back(A::AuthReconfig);
      out.push_back(A::RequestEngineStatus);
      break;
    case State::Running:
      break;
    default:
      out.push_back(A::LogUnknownState);
      break;
  }
  return out;
}

}  // namespace ipnlocal
