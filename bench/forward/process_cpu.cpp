#include "process_cpu.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tavrin::bench {
namespace {

struct ProcStat {
  pid_t parent = 0;
  long long ticks = 0;  // utime + stime + cutime + cstime
  long long residentPages = 0;
};

// /proc/<pid>/stat: the name in parentheses may hold spaces, so fields are counted from the last ')'.
bool readStat(pid_t pid, ProcStat& out) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return false;  // the process ended while its file was read (libstdc++ throws on ESRCH)
  }
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  long long value[21] = {};
  // After the name: state(3) ppid(4) ... utime(14) stime(15) cutime(16) cstime(17) ... rss(24).
  fields >> skip;
  for (long long& v : value) fields >> v;
  if (!fields) return false;
  out.parent = static_cast<pid_t>(value[0]);
  out.ticks = value[10] + value[11] + value[12] + value[13];
  out.residentPages = value[20];
  return true;
}

// The live processes of the trees rooted at `roots`.
std::vector<ProcStat> treeStats(const std::vector<pid_t>& roots) {
  std::map<pid_t, ProcStat> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    ProcStat stat;
    if (readStat(static_cast<pid_t>(std::stoi(name)), stat)) all[static_cast<pid_t>(std::stoi(name))] = stat;
  }
  auto inTree = [&](pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      if (std::find(roots.begin(), roots.end(), pid) != roots.end()) return true;
      auto it = all.find(pid);
      if (it == all.end()) return false;
      pid = it->second.parent;
    }
    return false;
  };
  std::vector<ProcStat> tree;
  for (const auto& [pid, stat] : all) {
    if (inTree(pid)) tree.push_back(stat);
  }
  return tree;
}

}  // namespace

double treeCpuSeconds(const std::vector<pid_t>& roots) {
  long long ticks = 0;
  for (const ProcStat& stat : treeStats(roots)) ticks += stat.ticks;
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::int64_t treeResidentBytes(const std::vector<pid_t>& roots) {
  long long pages = 0;
  for (const ProcStat& stat : treeStats(roots)) pages += stat.residentPages;
  return static_cast<std::int64_t>(pages) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace tavrin::bench
