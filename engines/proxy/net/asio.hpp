// The engine's network code speaks with the names of the engines' common layer.
#pragma once

#include "engines/common/asio.hpp"

namespace tavrin::proxy {

using namespace tavrin::engines;

}  // namespace tavrin::proxy
