/*
 * Mounts a size-limited tmpfs over a temporary folder and controls its free space through one
 * filler file. enterPrivateMounts() has to succeed before the first disk is made, or the mount
 * would land in the namespace shared with other processes. fillerBytes_ follows the filler's
 * length, which is how freePages() knows where to cut.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavrin::test {
namespace {

// Call it directly after the failing call, while errno still belongs to that call.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string SmallDisk::enterPrivateMounts() {
  if (::geteuid() != 0) return "needs root to mount a small file system";
  if (::unshare(CLONE_NEWNS) != 0) return systemError("unshare(CLONE_NEWNS)");
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return systemError("make / private");
  return {};
}

SmallDisk::SmallDisk(std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    throw std::runtime_error(systemError("mount a tmpfs"));
  }
}

// Detaches even if a file on the disk is still open. This runs before folder_ is destroyed, so
// TempDir finds the plain folder again and can remove it.
SmallDisk::~SmallDisk() { ::umount2(folder_.path().c_str(), MNT_DETACH); }

void SmallDisk::fill() {
  // Appending lets a second fill() carry on from where freePages() cut the file.
  int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(systemError("open the filler"));
  const std::string page(kPage, 'f');
  // A disk this small holds a few hundred pages: the loop ends at ENOSPC long before its bound.
  int failure = 0;
  for (int i = 0; i < (1 << 20) && failure == 0; ++i) {
    if (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
      fillerBytes_ += page.size();
    } else {
      failure = errno;
    }
  }
  ::close(fd);
  if (failure != ENOSPC) throw std::runtime_error("the filler stopped before the disk was full");
}

void SmallDisk::freePages(std::size_t pages) {
  if (fillerBytes_ < pages * kPage) throw std::runtime_error("the filler holds fewer pages");
  // With 10 pages in the filler, freeing 2 cuts it from 40960 to 32768 bytes.
  fillerBytes_ -= pages * kPage;
  if (::truncate(filler().c_str(), static_cast<off_t>(fillerBytes_)) != 0) {
    throw std::runtime_error(systemError("truncate the filler"));
  }
}

void SmallDisk::freeAll() {
  ::unlink(filler().c_str());
  fillerBytes_ = 0;
}

}  // namespace tavrin::test
