// Key: the name of a policy setting, and the names of the system's settings. A "/" inside a key
// separates a registry subkey path from the value name; a "." is an ordinary character.
#pragma once

#include <string>
#include <string_view>

namespace util::syspolicy::pkey {

// The name of a policy setting, such as "AlwaysOn.Enabled".
using Key = std::string;

// The settings of the system, as registry value names and policy file keys.
inline const Key AllowedSuggestedExitNodes = "AllowedSuggestedExitNodes";
inline const Key AllowExitNodeOverride = "ExitNode.AllowOverride";
inline const Key AllowLarkspiredRestart = "AllowLarkspiredRestart";
inline const Key AlwaysOn = "AlwaysOn.Enabled";
inline const Key AlwaysOnOverrideWithReason = "AlwaysOn.OverrideWithReason";
inline const Key ApplyUpdates = "ApplyUpdates";
inline const Key AuthKey = "AuthKey";
inline const Key CheckUpdates = "CheckUpdates";
inline const Key ControlURL = "LoginURL";
inline const Key DeviceSerialNumber = "DeviceSerialNumber";
inline const Key EnableDNSRegistration = "EnableDNSRegistration";
inline const Key EnableIncomingConnections = "AllowIncomingConnections";
inline const Key EnableRunExitNode = "AdvertiseExitNode";
inline const Key EnableServerMode = "UnattendedMode";
inline const Key EnableLarkspireDNS = "UseLarkspireDNSSettings";
inline const Key EnableLarkspireSubnets = "UseLarkspireSubnets";
inline const Key ExitNodeAllowLANAccess = "ExitNodeAllowLANAccess";
inline const Key ExitNodeID = "ExitNodeID";
inline const Key ExitNodeIP = "ExitNodeIP";
inline const Key FlushDNSOnSessionUnlock = "FlushDNSOnSessionUnlock";
inline const Key EncryptState = "EncryptState";
inline const Key Hostname = "Hostname";
inline const Key LogSCMInteractions = "LogSCMInteractions";
inline const Key LogTarget = "LogTarget";
inline const Key MachineCertificateSubject = "MachineCertificateSubject";
inline const Key PostureChecking = "PostureChecking";
inline const Key ReconnectAfter = "ReconnectAfter";
inline const Key Larknet = "Larknet";
inline const Key HardwareAttestation = "HardwareAttestation";
inline const Key AdminConsoleVisibility = "AdminConsole";
inline const Key InstallUpdates = "InstallUpdates";
inline const Key ExitNodeMenuVisibility = "ExitNodesPicker";
inline const Key KeyExpirationNoticeTime = "KeyExpirationNotice";
inline const Key ManagedByCaption = "ManagedByCaption";
inline const Key ManagedByOrganizationName = "ManagedByOrganizationName";
inline const Key ManagedByURL = "ManagedByURL";
inline const Key NetworkDevicesVisibility = "NetworkDevices";
inline const Key PreferencesMenuVisibility = "PreferencesMenu";
inline const Key ResetToDefaultsVisibility = "ResetToDefaults";
inline const Key RunExitNodeVisibility = "RunExitNode";
inline const Key SuggestedExitNodeVisibility = "SuggestedExitNode";
inline const Key TestMenuVisibility = "TestMenu";
inline const Key UpdateMenuVisibility = "UpdateMenu";
inline const Key OnboardingFlowVisibility = "OnboardingFlow";

}  // namespace util::syspolicy::pkey
