#include "render/redact.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace tavrin {
namespace {

// Short values are left alone: they would mask ordinary words and numbers.
constexpr std::size_t longestKeptSecret = 7;

// The texts a secret takes in a line: as it is, and as the JSON writer puts it inside a string
// (with and without HTML escaping), which is how it appears in an encoded document.
std::vector<std::string> formsOf(const std::string& secret) {
  std::vector<std::string> forms{secret};
  for (bool escapeHTML : {false, true}) {
    auto encoded = encodeCompact(json::Value(secret), escapeHTML);
    if (!encoded) continue;
    std::string inside = encoded->substr(1, encoded->size() - 2);
    if (std::find(forms.begin(), forms.end(), inside) == forms.end()) forms.push_back(std::move(inside));
  }
  return forms;
}

}  // namespace

std::string redact(std::string line, const json::Object& secrets) {
  // Every occurrence of every form of every secret is found in the line as it was written, and
  // the union is masked: a secret that holds a shorter one, or overlaps another, is hidden whole,
  // whatever the order of the names.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& [ref, value] : secrets) {
    const std::string* secret = value.string();
    if (secret == nullptr || secret->size() <= longestKeptSecret) continue;
    for (const std::string& form : formsOf(*secret)) {
      for (auto at = line.find(form); at != std::string::npos; at = line.find(form, at + 1)) {
        spans.emplace_back(at, at + form.size());
      }
    }
  }
  if (spans.empty()) return line;
  std::sort(spans.begin(), spans.end());
  std::string masked;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [start, end] = spans[i++];
    // Overlapping matches become one mask; matches that only touch stay one mask each.
    while (i < spans.size() && spans[i].first < end) end = std::max(end, spans[i++].second);
    masked.append(line, copied, start - copied);
    masked += "[redacted]";
    copied = end;
  }
  masked.append(line, copied);
  return masked;
}

void logRedacted(const std::string& line, const json::Object& secrets) { logLine(redact(line, secrets)); }

}  // namespace tavrin
