// Read-only views of the shared coordination records: XView for record X. Each holds one
// shared reference to a const X and reads field F as view.Get<&X::F>() (types/views/record.h
// gives the form of each field kind); NodeView and UserProfileView also name their fields.
// AsStruct is the record's Clone; Equal is the record's own equality; the JSON forms are the
// record's, with the empty view written as null.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "larkcfg/clone.h"
#include "types/dnstype/dnstype.h"
#include "types/views/record.h"
#include "types/views/views.h"

namespace larkcfg {

template <class T>
using View = types::views::RecordView<T>;

using UserView = View<User>;
using NetInfoView = View<NetInfo>;
using LoginView = View<Login>;
using DNSConfigView = View<DNSConfig>;
using RegisterResponseView = View<RegisterResponse>;
using RegisterResponseAuthView = View<RegisterResponseAuth>;
using RegisterRequestView = View<RegisterRequest>;
using VARUHomeParamsView = View<VARUHomeParams>;
using VARURegionView = View<VARURegion>;
using VARUMapView = View<VARUMap>;
using VARUNodeView = View<VARUNode>;
using SSHRuleView = View<SSHRule>;
using SSHActionView = View<SSHAction>;
using SSHPrincipalView = View<SSHPrincipal>;
using ControlDialPlanView = View<ControlDialPlan>;
using VIPServiceView = View<VIPService>;
using SSHPolicyView = View<SSHPolicy>;
// HostinfoView and LocationView come with their records (larkcfg/views.h).

class NodeView;
class UserProfileView;

}  // namespace larkcfg

// Which view each shared record reads as.
#define LK_LARKCFG_VIEW(R, V)       \
  template <>                       \
  struct types::views::ViewFor<R> { \
    using type = V;                 \
  }
LK_LARKCFG_VIEW(larkcfg::User, larkcfg::UserView);
LK_LARKCFG_VIEW(larkcfg::Node, larkcfg::NodeView);
LK_LARKCFG_VIEW(larkcfg::Hostinfo, larkcfg::HostinfoView);
LK_LARKCFG_VIEW(larkcfg::NetInfo, larkcfg::NetInfoView);
LK_LARKCFG_VIEW(larkcfg::Login, larkcfg::LoginView);
LK_LARKCFG_VIEW(larkcfg::DNSConfig, larkcfg::DNSConfigView);
LK_LARKCFG_VIEW(larkcfg::RegisterResponse, larkcfg::RegisterResponseView);
LK_LARKCFG_VIEW(larkcfg::RegisterResponseAuth, larkcfg::RegisterResponseAuthView);
LK_LARKCFG_VIEW(larkcfg::RegisterRequest, larkcfg::RegisterRequestView);
LK_LARKCFG_VIEW(larkcfg::VARUHomeParams, larkcfg::VARUHomeParamsView);
LK_LARKCFG_VIEW(larkcfg::VARURegion, larkcfg::VARURegionView);
LK_LARKCFG_VIEW(larkcfg::VARUMap, larkcfg::VARUMapView);
LK_LARKCFG_VIEW(larkcfg::VARUNode, larkcfg::VARUNodeView);
LK_LARKCFG_VIEW(larkcfg::SSHRule, larkcfg::SSHRuleView);
LK_LARKCFG_VIEW(larkcfg::SSHAction, larkcfg::SSHActionView);
LK_LARKCFG_VIEW(larkcfg::SSHPrincipal, larkcfg::SSHPrincipalView);
LK_LARKCFG_VIEW(larkcfg::ControlDialPlan, larkcfg::ControlDialPlanView);
LK_LARKCFG_VIEW(larkcfg::Location, larkcfg::LocationView);
LK_LARKCFG_VIEW(larkcfg::UserProfile, larkcfg::UserProfileView);
LK_LARKCFG_VIEW(larkcfg::VIPService, larkcfg::VIPServiceView);
LK_LARKCFG_VIEW(larkcfg::SSHPolicy, larkcfg::SSHPolicyView);
// Resolvers of the DNS configuration read as plain record views.
LK_LARKCFG_VIEW(types::dnstype::Resolver, types::views::RecordView<types::dnstype::Resolver>);
#undef LK_LARKCFG_VIEW

namespace larkcfg {

// A read-only view of a Node.
class NodeView : public View<Node> {
 public:
  using RecordView::RecordView;

  LK_VIEW_FIELD(ID)
  LK_VIEW_FIELD(StableID)
  LK_VIEW_FIELD(Name)
  LK_VIEW_FIELD(User)
  LK_VIEW_FIELD(Sharer)
  LK_VIEW_FIELD(Key)
  LK_VIEW_FIELD(KeyExpiry)
  LK_VIEW_FIELD(KeySignature)
  LK_VIEW_FIELD(Machine)
  LK_VIEW_FIELD(DiscoKey)
  LK_VIEW_FIELD(Addresses)
  LK_VIEW_FIELD(AllowedIPs)
  LK_VIEW_FIELD(Endpoints)
  LK_VIEW_FIELD(LegacyVARUString)
  LK_VIEW_FIELD(HomeVARU)
  LK_VIEW_FIELD(Hostinfo)
  LK_VIEW_FIELD(Created)
  LK_VIEW_FIELD(Cap)
  LK_VIEW_FIELD(Tags)
  LK_VIEW_FIELD(PrimaryRoutes)
  LK_VIEW_FIELD(LastSeen)
  // The optional online flag; absent when the server does not say.
  LK_VIEW_FIELD(Online)
  LK_VIEW_FIELD(MachineAuthorized)
  LK_VIEW_FIELD(Capabilities)
  LK_VIEW_FIELD(CapMap)
  LK_VIEW_FIELD(UnsignedPeerAPIOnly)
  // Bind to a view (std::bind_front(&NodeView::ComputedName, v)) to use as a function value.
  LK_VIEW_FIELD(ComputedName)
  LK_VIEW_FIELD(ComputedNameWithHost)
  LK_VIEW_FIELD(DataPlaneAuditLogID)
  LK_VIEW_FIELD(Expired)
  LK_VIEW_FIELD(SelfNodeV4MasqAddrForThisPeer)
  LK_VIEW_FIELD(SelfNodeV6MasqAddrForThisPeer)
  LK_VIEW_FIELD(IsWireGuardOnly)
  LK_VIEW_FIELD(IsJailed)
  LK_VIEW_FIELD(ExitNodeDNSResolvers)
  LK_VIEW_FIELD(StableLarknetID)

  // ComputedNameWithHost for the owner, else ComputedName.
  const std::string& DisplayName(bool forOwner) const { return Must().DisplayName(forOwner); }
  // Whether the node's capability map holds name.
  bool HasCap(std::string_view name) const { return Must().HasCap(name); }
  // Whether the node has at least one tag.
  bool IsTagged() const { return Must().IsTagged(); }
  // Node equality of the two viewed nodes; both empty are equal.
  bool Equal(const NodeView& o) const { return larkcfg::Equal(get(), o.get()); }
};

// A read-only view of a UserProfile.
class UserProfileView : public View<UserProfile> {
 public:
  using RecordView::RecordView;

  LK_VIEW_FIELD(ID)
  LK_VIEW_FIELD(LoginName)
  LK_VIEW_FIELD(DisplayName)
  LK_VIEW_FIELD(ProfilePicURL)
  LK_VIEW_FIELD(Groups)

  // Profile equality of the two viewed profiles; both empty are equal.
  bool Equal(const UserProfileView& o) const { return larkcfg::Equal(get(), o.get()); }
};

}  // namespace larkcfg
