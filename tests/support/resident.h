// The resident memory of this process, for tests that bound what a flood of peers may cost.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace quenlaris::test {

// Resident set size in bytes (0 when /proc cannot be read).
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace quenlaris::test
