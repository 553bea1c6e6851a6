#include "client/larkspire/apitype/apitype.h"

namespace client::larkspire::apitype {

const util::ctxkey::Key<std::string> RequestReasonKey =
    util::ctxkey::New<std::string>(kRequestReasonHeader);

}  // namespace client::larkspire::apitype
