// Whole remote sessions between a real host and a real viewer.

#include "session/e2e_fixture.h"
#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace quenlaris::test::session {
namespace {

using pc::AuthOutcome;
using pc::DisconnectReason;
namespace ie = proto::input::input_events;

template <class T>
std::function<bool(const Event&)> is() {
    return [](const Event& e) { return std::holds_alternative<T>(e); };
}

bool has_text(const std::shared_ptr<SharedClipboard::State>& state, const std::string& text) {
    std::lock_guard lock(state->mutex);
    return state->clipboard.read() ==
           std::optional<platform::clipboard::ClipboardContent>(platform::clipboard::ClipboardContent::Text{text});
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

TEST_F(SessionTest, AWholeSessionByPassword) {
    // The probe stands for an application on the host, under the first display's lower half.
    X11Probe probe(xvfb_->display(), 100, 300, 400, 300);
    ASSERT_TRUE(probe.ok());

    auto pol = policy();
    vw::ViewerConfig config;
    config.password = session_password;
    open_session(make_host(pol, x11_services()), config);

    ASSERT_TRUE(pump(is<Event::Connected>()));
    ASSERT_TRUE(pump(is<Event::Started>()));
    ASSERT_TRUE(pump(is<Event::StreamFormat>()));
    EXPECT_EQ(screen.streams[0].format.width, 640u);
    EXPECT_EQ(screen.streams[0].format.height, 720u);

    // The picture follows the client's counter, frame after frame, in order.
    ASSERT_TRUE(watch_counter(10)) << "decoded " << screen.frames << " frames";
    EXPECT_EQ(screen.decode_errors, 0u);
    EXPECT_EQ(screen.no_picture, 0u);
    EXPECT_EQ(screen.unclear, 0u);
    EXPECT_EQ(screen.backwards, 0u);
    EXPECT_EQ(*awake_held, 1);
    EXPECT_EQ(*viewer->awake, 1);

    // A key press and a click of the viewer reach the client on the host.
    viewer->key(ie::Key{{0x04}, true, 0});
    viewer->key(ie::Key{{0x04}, false, 0});
    const float cx = 300.0f / 640.0f, cy = 450.0f / 720.0f;
    viewer->key(ie::PointerMove{cx, cy, 0});
    viewer->key(ie::PointerButton{cx, cy, 0, true, 0});
    viewer->key(ie::PointerButton{cx, cy, 0, false, 0});
    EXPECT_TRUE(probe.wait_for(
        [](const std::vector<ProbeEvent>& events) {
            bool key = false, click = false;
            for (const auto& e : events) {
                if ((e.type & 0x7f) == XCB_KEY_PRESS && e.keysym == 'a') key = true;
                if ((e.type & 0x7f) == XCB_BUTTON_PRESS && e.detail == 1) click = true;
            }
            return key && click;
        },
        std::chrono::seconds(30)));

    // Clipboard text crosses both ways.
    {
        std::lock_guard lock(viewer->clipboard->mutex);
        viewer->clipboard->clipboard.external(platform::clipboard::ClipboardContent::Text{"del visor"});
    }
    EXPECT_TRUE(eventually([&] {
        pump([](const Event&) { return true; }, std::chrono::seconds(1));
        return has_text(clipboard, "del visor");
    }));
    {
        std::lock_guard lock(clipboard->mutex);
        clipboard->clipboard.external(platform::clipboard::ClipboardContent::Text{"del anfitrión"});
    }
    EXPECT_TRUE(eventually([&] {
        pump([](const Event&) { return true; }, std::chrono::seconds(1));
        return has_text(viewer->clipboard, "del anfitrión");
    }));

    // Privacy on and off, as the host's guard answers.
    viewer->command(vw::ViewerCommand::SetHostPrivacy{true, true});
    ASSERT_TRUE(pump(is<Event::HostPrivacy>()));
    viewer->command(vw::ViewerCommand::SetHostPrivacy{false, false});
    ASSERT_TRUE(pump(is<Event::HostPrivacy>()));
    using Req = platform::guard::RecordingGuard::Request;
    EXPECT_EQ(guard->requests(), (std::vector<Req>{{Req::Blank, true}, {Req::Block, true}, {Req::Blank, false},
                                                   {Req::Block, false}}));

    // Paused video stops while the counter goes on; resumed video decodes again.
    // (What was under way may still arrive; then a quiet spell while the counter keeps changing.)
    viewer->command(vw::ViewerCommand::SetVideoPaused{true});
    {
        auto last_frame = std::chrono::steady_clock::now();
        const auto deadline = last_frame + std::chrono::seconds(60);
        bool quiet = false;
        while (!quiet && std::chrono::steady_clock::now() < deadline) {
            auto e = viewer->next_event([](const Event&) { return true; }, std::chrono::milliseconds(200));
            if (e) {
                screen.take(*e);
                if (std::holds_alternative<Event::Frame>(*e)) last_frame = std::chrono::steady_clock::now();
            }
            quiet = std::chrono::steady_clock::now() - last_frame >= std::chrono::milliseconds(1500);
        }
        EXPECT_TRUE(quiet) << "frames kept coming while paused";
    }
    viewer->command(vw::ViewerCommand::SetVideoPaused{false});
    ASSERT_TRUE(watch_counter(5));
    EXPECT_EQ(screen.decode_errors, 0u);
    EXPECT_EQ(screen.no_picture, 0u);
    EXPECT_EQ(screen.unclear, 0u);

    // Switching to the second display: its own format, then its picture with the marker.
    viewer->command(vw::ViewerCommand::SelectDisplay{1});
    ASSERT_TRUE(pump([](const Event& e) {
        const auto* f = std::get_if<Event::StreamFormat>(&e);
        return f != nullptr && f->stream == 1;
    }));
    ASSERT_TRUE(pump([&](const Event& e) {
        const auto* f = std::get_if<Event::Frame>(&e);
        return f != nullptr && f->stream == 1 && screen.last_stream == 1 && screen.last_picture.has_value();
    }));
    EXPECT_GT(Screen::luma(*screen.last_picture, 320, 360), 200);
    EXPECT_LT(Screen::luma(*screen.last_picture, 40, 40), 40);
    EXPECT_EQ(screen.decode_errors, 0u);
    EXPECT_EQ(screen.no_picture, 0u);

    // The viewer closes: the host ends with the viewer's clean goodbye.
    viewer->task.abort();
    auto served = host_finished();
    ASSERT_TRUE(served.has_value()) << core::session_error::to_string(served.error());
    EXPECT_EQ(*served, DisconnectReason::UserClosed);
    EXPECT_TRUE(eventually([&] { return *awake_held == 0 && *viewer->awake == 0; }));
}

TEST_F(SessionTest, ApprovalThenTheHostCloses) {
    std::atomic<int> asked{0};
    h::Approver approver = [this, &asked](h::ApprovalRequest request) {
        EXPECT_EQ(request.caller, "Visor (ID 123 456 789)");
        ++asked;
        auto [tx, rx] = runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
        tx.send(true);
        return std::move(rx);
    };
    vw::ViewerConfig config;
    config.client_name = core::session_text::client_hello_name("Visor", 123456789);
    open_session(make_host(policy(), x11_services(), approver), config);
    ASSERT_TRUE(pump(is<Event::Auth>()));
    ASSERT_TRUE(pump(is<Event::Auth>()));
    ASSERT_TRUE(pump(is<Event::Started>()));
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(watch_counter(3));

    // The host ends its side: its link goes, the connection closes, the viewer hears a revocation.
    host_task.abort();
    auto result = viewer->finished();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, DisconnectReason::HostRevoked);
    ASSERT_TRUE(pump([](const Event& e) { return std::holds_alternative<Event::Disconnected>(e); }));
}

// A real host that does not let the viewer in tells it why, and the viewer hands that on with
// the denial: the person said no, nobody answered in time (the host's wait is short here), or
// nobody could be asked (confirmation required and no one at the host to give it).
TEST_F(SessionTest, TheViewerHearsWhyTheHostDidNotLetItIn) {
    enum class Person { Refuses, Silent, Absent };
    struct Case {
        const char* name;
        Person person;
        pc::DenialCause why;
    };
    const Case cases[] = {
        {"refused", Person::Refuses, pc::DenialCause::Refused},
        {"never answered", Person::Silent, pc::DenialCause::NoAnswer},
        {"nobody to ask", Person::Absent, pc::DenialCause::NoWayToAsk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<runtime::OneShotSender<quenlaris::core::host::ApprovalAnswer>> unanswered;
        std::optional<h::Approver> approver;
        if (c.person != Person::Absent) {
            approver = [this, &mutex, &unanswered, refuses = c.person == Person::Refuses](h::ApprovalRequest) {
                auto [tx, rx] = runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
                if (refuses) {
                    tx.send(false);
                } else {
                    std::lock_guard lock(mutex);
                    unanswered.push_back(std::move(tx));
                }
                return std::move(rx);
            };
        }
        core::config::Settings settings;
        settings.require_confirmation = c.person == Person::Absent;
        auto pol = policy(settings);
        vw::ViewerConfig config;
        if (c.person == Person::Absent) config.password = session_password;
        open_session(make_host(pol, services(), approver), config);
        std::optional<Event::Auth> denied;
        ASSERT_TRUE(pump([&](const Event& e) {
            const auto* auth = std::get_if<Event::Auth>(&e);
            if (auth == nullptr || !std::holds_alternative<AuthOutcome::Denied>(auth->outcome)) return false;
            denied = *auth;
            return true;
        }));
        EXPECT_EQ(denied->denial, std::optional<pc::DenialCause>(c.why));
        auto result = viewer->finished();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, DisconnectReason::AuthFailed);
        TearDown();
    }
}

// Idle time-outs short enough that a session on a dead path ends within a test.
transport::endpoint::Config quick_transport() {
    auto quick = std::make_shared<transport::endpoint::TransportConfig>(**transport::endpoint::transport_config());
    quick->max_idle_timeout = std::chrono::seconds(2);
    quick->keep_alive_interval = std::chrono::milliseconds(500);
    return quick;
}

TEST_F(SessionTest, AHostThatVanishesTimesOut) {
    auto pol = policy();
    vw::ViewerConfig config;
    config.password = session_password;
    open_session(make_host(pol, x11_services()), config, true, quick_transport());
    ASSERT_TRUE(pump(is<Event::Started>()));
    ASSERT_TRUE(watch_counter(3));

    link_parts->shim->set_config(LossyConfig{.drop = 1.0});
    auto result = viewer->finished(std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, DisconnectReason::IdleTimeout);
    ASSERT_TRUE(pump([](const Event& e) {
        const auto* d = std::get_if<Event::Disconnected>(&e);
        return d != nullptr && d->reason == DisconnectReason::IdleTimeout;
    }));
    auto served = host_finished();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, DisconnectReason::IdleTimeout);
}

TEST_F(SessionTest, ASessionFollowsAViewerWhoseNatRebinds) {
    // A session left on the dead path would end within the test.
    auto pol = policy();
    vw::ViewerConfig config;
    config.password = session_password;
    open_session(make_host(pol, x11_services()), config, true, quick_transport());
    ASSERT_TRUE(pump(is<Event::Started>()));
    ASSERT_TRUE(watch_counter(3));

    const auto new_port = link_parts->shim->rebind();
    // Video follows the counter again, and control requests are answered.
    ASSERT_TRUE(watch_counter(10)) << "decoded " << screen.frames << " frames";
    viewer->command(vw::ViewerCommand::SetHostPrivacy{true, true});
    ASSERT_TRUE(pump(is<Event::HostPrivacy>()));
    viewer->command(vw::ViewerCommand::SetHostPrivacy{false, false});
    ASSERT_TRUE(pump(is<Event::HostPrivacy>()));
    EXPECT_EQ(screen.decode_errors, 0u);
    EXPECT_EQ(screen.backwards, 0u);
    // Past two idle time-outs: still the same session.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ended = false;
    pump([&](const Event& e) {
        if (std::holds_alternative<Event::Disconnected>(e)) ended = true;
        return ended || std::chrono::steady_clock::now() >= until;
    }, std::chrono::seconds(30));
    EXPECT_FALSE(ended);
    ASSERT_TRUE(watch_counter(3));
    EXPECT_EQ(link_parts->shim->source_port(), new_port);
}

TEST_F(SessionTest, LossNeverShowsACorruptedPictureAndTheSessionRecovers) {
    auto pol = policy();
    vw::ViewerConfig config;
    config.password = session_password;
    open_session(make_host(pol, x11_services()), config, true);
    link_parts->shim->set_config(LossyConfig{.drop = 0.05, .seed = 7});
    ASSERT_TRUE(pump(is<Event::Started>()));

    // A few seconds at 5 % loss in each direction: pictures may be skipped, never wrong.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    std::uint64_t reports = 0;
    pump([&](const Event& e) {
        if (std::holds_alternative<Event::Stats>(e)) ++reports;
        return std::chrono::steady_clock::now() >= until;
    }, std::chrono::seconds(60));
    EXPECT_GT(link_parts->shim->dropped(), 0u);
    EXPECT_GT(screen.frames, 0u);
    EXPECT_GT(reports, 0u);
    EXPECT_EQ(screen.decode_errors, 0u);
    EXPECT_EQ(screen.no_picture, 0u);
    EXPECT_EQ(screen.unclear, 0u);
    EXPECT_EQ(screen.backwards, 0u);

    // The loss stops: the picture follows the counter again.
    link_parts->shim->set_config(LossyConfig{});
    ASSERT_TRUE(watch_counter(10));
    EXPECT_EQ(screen.decode_errors, 0u);
    EXPECT_EQ(screen.no_picture, 0u);
    EXPECT_EQ(screen.unclear, 0u);
    EXPECT_EQ(screen.backwards, 0u);
}

// Counts what libavcodec reports at error level while it lives (its log is the process's), with
// the first such line for the failure message.
class AvErrors {
public:
    AvErrors() {
        count_ = 0;
        first_[0] = '\0';
        av_log_set_callback(&AvErrors::take);
    }
    ~AvErrors() { av_log_set_callback(av_log_default_callback); }
    std::uint64_t count() const { return count_; }
    std::string first() const {
        std::lock_guard lock(mutex_);
        return first_;
    }

private:
    static void take(void*, int level, const char* format, va_list args) {
        if (level > AV_LOG_ERROR) return;
        if (count_++ != 0) return;
        std::lock_guard lock(mutex_);
        std::vsnprintf(first_, sizeof first_, format, args);
    }
    static inline std::atomic<std::uint64_t> count_{0};
    static inline std::mutex mutex_;
    static inline char first_[256] = {};
};

// The encoder changes speed (each change a new codec with other parameter sets, starting at a key
// frame) while the link loses packets, the control channel's format racing the video's key frame:
// every frame the viewer hands on decodes without a fault libavcodec would report.
TEST_F(SessionTest, SpeedChangesOnALossyLinkDecodeCleanly) {
    codec::detail::set_software_encode_time(std::chrono::milliseconds(20));
    struct Restore {
        ~Restore() { codec::detail::set_software_encode_time(std::chrono::microseconds(0)); }
    } restore;
    AvErrors av_errors;
    screen.strict = true;
    const auto before = codec::key_frame_tally();

    auto pol = policy();
    vw::ViewerConfig config;
    config.password = session_password;
    open_session(make_host(pol, x11_services()), config, true);
    link_parts->shim->set_config(LossyConfig{.drop = 0.03, .reorder = 0.02, .seed = 11});
    ASSERT_TRUE(pump(is<Event::Started>()));

    // The software encoder now takes longer than a frame interval: it steps to superfast, then
    // to ultrafast, two windows of slow frames each.
    pump([&](const Event&) { return codec::key_frame_tally().speed_change >= before.speed_change + 2; },
         std::chrono::seconds(40));
    const auto after = codec::key_frame_tally();
    EXPECT_GE(after.speed_change, before.speed_change + 2);
    watch_counter(20);
    EXPECT_GT(link_parts->shim->dropped(), 0u);
    EXPECT_GT(screen.frames, 0u);
    EXPECT_EQ(screen.decode_errors, 0u);
    EXPECT_EQ(av_errors.count(), 0u) << av_errors.first();
    EXPECT_EQ(screen.unclear, 0u);
    EXPECT_EQ(screen.backwards, 0u);

    // The loss stops: the picture follows the counter again.
    link_parts->shim->set_config(LossyConfig{});
    ASSERT_TRUE(watch_counter(10));
    EXPECT_EQ(screen.decode_errors, 0u);
    EXPECT_EQ(av_errors.count(), 0u) << av_errors.first();
}

// A host too busy to encode every frame in time lowers its frame rate (after its encoder's
// speed), and raises it again once encoding keeps up, without a key frame nobody asked for.
TEST_F(SessionTest, ABusyHostCutsItsFrameRateOnlyWhileEncodingCannotKeepUp) {
    LogCapture logs;
    codec::detail::set_software_encode_time(std::chrono::milliseconds(25));
    struct Restore {
        ~Restore() { codec::detail::set_software_encode_time(std::chrono::microseconds(0)); }
    } restore;
    const auto initial = codec::key_frame_tally();
    auto pol = policy();
    vw::ViewerConfig config;
    config.password = session_password;
    open_session(make_host(pol, x11_services()), config);
    ASSERT_TRUE(pump(is<Event::Started>()));
    ASSERT_TRUE(pump([&](const Event&) { return logs.contains("calidad: SenderOverrun"); }, std::chrono::seconds(40)))
        << logs.all();
    // Both steps to the fastest speed have made their key frames (a key frame is counted when
    // made, a frame after the step).
    ASSERT_TRUE(pump([&](const Event&) { return codec::key_frame_tally().speed_change >= initial.speed_change + 2; },
                     std::chrono::seconds(10)));

    const auto host_before = h::key_request_tally();
    const auto encoder_before = codec::key_frame_tally();
    const auto viewer_before = vw::key_request_tally();
    // Encoding is quick again, however busy the machine running the test is.
    codec::detail::set_software_encode_time(std::chrono::milliseconds(2));
    // The frame rate comes back to the ceiling's in one change once the encoder shows room.
    EXPECT_TRUE(pump([&](const Event&) { return logs.contains("calidad: Recovering -> 4000 kbps, 60 fps"); },
                     std::chrono::seconds(10)))
        << logs.all();
    ASSERT_TRUE(watch_counter(10));
    const auto host_after = h::key_request_tally();
    const auto encoder_after = codec::key_frame_tally();
    const auto viewer_after = vw::key_request_tally();
    // The host made no key frame of its own: no restart, no reopen for the bitrate or for a
    // speed the frames fit without (going back to a slower one waits for a key frame sent
    // anyway).
    EXPECT_EQ(encoder_after.speed_change, encoder_before.speed_change) << logs.all();
    EXPECT_EQ(host_after.quality_restarts, host_before.quality_restarts);
    EXPECT_EQ(encoder_after.rate_change, encoder_before.rate_change);
    EXPECT_EQ(encoder_after.periodic, encoder_before.periodic);
    // A machine busy with other work may lose a frame on the way (one the link could not send, a
    // datagram the socket dropped), and its key frame is rightly asked for; when nothing was lost,
    // nobody asked for one.
    const bool lost_on_the_way = host_after.link != host_before.link || viewer_after.lost != viewer_before.lost ||
                                 viewer_after.gap != viewer_before.gap;
    if (!lost_on_the_way) {
        EXPECT_EQ(host_after.viewer, host_before.viewer);
        EXPECT_EQ(viewer_after.new_format, viewer_before.new_format);
    }
    // Every forced key frame of the process was asked for (counted when asked, made a frame later).
    EXPECT_LE(encoder_after.forced, host_after.viewer + host_after.format + host_after.link);
    EXPECT_EQ(screen.decode_errors, 0u);
}

}  // namespace
}  // namespace quenlaris::test::session
