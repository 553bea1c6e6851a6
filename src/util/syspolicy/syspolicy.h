// The system's policy settings and the process-wide policy client over the resultant policy.
//
// At program start this package registers the setting definitions and the registry stores as
// steps of PolicyInit, and installs its client as policyclient::Get().
#pragma once

#include <string>
#include <vector>

#include "util/syspolicy/policyclient/policyclient.h"
#include "util/syspolicy/setting/setting.h"

namespace util::syspolicy {

// The 44 definitions, in registration order.
const std::vector<std::shared_ptr<setting::Definition>>& SettingDefinitions();

// Adds the JSON policy file at path as a device-scope store named name. A missing file is no
// error and adds nothing.
base::Error LoadJSONPolicyFile(const std::string& name, const std::string& path);

// The store initialiser of PolicyInit: the machine's registry store and, unless the process
// runs as LocalSystem, the current user's, which then becomes the default scope.
base::Error configureSyspolicy();

// The process-wide client (what policyclient::Get() returns).
policyclient::Client& Client();

}  // namespace util::syspolicy
