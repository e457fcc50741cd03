// The answer of GET /api/traffic: the reading as JSON, bytes and counts as numbers, rows in the
// reading's order, and null for a time or an error there is none of.
#pragma once

#include "core/json.hpp"
#include "handover/traffic.hpp"

namespace tavrin {

json::Object trafficAnswer(const TrafficReading& reading);

}  // namespace tavrin
