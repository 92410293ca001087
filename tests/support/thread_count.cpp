/*
 * Counts the entries of a directory that holds one per thread, skipping "." and "..".
 */
#include "thread_count.h"

#include <dirent.h>

namespace vesk::support {

int thread_count() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

}  // namespace vesk::support
