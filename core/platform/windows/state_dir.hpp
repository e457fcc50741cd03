// The access rule of the state directory as security-descriptor text: a protected list (nothing
// inherited from the parent folder) that gives full access to the local system account, the
// administrators and the current user, each entry inherited by files and folders inside.
#pragma once

#include <string>

#include "core/error.hpp"

namespace tavrin::platform {

Result<std::wstring> stateDirDescriptor();

}  // namespace tavrin::platform
