/*
 * Gives each test its own randomly named folder and small helpers for the files in it. The
 * folder's life is that of the TempDir object, whose destructor removes the whole tree and ignores
 * errors, as a destructor must not throw. The FIFO helper runs a call on a second thread to find
 * out whether it blocks.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tavrin::test {

// A new folder of a random name, created by us alone (the creation fails if the name exists).
TempDir::TempDir() {
  std::random_device seed;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("tavrin-test-" + std::to_string(seed()));
    std::error_code ec;
    // False when the name already exists, which leads to another random name, up to 100 tries.
    if (std::filesystem::create_directory(candidate, ec)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
      // Forward slashes on every platform, matching the "/" that operator/ adds.
      path_ = candidate.generic_string();
    }
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are left out because changing permissions would follow them to folders outside this
    // one. The change comes before the iterator moves on, so it can then enter the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned fileMode(const std::string& path) {
  struct stat st{};
  // A result of 0 means either no such file or a file without permission bits.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

#ifndef _WIN32
bool returnsDespiteFifo(const std::string& path, const std::function<void()>& call) {
  using namespace std::chrono_literals;
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(2s) == std::future_status::ready) {
    // Passes on an exception thrown by the call.
    done.get();
    return true;
  }
  while (done.wait_for(50ms) != std::future_status::ready) {
    // Without blocking, this open fails while nobody has the FIFO open for reading. When it
    // succeeds, the close gives the stuck reader its end of file; the loop repeats in case the
    // call opens the FIFO again.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  return false;
}
#endif

}  // namespace tavrin::test
