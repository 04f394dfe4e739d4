// A viewer's stored preferences reaching a new session through the C interface: the default
// quality in the session's start, and shortcut adaptation in its keys. Control and Command are
// exchanged only when one side is a Mac, so the test plays a host that says it is one, over a
// real QUIC link on loopback, while the library dials it as the app does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/quality.h"
#include "ffi/include/quenlaris.h"
#include "session/viewer_fixture.h"
#include "support/tempdir.h"

namespace {

namespace ts = quenlaris::test::session;
namespace tl = quenlaris::test::link;
namespace lk = quenlaris::transport::link;
namespace pc = quenlaris::proto::control;
namespace ie = quenlaris::proto::input::input_events;
namespace quality = quenlaris::core::quality;
using namespace std::chrono_literals;

constexpr std::uint16_t kLeftControl = 0xE0;
constexpr std::uint16_t kLeftCommand = 0xE3;
constexpr std::uint16_t kKeyC = 0x06;
constexpr std::uint8_t kModControl = 0x02;
constexpr std::uint8_t kModCommand = 0x08;

// The session's event kinds, for the test thread.
struct Kinds {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::uint32_t> seen;

    static void callback(void* user, QlViewerEvent e) {
        auto* k = static_cast<Kinds*>(user);
        std::lock_guard lock(k->mutex);
        k->seen.push_back(e.kind);
        k->cv.notify_all();
    }
    bool wait_for(std::uint32_t kind) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return std::find(seen.begin(), seen.end(), kind) != seen.end(); });
    }
};

class StoredPreferencesTest : public ts::ScriptedHostTest {
protected:
    // A session of `core` that the test, as a Mac host, has greeted, admitted and started; the
    // StartSession it asked with.
    pc::ViewerMsg::StartSession open_session(QlCore* core) {
        endpoint_ = *quenlaris::transport::endpoint::server_endpoint(rt.executor(), tl::loopback());
        auto accepted = tl::start(rt, tl::accept_one(endpoint_));
        const std::string address = "127.0.0.1:" + std::to_string(endpoint_.local_address().port());
        session_ = ql_session_connect(core, address.c_str(), host_id.public_key().to_text().c_str(), "clave-1234",
                                      QL_MODE_CONTROL, 0, &kinds_, &Kinds::callback);
        EXPECT_NE(session_, nullptr);
        auto link = tl::run(rt, lk::accept(tl::wait(accepted), host_id));
        EXPECT_TRUE(link.has_value());
        if (!session_ || !link) return {};
        host.emplace(std::move(*link));
        greet("macos 14.5");
        send(pc::HostMsg::AuthResult{pc::AuthOutcome::Accepted{}});
        auto start = expect<pc::ViewerMsg::StartSession>();
        send(pc::HostMsg::SessionStarted{start.display, start.mode});
        EXPECT_TRUE(kinds_.wait_for(QL_VIEWER_STARTED));
        return start;
    }

    // Control+C pressed at the viewer, as the host receives it.
    std::vector<quenlaris::proto::input::InputEvent> control_c() {
        ql_session_key(session_, kLeftControl, true, kModControl);
        ql_session_key(session_, kKeyC, true, kModControl);
        return {expect<pc::ViewerMsg::Input>().event, expect<pc::ViewerMsg::Input>().event};
    }

    void close_session() {
        ql_session_free(session_);
        session_ = nullptr;
        host.reset();
        endpoint_.close();
        kinds_.seen.clear();
    }

    void TearDown() override {
        if (session_) close_session();
        ScriptedHostTest::TearDown();
    }

    quenlaris::transport::Endpoint endpoint_;
    QlSession* session_ = nullptr;
    Kinds kinds_;
};

// The first display of the scripted host's greeting is 1920x1080.
pc::QualityPrefs ceiling(quality::QualityPreset preset) { return quality::preset_ceiling(preset, 1920, 1080); }

TEST_F(StoredPreferencesTest, ANewSessionStartsWithTheStoredQualityAndShortcuts) {
    using Input = quenlaris::proto::input::InputEvent;
    const std::vector<Input> swapped{Input(ie::Key{{kLeftCommand}, true, kModCommand}),
                                     Input(ie::Key{{kKeyC}, true, kModCommand})};
    const std::vector<Input> as_pressed{Input(ie::Key{{kLeftControl}, true, kModControl}),
                                        Input(ie::Key{{kKeyC}, true, kModControl})};
    // One session of `core`: what it starts with and what the host gets of Control+C.
    auto expect_session = [&](QlCore* core, quality::QualityPreset preset, const std::vector<Input>& keys) {
        EXPECT_EQ(open_session(core).quality, ceiling(preset));
        EXPECT_EQ(control_c(), keys);
        close_session();
    };
    quenlaris::test::TempDir dir;

    // Out of the box: balanced, and the person's Control is the Mac's Command.
    QlCore* core = ql_core_new(dir.path().c_str());
    ASSERT_NE(core, nullptr);
    expect_session(core, quality::QualityPreset::Balanced, swapped);
    ASSERT_TRUE(ql_viewer_set_default_quality(core, QL_QUALITY_SPEED));
    ASSERT_TRUE(ql_viewer_set_adapt_shortcuts(core, false));
    ql_core_free(core);

    // What was stored is what a session of a core opened afterwards uses.
    core = ql_core_new(dir.path().c_str());
    ASSERT_NE(core, nullptr);
    expect_session(core, quality::QualityPreset::Speed, as_pressed);

    // A change reaches the next session of the same core.
    ASSERT_TRUE(ql_viewer_set_default_quality(core, QL_QUALITY_QUALITY));
    ASSERT_TRUE(ql_viewer_set_adapt_shortcuts(core, true));
    expect_session(core, quality::QualityPreset::Quality, swapped);
    ql_core_free(core);
}

}  // namespace
