#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenlaris::test {

// A private Xvfb server for one test process: picks a free display number itself, keeps its
// state across client disconnects (-noreset) and is killed on destruction.
class Xvfb {
public:
    // `screen` is Xvfb's geometry, for example "1920x1080x24". `extra` goes after the default
    // arguments, so it can undo one of them ("-extension", "XTEST" for a server without XTEST).
    explicit Xvfb(const std::string& screen = "1280x800x24", const std::vector<std::string>& extra = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    // ":N", suitable for xcb_connect or $DISPLAY.
    const std::string& display() const { return display_; }
    // Runs a shell command with DISPLAY set to this server (xrandr, for instance); returns its status.
    int run(const std::string& command) const;
    // The same, answering what the command wrote on its standard output.
    std::string output(const std::string& command) const;

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace quenlaris::test
