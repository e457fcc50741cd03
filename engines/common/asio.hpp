// The engines' precompiled header: the network layer's Asio names, in the engines' namespace.
#pragma once

#include "net/asio.hpp"

namespace tavrin::engines {

namespace asio = boost::asio;
using net::error_code;
using net::tcp;
using net::Task;
using net::useTask;

}  // namespace tavrin::engines
