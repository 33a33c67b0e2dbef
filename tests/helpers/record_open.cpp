// A stand-in file manager for folders: the tests make it the default
// handler of folders (inode/directory); each run appends its arguments, one
// line each, to the file named by KTL_OPEN_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* log = std::getenv("KTL_OPEN_LOG");
  if (!log) return 2;
  std::string lines;
  for (int i = 1; i < argc; ++i) lines.append(argv[i]).append("\n");
  // One write in append mode: runs that overlap never mix their lines.
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool whole = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  ::close(fd);
  return whole ? 0 : 1;
}
