#include "core/calendar.hpp"

#include <algorithm>
#include <chrono>

namespace tavrin {
namespace {

using namespace std::chrono;

// Exactly `width` digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
  if (text.size() < at + width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += width;
  return value;
}

bool expect(std::string_view text, std::size_t& at, std::string_view choices) {
  if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

std::int64_t secondsOf(sys_days day) { return duration_cast<seconds>(day.time_since_epoch()).count(); }

// The period's first day in the month of `month`: `resetDay`, or the month's last day.
sys_days startIn(year_month month, int resetDay) {
  const unsigned last = static_cast<unsigned>((month / std::chrono::last).day());
  return sys_days{month / day{std::min(static_cast<unsigned>(resetDay), last)}};
}

}  // namespace

std::optional<std::int64_t> parseDateTime(std::string_view text) {
  std::size_t at = 0;
  auto y = digits(text, at, 4);
  if (!y || !expect(text, at, "-")) return std::nullopt;
  auto mo = digits(text, at, 2);
  if (!mo || !expect(text, at, "-")) return std::nullopt;
  auto d = digits(text, at, 2);
  if (!d || !expect(text, at, "Tt")) return std::nullopt;
  auto h = digits(text, at, 2);
  if (!h || !expect(text, at, ":")) return std::nullopt;
  auto mi = digits(text, at, 2);
  if (!mi || !expect(text, at, ":")) return std::nullopt;
  auto s = digits(text, at, 2);
  if (!s) return std::nullopt;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  int offset = 0;  // minutes east of UTC
  if (expect(text, at, "Zz")) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    auto oh = digits(text, at, 2);
    if (!oh || !expect(text, at, ":")) return std::nullopt;
    auto om = digits(text, at, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return secondsOf(sys_days{date}) + *h * 3600 + *mi * 60 + *s - std::int64_t{offset} * 60;
}

std::int64_t monthlyPeriodStart(std::int64_t now, int resetDay) {
  const sys_days today = floor<days>(sys_seconds{seconds{now}});
  const year_month_day date{today};
  const year_month month = date.year() / date.month();
  sys_days start = startIn(month, resetDay);
  if (start > today) start = startIn(month - months{1}, resetDay);
  return secondsOf(start);
}

}  // namespace tavrin
