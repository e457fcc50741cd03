// The traffic reading in Prometheus's text exposition format (version 0.0.4): each metric with its
// HELP and TYPE lines, one sample per row and direction, label values escaped.
#pragma once

#include <string>
#include <string_view>

#include "handover/traffic.hpp"

namespace tavrin {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metricsText(const TrafficReading& reading, std::string_view version);

}  // namespace tavrin
