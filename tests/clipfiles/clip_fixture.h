// Shared pieces of the copied-files tests: the log capture and looks at folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quenlaris::test::clipfiles {

namespace stdfs = std::filesystem;

using LogCapture = quenlaris::test::LogCapture;

// Every path below `root`, relative, folders with a trailing "/".
inline std::set<std::string> tree(const stdfs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        auto rel = stdfs::relative(it->path(), root).string();
        if (it->is_directory() && !it->is_symlink()) rel += "/";
        out.insert(rel);
    }
    return out;
}

// The set folders of an area.
inline std::vector<stdfs::path> set_folders(const stdfs::path& area) {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(area, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace quenlaris::test::clipfiles
