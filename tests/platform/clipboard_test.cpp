// The clipboard service against another X client (xclip) on a private Xvfb.
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace quenlaris::platform::clipboard {
namespace {

using namespace std::chrono_literals;

// One X server for the suite: the clipboard service of a display lives as long as the process.
class ClipboardX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb_ = new test::Xvfb("640x480x24"); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(xvfb_->ok()); }

    // Runs a shell command against the display and answers its standard output.
    static std::string sh(const std::string& command) { return xvfb_->output(command); }

    // Another application takes the clipboard with `data` offered as `target` only.
    void offer(const std::string& target, const std::string& data) {
        const auto file = dir_.path() / "offer";
        std::ofstream(file, std::ios::binary) << data;
        ASSERT_EQ(xvfb_->run("xclip -selection clipboard -t '" + target + "' -i " + file.string() +
                             " >/dev/null 2>&1"),
                  0);
    }

    std::string fetch(const std::string& target) {
        return sh("xclip -selection clipboard -t '" + target + "' -o 2>/dev/null");
    }

    // Polls until a change is reported (or gives up after a generous while).
    static std::optional<ClipboardContent> wait_change(Clipboard& c) {
        for (int i = 0; i < 200; ++i) {
            if (auto got = c.poll_external_change()) return got;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    static test::Xvfb* xvfb_;
    test::TempDir dir_;
};

test::Xvfb* ClipboardX11::xvfb_ = nullptr;

std::string random_png(std::size_t size) {
    std::string data = "\x89PNG\r\n\x1a\n";
    std::mt19937 rng(7);
    while (data.size() < size) data.push_back(static_cast<char>(rng()));
    return data;
}

TEST_F(ClipboardX11, AnotherApplicationsTextIsReportedOnce) {
    auto clip = open_clipboard(xvfb_->display());
    offer("UTF8_STRING", "hola ñandú");
    auto got = wait_change(*clip);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ClipboardContent(ClipboardContent::Text{"hola ñandú"}));
    EXPECT_EQ(clip->poll_external_change(), std::nullopt);
    EXPECT_EQ(clip->read(), got);

    // A clipboard made now does not report what is already there.
    auto later = open_clipboard(xvfb_->display());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(later->poll_external_change(), std::nullopt);
}

TEST_F(ClipboardX11, OwnWritesAreServedButNotReported) {
    auto clip = open_clipboard(xvfb_->display());
    auto other_session = open_clipboard(xvfb_->display());
    clip->write(ClipboardContent::Text{"texto nuestro €"});
    EXPECT_EQ(fetch("UTF8_STRING"), "texto nuestro €");
    EXPECT_EQ(fetch("STRING"), "texto nuestro ?");
    EXPECT_EQ(clip->poll_external_change(), std::nullopt);
    EXPECT_EQ(clip->read(), ClipboardContent(ClipboardContent::Text{"texto nuestro €"}));
    // Another session of this process sees it as a change of the clipboard.
    EXPECT_EQ(wait_change(*other_session), ClipboardContent(ClipboardContent::Text{"texto nuestro €"}));
}

TEST_F(ClipboardX11, CopiedFilesBothWaysKeepPathBytes) {
    auto clip = open_clipboard(xvfb_->display());
    // "é" decomposed (NFD), a blank and a '%': the bytes must survive unchanged.
    const std::filesystem::path a = "/tmp/cafe\xCC\x81 uno.txt", b = "/home/ana/100%/dos";
    clip->write(ClipboardContent::Files{{a, b}});
    EXPECT_EQ(fetch("text/uri-list"), "file:///tmp/cafe%CC%81%20uno.txt\r\nfile:///home/ana/100%25/dos\r\n");
    EXPECT_EQ(fetch("x-special/gnome-copied-files"),
              "copy\nfile:///tmp/cafe%CC%81%20uno.txt\nfile:///home/ana/100%25/dos");
    EXPECT_EQ(fetch("UTF8_STRING"), "cafe\xCC\x81 uno.txt\ndos");
    EXPECT_EQ(clip->poll_external_change(), std::nullopt);

    offer("text/uri-list", "# comentario\r\nfile:///tmp/cafe%CC%81%20uno.txt\r\nhttps://example.invalid/x\r\n"
                           "file://localhost/srv/b\r\n");
    auto got = wait_change(*clip);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ClipboardContent(ClipboardContent::Files{{a, "/srv/b"}}));

    offer("x-special/gnome-copied-files", "cut\nfile:///srv/c");
    EXPECT_EQ(wait_change(*clip), ClipboardContent(ClipboardContent::Files{{"/srv/c"}}));
}

TEST_F(ClipboardX11, LargeImagesTravelIncrementallyBothWays) {
    auto clip = open_clipboard(xvfb_->display());
    const std::string png = random_png(5u << 20);
    clip->write(ClipboardContent::Image{{png.begin(), png.end()}});
    const std::string fetched = fetch("image/png");
    EXPECT_EQ(fetched.size(), png.size());
    EXPECT_TRUE(fetched == png);

    const std::string other = random_png((5u << 20) + 17);
    offer("image/png", other);
    auto got = wait_change(*clip);
    ASSERT_TRUE(got);
    auto* image = std::get_if<ClipboardContent::Image>(&*got);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->png.size(), other.size());
    EXPECT_TRUE(std::string(image->png.begin(), image->png.end()) == other);
}

TEST_F(ClipboardX11, UnreadableChangesAreConsumedAndOwnersMayVanish) {
    auto clip = open_clipboard(xvfb_->display());
    offer("image/jpeg", "\xFF\xD8\xFF");
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(clip->poll_external_change(), std::nullopt);
        std::this_thread::sleep_for(50ms);
    }
    offer("UTF8_STRING", "después");
    EXPECT_EQ(wait_change(*clip), ClipboardContent(ClipboardContent::Text{"después"}));

    // An owner that goes away leaves nothing to paste, and nothing is reported.
    const auto pid_file = dir_.path() / "pid";
    ASSERT_EQ(xvfb_->run("sh -c 'printf efímero | xclip -quiet -selection clipboard -i >/dev/null 2>&1 & echo $! > " +
                         pid_file.string() + "'"),
              0);
    EXPECT_EQ(wait_change(*clip), ClipboardContent(ClipboardContent::Text{"efímero"}));
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(std::system(("kill " + pid).c_str()), 0);
    bool emptied = false;
    for (int i = 0; i < 200 && !emptied; ++i) {
        EXPECT_EQ(clip->poll_external_change(), std::nullopt);
        emptied = !clip->read().has_value();
        if (!emptied) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(emptied);
}

TEST(ClipboardWithoutDisplay, HoldsNothing) {
    auto clip = open_clipboard(":9999");
    clip->write(ClipboardContent::Text{"x"});
    EXPECT_EQ(clip->read(), std::nullopt);
    EXPECT_EQ(clip->poll_external_change(), std::nullopt);
}

TEST(ClipboardContentText, Describe) {
    EXPECT_EQ(ClipboardContent(ClipboardContent::Text{"ñandú😀"}).describe(), "texto de 6 caracteres");
    EXPECT_EQ(ClipboardContent(ClipboardContent::Image{{1, 2, 3}}).describe(), "imagen PNG de 3 bytes");
    EXPECT_EQ(ClipboardContent(ClipboardContent::Files{{"/a", "/b"}}).describe(), "2 archivo(s) o carpeta(s)");
}

TEST(UriList, ParsesOnlyLocalFiles) {
    struct Case {
        std::string list;
        std::vector<std::filesystem::path> want;
    } cases[] = {
        {"file:///a%20b\r\nfile:///c\r\n", {"/a b", "/c"}},
        {"copy\nfile:///x", {"/x"}},
        {"file:/just/one\n", {"/just/one"}},
        {"FILE:///upper", {"/upper"}},
        {"file://otra-maquina/x\nhttp://h/y\nfile:///bad%2\nfile:///nul%00x\n#c\n\n", {}},
        {"file:///%C3%B1", {"/\xC3\xB1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(from_uri_list(c.list), c.want) << c.list;
    const std::vector<std::filesystem::path> paths = {"/a b/ñ", "/x%y", "relative"};
    EXPECT_EQ(to_uri_list(paths), "file:///a%20b/%C3%B1\r\nfile:///x%25y\r\n");
    EXPECT_EQ(from_uri_list(to_uri_list(paths)), (std::vector<std::filesystem::path>{"/a b/ñ", "/x%y"}));
}

TEST(MemoryClipboardTest, ReportsExternalChangesOnly) {
    MemoryClipboard m;
    m.write(ClipboardContent::Text{"mío"});
    EXPECT_EQ(m.poll_external_change(), std::nullopt);
    m.external(ClipboardContent::Text{"suyo"});
    EXPECT_EQ(m.poll_external_change(), ClipboardContent(ClipboardContent::Text{"suyo"}));
    EXPECT_EQ(m.poll_external_change(), std::nullopt);
}

}  // namespace
}  // namespace quenlaris::platform::clipboard
