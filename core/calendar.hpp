// Dates as people write them in a document, and the monthly periods counted from a day of the
// month; all in UTC, in whole Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

// An RFC 3339 date-time ("2027-02-01T00:00:00Z", "2027-02-01T08:00:00.5+08:00"): its instant,
// fractions of a second dropped; nullopt for anything else, a leap second included.
std::optional<std::int64_t> parseDateTime(std::string_view text);

// The start (00:00 UTC) of the monthly period holding `now` when each period starts on `resetDay`
// (1-31) of the month; in a month too short for that day, on its last day.
std::int64_t monthlyPeriodStart(std::int64_t now, int resetDay);

}  // namespace tavrin
