#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "cli.h"

namespace {

// A closed standard stream gets a descriptor that fails every read or write
// (/dev/null opened the other way round): a page opened later cannot take
// its number and receive the output, and the command still reports that it
// could not read or write.
void OccupyClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, so `fd` itself.
    const int opened = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// What is left of standard input when it is a regular file, mapped rather
// than read: a very long address is then never copied or held twice.
std::optional<std::string_view> MapStandardInput() {
  struct stat info;
  if (fstat(STDIN_FILENO, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    return std::nullopt;
  }
  const off_t position = lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (position < 0 || position >= info.st_size) return std::nullopt;
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, STDIN_FILENO, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  madvise(mapped, size, MADV_SEQUENTIAL);
  const std::string_view whole(static_cast<const char*>(mapped), size);
  return whole.substr(static_cast<std::size_t>(position));
}

}  // namespace

int main(int argc, char** argv) {
  OccupyClosedStandardStreams();
  std::ios::sync_with_stdio(false);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return brezlin::cli::Run(args, std::cin, std::cout, std::cerr, MapStandardInput());
}
