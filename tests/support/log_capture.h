// Every line the program logs while a capture lives, every level, message text only.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <string_view>

#include "logging/area.h"

namespace quenlaris::test {

class LogCapture {
public:
    explicit LogCapture(std::size_t lines = 4096)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(lines)) {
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

}  // namespace quenlaris::test
