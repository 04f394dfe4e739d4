// The resident memory of this process, for tests that bound what a flood of peers may cost and
// benchmarks that report it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace quenlaris::test {

// Resident set size in bytes (0 when /proc cannot be read).
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A field of /proc/self/status given in kB ("VmRSS", "VmHWM": the peak), in bytes; 0 when unreadable.
inline std::size_t status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// The peak resident size since the last reset_peak (or the start), in bytes.
inline std::size_t peak_resident() { return status_bytes("VmHWM"); }

// Starts the peak over from the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quenlaris::test
