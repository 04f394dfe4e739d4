// Copied files through the clipboard between two real X displays: the viewer's clipboard service
// on one private Xvfb, the host's on another, xclip as the other application on each, a real host
// and viewer over QUIC on loopback. What xclip reads back on the receiving display must name local
// copies whose bytes are the originals'.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "input/recording.h"
#include "platform/clipboard.h"
#include "clipfiles/clip_fixture.h"
#include "session/e2e_fixture.h"
#include "support/tempdir.h"
#include "support/xvfb.h"
#include "transfer/transfer_fixture.h"

namespace quenlaris::test::clipfiles {
namespace {

namespace fs = std::filesystem;
namespace ie = proto::input::input_events;
namespace pc = proto::control;
namespace vw = core::viewer;
namespace tr = test::transfer;
using session::Event;
using namespace std::chrono_literals;

// A file URI written the way file managers write them: every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path.native()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

// The local paths of a URI list as another application reads it: "file://" URIs (an empty or
// "localhost" host), percent-decoded; comments, blank lines and the GNOME form's first line
// ("copy" or "cut") skipped. A line of any other form makes the list unreadable (none).
std::optional<std::vector<fs::path>> paths_of(const std::string& list) {
    std::vector<fs::path> paths;
    std::size_t start = 0;
    bool first = true;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool was_first = std::exchange(first, false);
        if (line.empty() || line[0] == '#') continue;
        if (was_first && (line == "copy" || line == "cut")) continue;
        std::string rest;
        if (line.starts_with("file:///")) rest = line.substr(7);
        else if (line.starts_with("file://localhost/")) rest = line.substr(16);
        else return std::nullopt;
        std::string bytes;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
                bytes.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                bytes.push_back(rest[i]);
            }
        }
        paths.emplace_back(bytes);
    }
    return paths;
}

// Differences between an original copied item and its copy, as readable lines; empty when the copy
// has the same folders and files, byte for byte, and nothing more.
std::vector<std::string> differences(const fs::path& original, const fs::path& copy) {
    std::vector<std::string> out;
    if (!fs::is_directory(fs::symlink_status(original))) {
        if (!fs::is_regular_file(fs::symlink_status(copy)) || tr::read_all(copy) != tr::read_all(original))
            out.push_back(copy.string() + ": no es el archivo original");
        return out;
    }
    const auto in_original = tree(original), in_copy = tree(copy);
    for (const auto& rel : in_original) {
        if (!in_copy.contains(rel)) out.push_back(rel + ": falta");
        else if (!rel.ends_with("/") && tr::read_all(copy / rel) != tr::read_all(original / rel))
            out.push_back(rel + ": contenido distinto");
    }
    for (const auto& rel : in_copy)
        if (!in_original.contains(rel)) out.push_back(rel + ": sobra");
    return out;
}

// Stands for the application on the host that gets the viewer's paste: when the paste's V
// arrives it reads the host display's clipboard as a file manager would, through another X client.
class PasteReader : public input::RecordingBackend {
public:
    explicit PasteReader(const Xvfb& x) : x_(x) {}
    std::expected<void, input::InputError> key(const input::PostedKey& event) override {
        if (event.usage == 0x19 && event.pressed) {
            auto list = x_.output("xclip -o -selection clipboard -t text/uri-list 2>/dev/null");
            std::lock_guard lock(mutex_);
            at_paste_.push_back(std::move(list));
        }
        return RecordingBackend::key(event);
    }
    std::vector<std::string> at_paste() {
        std::lock_guard lock(mutex_);
        return at_paste_;
    }

private:
    const Xvfb& x_;
    std::mutex mutex_;
    std::vector<std::string> at_paste_;
};

// Two private X displays, one per side, and the clipboard areas of both sides in a temporary
// folder. The host's capture stays the fixture's (synthetic screens) and its input is recorded:
// the displays are here for their clipboards.
class ClipboardFilesX11 : public session::SessionTest {
public:
    static void SetUpTestSuite() {
        host_x_ = new Xvfb("640x480x24");
        viewer_x_ = new Xvfb("640x480x24");
        cache_ = new TempDir();
        // Whatever falls back to the default area lands here too, never in the user's cache.
        ::setenv("XDG_CACHE_HOME", cache_->path().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete viewer_x_;
        delete host_x_;
        delete cache_;
        viewer_x_ = host_x_ = nullptr;
        cache_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(host_x_->ok());
        ASSERT_TRUE(viewer_x_->ok());
    }

    // A control session with each side's clipboard service on its own display.
    void open_control_session() {
        auto pol = policy();  // sets the session password
        auto svc = services();
        svc.clipboard = [d = host_x_->display()] { return platform::clipboard::open_clipboard(d); };
        svc.clipboard_area = host_area();
        svc.injector = [r = paste_reader](input::Rect rect) { return std::make_shared<input::Injector>(r, rect); };
        vw::ViewerConfig config;
        config.password = session_password;
        config.mode = pc::SessionMode::Control;
        open_session(make_host(pol, std::move(svc)), config, false, nullptr,
                     [d = viewer_x_->display()](vw::ViewerServices& s) {
                         s.clipboard = [d] { return platform::clipboard::open_clipboard(d); };
                         s.clipboard_area = viewer_area();
                     });
        ASSERT_TRUE(pump([](const Event& e) { return std::holds_alternative<Event::Started>(e); }));
    }

    // Another application on `x` takes the clipboard with `data` offered as `target` only.
    void offer_with_xclip(const Xvfb& x, const std::string& target, const std::string& data) {
        const auto file = originals_.path() / ("oferta-" + std::to_string(++offers_));
        tr::write_file(file, data);
        ASSERT_EQ(x.run("xclip -selection clipboard -t " + target + " -i '" + file.string() + "' >/dev/null 2>&1"), 0);
    }

    // Another application on `x` copies `paths`, as text/uri-list.
    void copy_with_xclip(const Xvfb& x, const std::vector<fs::path>& paths) {
        std::string list;
        for (const auto& p : paths) list += file_uri(p) + "\r\n";
        offer_with_xclip(x, "text/uri-list", list);
    }

    // Each side's clipboard area.
    static fs::path host_area() { return cache_->path() / "area-anfitrion"; }
    static fs::path viewer_area() { return cache_->path() / "area-visor"; }
    static bool inside(const fs::path& p, const fs::path& area) {
        return fs::weakly_canonical(p).string().starts_with(fs::weakly_canonical(area).string() + "/");
    }

    // What xclip reads on `x` as text/uri-list once it names `count` paths inside `area` (the
    // viewer's events taken meanwhile); none after a generous while.
    std::optional<std::vector<fs::path>> wait_for_copies(const Xvfb& x, std::size_t count, const fs::path& area) {
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto list = x.output("xclip -o -selection clipboard -t text/uri-list 2>/dev/null");
            auto paths = paths_of(list);
            const auto copied = [&](const fs::path& p) { return inside(p, area); };
            if (paths && paths->size() == count && std::ranges::all_of(*paths, copied)) return paths;
            pump([](const Event&) { return false; }, 1s);
        }
        return std::nullopt;
    }

    // Both forms xclip can read on `x` name the same local copies of `originals`, inside the
    // receiving side's clipboard `area`, with the originals' names and bytes. The copies' paths
    // (none when they never came).
    std::vector<fs::path> expect_copies_on(const Xvfb& x, const fs::path& area,
                                           const std::vector<fs::path>& originals) {
        auto listed = wait_for_copies(x, originals.size(), area);
        EXPECT_TRUE(listed.has_value()) << "the files never reached the clipboard of " << x.display();
        if (!listed) return {};
        const auto gnome_list =
            x.output("xclip -o -selection clipboard -t x-special/gnome-copied-files 2>/dev/null");
        EXPECT_TRUE(gnome_list.starts_with("copy\n")) << gnome_list;
        EXPECT_EQ(paths_of(gnome_list), listed);
        for (std::size_t i = 0; i < originals.size(); ++i) {
            const auto& copy = (*listed)[i];
            EXPECT_EQ(copy.filename(), originals[i].filename());
            EXPECT_EQ(differences(originals[i], copy), std::vector<std::string>{}) << copy;
        }
        return *listed;
    }

    // Fotos with two pictures, an empty folder and a nested text, and a loose file whose name
    // needs percent-encoding.
    std::vector<fs::path> make_originals(const std::string& tag) {
        const auto root = originals_.path() / tag;
        fs::create_directories(root / "Fotos" / "z");
        fs::create_directories(root / "Fotos" / "2024");
        tr::write_file(root / "Fotos" / "a.jpg", tr::pattern(300 * 1024, 1));
        tr::write_file(root / "Fotos" / "b.jpg", tr::pattern(3 * 1024 * 1024 + 17, 2));
        tr::write_file(root / "Fotos" / "2024" / "notas.txt", "primera línea\nsegunda\n");
        tr::write_file(root / "nota de ñandú #1.txt", tr::pattern(4096, 3));
        return {root / "Fotos", root / "nota de ñandú #1.txt"};
    }

    static inline Xvfb* host_x_ = nullptr;
    static inline Xvfb* viewer_x_ = nullptr;
    static inline TempDir* cache_ = nullptr;
    std::shared_ptr<PasteReader> paste_reader = std::make_shared<PasteReader>(*host_x_);
    TempDir originals_;
    int offers_ = 0;
};

void press_paste(session::ViewerRun& viewer) {
    viewer.key(ie::Key{{0xE0}, true, proto::input::kModControl});
    viewer.key(ie::Key{{0x19}, true, proto::input::kModControl});
    viewer.key(ie::Key{{0x19}, false, proto::input::kModControl});
    viewer.key(ie::Key{{0xE0}, false, 0});
}

// The harness itself: text another application copies on the viewer's display is offered at
// once and can be pasted by any application on the host's.
TEST_F(ClipboardFilesX11, TextCopiedOnTheViewersDisplayIsReadOnTheHostsDisplay) {
    open_control_session();
    offer_with_xclip(*viewer_x_, "UTF8_STRING", "hola ñandú");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string got;
    while (got != "hola ñandú" && std::chrono::steady_clock::now() < deadline) {
        pump([](const Event&) { return false; }, 1s);
        got = host_x_->output("xclip -o -selection clipboard 2>/dev/null");
    }
    EXPECT_EQ(got, "hola ñandú");
}

TEST_F(ClipboardFilesX11, AFolderCopiedOnTheViewersDisplayIsPastedOnTheHostsAsLocalCopies) {
    open_control_session();
    const auto originals = make_originals("visor");
    copy_with_xclip(*viewer_x_, originals);
    // The session offers the copy on its own; the paste brings it over whether or not the offer
    // went before it (the viewer pushes its clipboard ahead of a paste).
    pump([](const Event&) { return false; }, 2s);
    press_paste(*viewer);
    const auto copies = expect_copies_on(*host_x_, host_area(), originals);
    // The paste was held until then: what it pasted is the copies.
    ASSERT_TRUE(host::eventually([&] { return !paste_reader->at_paste().empty(); }));
    const auto at_paste = paste_reader->at_paste();
    EXPECT_EQ(at_paste.size(), 1u);
    EXPECT_EQ(paths_of(at_paste[0]), std::optional(copies));
}

TEST_F(ClipboardFilesX11, AFolderCopiedOnTheHostsDisplayReachesTheViewersAtOnce) {
    open_control_session();
    const auto originals = make_originals("anfitrion");
    copy_with_xclip(*host_x_, originals);
    // No paste: the viewer fetches what the host offers as soon as it is offered.
    expect_copies_on(*viewer_x_, viewer_area(), originals);
}

}  // namespace
}  // namespace quenlaris::test::clipfiles
