// Counting a process's open descriptors, for tests that look for leaks,
// and running out of them, for tests of what fails then.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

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

// Lowers the descriptor limit of the process so that no new descriptor
// can be had, as in a process that ran out of them, until lift () or the
// end of the object's life.
class NoFreeDescriptors {
public:
  NoFreeDescriptors ()
  {
    getrlimit (RLIMIT_NOFILE, &saved_);
    // The lowest free descriptor number: a limit at it leaves none free.
    const int lowest_free = dup (0);
    close (lowest_free);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t> (lowest_free);
    setrlimit (RLIMIT_NOFILE, &none);
  }
  ~NoFreeDescriptors () { lift (); }
  NoFreeDescriptors (const NoFreeDescriptors &) = delete;
  NoFreeDescriptors &operator= (const NoFreeDescriptors &) = delete;

  void lift () { setrlimit (RLIMIT_NOFILE, &saved_); }

private:
  rlimit saved_ {};
};

} // namespace ptztest
