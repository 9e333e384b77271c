// Counting a process's open descriptors, for tests that look for leaks.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ptztest {

// The descriptors open in process PID, or in this process for 0 (leaving
// out the one that reads the list); 0 when the process is gone.
inline size_t open_descriptors (pid_t pid = 0)
{
  const std::string path = pid ? "/proc/" + std::to_string (pid) + "/fd" : "/proc/self/fd";
  DIR *dir = opendir (path.c_str ());
  if (dir == nullptr)
    return 0;
  size_t n = 0;
  while (const dirent *entry = readdir (dir))
    n += entry->d_name[0] != '.' ? 1 : 0;
  closedir (dir);
  return pid ? n : n - 1;
}

} // namespace ptztest
