// A very small file system of the test's own, to show what the program does when a disk is full:
// a tmpfs mounted on a fresh folder inside a private mount namespace of the test process, so
// nothing outside the test ever sees it and it goes with the process whatever happens.
#pragma once

#include <cstddef>
#include <string>

#include "support/temp_dir.hpp"

namespace tavrin::test {

class SmallDisk {
 public:
  // Why a small disk cannot be made here (not root, no mount namespaces, threads already made),
  // or empty text once this process is in a private mount namespace. Call it before the test
  // makes any thread, and skip the test when it answers.
  static std::string enterPrivateMounts();

  // Mounts a tmpfs of `bytes` (whole pages) on a new private folder; throws when it cannot.
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& path() const { return folder_.path(); }
  std::string operator/(const std::string& name) const { return folder_ / name; }

  // Fills every free page with a file of its own ("filler" in the root folder). Failures of this
  // and the calls below throw.
  void fill();
  // Gives back `pages` pages of the filler, so exactly that many are free again.
  void freePages(std::size_t pages);
  // Removes the filler: the disk is as empty as the files on it leave it.
  void freeAll();

  static constexpr std::size_t kPage = 4096;

 private:
  std::string filler() const { return folder_ / "filler"; }

  TempDir folder_;
  std::size_t fillerBytes_ = 0;
};

}  // namespace tavrin::test
