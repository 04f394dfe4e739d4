// Shared pieces of the copied-files tests: a log capture, file helpers and a link pair.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "logging/area.h"

namespace quenlaris::test::clipfiles {

namespace stdfs = std::filesystem;

// Every line logged while it lives, message text only.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink_->set_pattern("%v");
        quenlaris::logging::route(sink_, [](std::string_view) { return spdlog::level::trace; });
    }
    bool contains(const std::string& text) const {
        for (const auto& line : sink_->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& line : sink_->last_formatted()) out += line + "\n";
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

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
