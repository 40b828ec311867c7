#pragma once
// The collector and maintenance programs of this build, as the bootstrap
// carries them.

#include "core/src/input_host/windows/persistent/install.h"

namespace torvex::input_host {

persistent::HelperImages helper_images();

}  // namespace torvex::input_host
