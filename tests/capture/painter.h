#pragma once
// A small X client of the tests: rectangles of known colours on the screen, recoloured on demand.

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace quenlaris::test {

class Painter {
public:
    struct Rect { std::int16_t x, y; std::uint16_t width, height; std::uint32_t rgb; };

    explicit Painter(const std::string& display);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    bool ok() const { return ok_; }
    // Adds a rectangle (an override-redirect window) and returns its index.
    std::size_t add(const Rect& rect);
    void set_colour(std::size_t index, std::uint32_t rgb);
    // Waits until the server has drawn everything asked so far.
    void sync();

private:
    xcb_connection_t* conn_ = nullptr;
    std::uint32_t root_ = 0, visual_ = 0;
    std::vector<std::uint32_t> windows_;
    bool ok_ = false;
};

}  // namespace quenlaris::test
