// Runs a program with DISPLAY pointing at a private Xvfb, for tests written in languages that
// cannot use the Xvfb helper themselves:
//
//   ql_with_xvfb [--counter] [--key-probe] [--second-display] [--resetting] [--screen WxHxD] <program> [args...]
//
// --counter draws an 8-bit frame counter in Gray code (blocks of 64 pixels at x = 40 + 72 i,
// y = 40, white for a set bit) and advances it about 20 times a second, so that the screen keeps
// changing in a way a decoded picture can be read back. --key-probe maps a window with the input
// focus and appends one line "press <keycode>" or "release <keycode>" per key event it receives
// to a file named by QL_KEY_PROBE in the program's environment. --second-display starts another
// private Xvfb and names it in QL_SECOND_DISPLAY (for a second machine's programs).
// --resetting lets the server reset whenever its last client leaves, as a bare Xvfb does (atoms
// and all are forgotten); nothing else of the helper stays connected to it then, unless --counter
// or --key-probe is given too. --screen sets the server's geometry (1280x800x24 otherwise).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/painter.h"
#include "support/xvfb.h"
#include "x11_probe.h"

namespace {

constexpr int kBits = 8, kBlockX = 40, kBlockY = 40, kBlockSide = 64, kBlockStep = 72;

class Counter {
public:
    explicit Counter(const std::string& display) : painter_(display) {
        for (int i = 0; i < kBits; ++i) {
            blocks_.push_back(painter_.add({static_cast<std::int16_t>(kBlockX + i * kBlockStep),
                                            static_cast<std::int16_t>(kBlockY), kBlockSide, kBlockSide, 0}));
        }
        painter_.sync();
        thread_ = std::thread([this] {
            std::uint8_t value = 0;
            auto next = std::chrono::steady_clock::now();
            while (running_) {
                ++value;
                const std::uint8_t gray = value ^ (value >> 1);
                for (int i = 0; i < kBits; ++i) painter_.set_colour(blocks_[i], (gray >> i) & 1 ? 0xffffff : 0);
                painter_.sync();
                next += std::chrono::milliseconds(50);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Counter() {
        running_ = false;
        thread_.join();
    }
    bool ok() const { return painter_.ok(); }

private:
    quenlaris::test::Painter painter_;
    std::vector<std::size_t> blocks_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

void append_keys(quenlaris::test::X11Probe& probe, std::FILE* out) {
    for (const auto& e : probe.events()) {
        if (e.type == XCB_KEY_PRESS) std::fprintf(out, "press %u\n", static_cast<unsigned>(e.detail));
        if (e.type == XCB_KEY_RELEASE) std::fprintf(out, "release %u\n", static_cast<unsigned>(e.detail));
    }
    probe.clear();
    std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
    bool counter = false, key_probe = false, second = false, resetting = false;
    std::string screen = "1280x800x24";
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strcmp(argv[first], "--counter") == 0) counter = true;
        else if (std::strcmp(argv[first], "--key-probe") == 0) key_probe = true;
        else if (std::strcmp(argv[first], "--second-display") == 0) second = true;
        else if (std::strcmp(argv[first], "--resetting") == 0) resetting = true;
        else if (std::strcmp(argv[first], "--screen") == 0 && first + 1 < argc) screen = argv[++first];
        else break;
    }
    if (first >= argc) {
        std::fprintf(stderr,
                     "uso: %s [--counter] [--key-probe] [--second-display] [--resetting] [--screen AxHxP] <programa> "
                     "[argumentos...]\n",
                     argv[0]);
        return 2;
    }
    quenlaris::test::Xvfb xvfb(screen, resetting ? std::vector<std::string>{"-reset"} : std::vector<std::string>{});
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no se pudo arrancar Xvfb\n");
        return 1;
    }
    std::unique_ptr<quenlaris::test::Xvfb> other;
    if (second) {
        other = std::make_unique<quenlaris::test::Xvfb>();
        if (!other->ok()) {
            std::fprintf(stderr, "no se pudo arrancar el segundo Xvfb\n");
            return 1;
        }
    }
    std::unique_ptr<Counter> drawing;
    if (counter) {
        drawing = std::make_unique<Counter>(xvfb.display());
        if (!drawing->ok()) {
            std::fprintf(stderr, "no se pudo dibujar el contador\n");
            return 1;
        }
    }
    std::unique_ptr<quenlaris::test::X11Probe> probe;
    std::FILE* keys = nullptr;
    std::string keys_path;
    if (key_probe) {
        // Below the counter, away from its blocks.
        probe = std::make_unique<quenlaris::test::X11Probe>(xvfb.display(), 0, 200, 600, 400);
        const char* tmp = std::getenv("TMPDIR");
        keys_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/ql-keys-" + std::to_string(::getpid());
        keys = std::fopen(keys_path.c_str(), "w");
        if (!probe->ok() || keys == nullptr) {
            std::fprintf(stderr, "no se pudo abrir la sonda de teclas\n");
            return 1;
        }
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        if (key_probe) ::setenv("QL_KEY_PROBE", keys_path.c_str(), 1);
        if (other) ::setenv("QL_SECOND_DISPLAY", other->display().c_str(), 1);
        ::execv(argv[first], argv + first);
        ::_exit(127);
    }
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, key_probe ? WNOHANG : 0);
        if (done == child) break;
        if (done < 0 && errno != EINTR) break;
        if (key_probe) {
            append_keys(*probe, keys);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (keys != nullptr) {
        std::fclose(keys);
        std::remove(keys_path.c_str());
    }
    // The Xvfb servers go with the helper.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
