// A private temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <functional>
#include <string>

namespace tavrin::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// The permission bits of a file (mode & 0777).
unsigned fileMode(const std::string& path);
#ifndef _WIN32
// Makes a FIFO at `path` and runs `call`, which reads it, on another thread: whether the call came
// back within two seconds. A call still stuck then is freed (the FIFO's writing end is opened and
// closed) and waited for, so a reader that blocks fails the test instead of hanging it.
bool returnsDespiteFifo(const std::string& path, const std::function<void()>& call);
#endif

}  // namespace tavrin::test
