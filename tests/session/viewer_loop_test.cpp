// The viewer session against a host played by the test over a real QUIC link on loopback.

#include "session/viewer_fixture.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/tempdir.h"

namespace quenlaris::test::session {
namespace {

using pc::AuthOutcome;
using pc::DisconnectReason;
using pc::HostMsg;
using pc::ViewerMsg;
using Event = vw::ViewerEvent;
namespace ie = proto::input::input_events;

bool is_connected(const Event& e) { return std::holds_alternative<Event::Connected>(e); }

// Ways a session ends before it starts: what the host does after the greeting, what the viewer
// reports and returns.
TEST_F(ScriptedHostTest, EndsBeforeTheStartWithTheRightReason) {
    struct Case {
        const char* name;
        pc::SessionMode mode;
        std::function<void(ScriptedHostTest&)> host;
        bool connected;
        std::optional<AuthOutcome> auth;
        DisconnectReason reason;
    };
    const Case cases[] = {
        {"newer protocol", pc::SessionMode::Control,
         [](ScriptedHostTest& t) {
             t.expect<ViewerMsg::Hello>();
             auto w = t.welcome_of();
             w.version = 2;
             t.send(w);
         },
         false, std::nullopt, DisconnectReason::VersionMismatch},
        {"files only on an old host", pc::SessionMode::FilesOnly,
         [](ScriptedHostTest& t) {
             t.expect<ViewerMsg::Hello>();
             auto w = t.welcome_of();
             w.capabilities = pc::Capabilities::defaults();  // no file-only sessions
             t.send(w);
         },
         false, std::nullopt, DisconnectReason::VersionMismatch},
        {"wrong password", pc::SessionMode::Control,
         [](ScriptedHostTest& t) {
             EXPECT_EQ(t.greet().password, std::optional<std::string>("clave-1234"));
             t.send(HostMsg::AuthResult{AuthOutcome::Password{}});
         },
         true, AuthOutcome{AuthOutcome::Password{}}, DisconnectReason::AuthFailed},
        {"back-off", pc::SessionMode::Control,
         [](ScriptedHostTest& t) {
             t.greet();
             t.send(HostMsg::AuthResult{AuthOutcome::TooManyAttempts{4000}});
         },
         true, AuthOutcome{AuthOutcome::TooManyAttempts{4000}}, DisconnectReason::AuthFailed},
        {"goodbye while greeting", pc::SessionMode::Control,
         [](ScriptedHostTest& t) {
             t.expect<ViewerMsg::Hello>();
             t.send(HostMsg::Goodbye{DisconnectReason::IdleTimeout});
         },
         false, std::nullopt, DisconnectReason::IdleTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vw::ViewerConfig config;
        config.mode = c.mode;
        config.password = "clave-1234";
        open(config);
        c.host(*this);
        auto result = viewer->finished();
        ASSERT_TRUE(result.has_value()) << core::session_error::to_string(result.error());
        EXPECT_EQ(*result, c.reason);
        // Everything the session emitted, in order.
        std::vector<Event> emitted;
        while (auto e = viewer->next_event([](const Event&) { return true; }, 2s)) emitted.push_back(std::move(*e));
        ASSERT_FALSE(emitted.empty());
        ASSERT_TRUE(std::holds_alternative<Event::Disconnected>(emitted.back()));
        EXPECT_EQ(std::get<Event::Disconnected>(emitted.back()).reason, c.reason);
        EXPECT_EQ(std::any_of(emitted.begin(), emitted.end(), is_connected), c.connected);
        auto auth = std::find_if(emitted.begin(), emitted.end(),
                                 [](const Event& e) { return std::holds_alternative<Event::Auth>(e); });
        if (c.auth) {
            ASSERT_NE(auth, emitted.end());
            EXPECT_EQ(std::get<Event::Auth>(*auth).outcome, *c.auth);
        } else {
            EXPECT_EQ(auth, emitted.end());
        }
        EXPECT_EQ(*viewer->awake, 0) << "the keep-awake outlived the session";
        TearDown();
    }
}

// The reason a host gives just before its Denied goes out with that Denied; a host that gives
// none (an older one) leaves it unsaid, and a reason sent before the viewer asked counts for nothing.
TEST_F(ScriptedHostTest, TheHostsReasonGoesWithItsDenial) {
    using pc::DenialCause;
    const std::optional<DenialCause> reasons[] = {DenialCause::Refused, DenialCause::NoAnswer,
                                                  DenialCause::NoWayToAsk, std::nullopt};
    for (const auto& reason : reasons) {
        SCOPED_TRACE(reason ? pc::to_string(*reason) : "none");
        open(vw::ViewerConfig{});
        expect<ViewerMsg::Hello>();
        send(HostMsg::Denial{DenialCause::NoWayToAsk});  // before the greeting: not an answer to anything
        send(welcome_of());
        expect<ViewerMsg::Authenticate>();
        send(HostMsg::AuthResult{AuthOutcome::PendingApproval{}});
        EXPECT_EQ(viewer->expect_event<Event::Auth>().denial, std::nullopt);
        if (reason) send(HostMsg::Denial{*reason});
        send(HostMsg::AuthResult{AuthOutcome::Denied{}});
        auto denied = viewer->expect_event<Event::Auth>();
        EXPECT_EQ(denied.outcome, AuthOutcome(AuthOutcome::Denied{}));
        EXPECT_EQ(denied.denial, reason);
        auto result = viewer->finished();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, DisconnectReason::AuthFailed);
        TearDown();
    }
}

TEST_F(ScriptedHostTest, ApprovalThenOneStartAndRepeatsIgnored) {
    vw::ViewerConfig config;
    config.client_name = "Quenlaris/0.4.4 (Visor; id=123456789)";
    config.display = 1;
    open(config);
    auto hello = expect<ViewerMsg::Hello>();
    EXPECT_EQ(hello.client_name, config.client_name);
    EXPECT_EQ(hello.capabilities, pc::Capabilities::defaults());
    send(welcome_of());
    auto connected = viewer->expect_event<Event::Connected>();
    EXPECT_EQ(connected.host_name, "Equipo de prueba");
    EXPECT_EQ(connected.displays.size(), 2u);
    EXPECT_EQ(expect<ViewerMsg::Authenticate>().password, std::nullopt);
    EXPECT_EQ(*viewer->awake, 1);

    send(HostMsg::AuthResult{AuthOutcome::PendingApproval{}});
    EXPECT_EQ(viewer->expect_event<Event::Auth>().outcome, AuthOutcome(AuthOutcome::PendingApproval{}));
    send(HostMsg::AuthResult{AuthOutcome::Accepted{}});
    EXPECT_EQ(viewer->expect_event<Event::Auth>().outcome, AuthOutcome(AuthOutcome::Accepted{}));
    auto start = expect<ViewerMsg::StartSession>();
    EXPECT_EQ(start.display, 1);
    EXPECT_EQ(start.mode, pc::SessionMode::Control);
    // Balanced for the 1280x1024 display streamed first.
    EXPECT_EQ(start.quality, core::quality::preset_ceiling(core::quality::QualityPreset::Balanced, 1280, 1024));

    // A host repeating itself gets no second greeting answer nor a second start.
    send(HostMsg::AuthResult{AuthOutcome::Accepted{}});
    send(welcome_of());
    expect_nothing_pending(501);
    send(HostMsg::SessionStarted{1, pc::SessionMode::Control});
    auto started = viewer->expect_event<Event::Started>();
    EXPECT_EQ(started.stream, 1);
    send(HostMsg::AuthResult{AuthOutcome::Denied{}});  // out of its phase: ignored, no AuthFailed
    expect_nothing_pending(502);

    send(HostMsg::Goodbye{DisconnectReason::UserClosed});
    auto result = viewer->finished();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, DisconnectReason::UserClosed);
}

// A display that does not exist: the host shows display 0 under its own id, and says so in
// SessionStarted; from then on the viewer names that stream, not the one it asked for.
TEST_F(ScriptedHostTest, TheStreamTheHostStartedIsTheOneNamedAfterwards) {
    vw::ViewerConfig config;
    config.display = 5;
    open(config);
    expect<ViewerMsg::Hello>();
    auto w = welcome_of();
    w.displays = {display(0, 2560, 1440), display(1, 1280, 1024)};
    send(w);
    expect<ViewerMsg::Authenticate>();
    send(HostMsg::AuthResult{AuthOutcome::Accepted{}});
    EXPECT_EQ(expect<ViewerMsg::StartSession>().display, 5);
    send(HostMsg::SessionStarted{0, pc::SessionMode::Control});
    EXPECT_EQ(viewer->expect_event<Event::Started>().stream, 0);

    viewer->command(vw::ViewerCommand::RequestKeyframes{});
    EXPECT_EQ(expect<ViewerMsg::KeyframeRequest>().stream, 0);
    expect_nothing_pending(900);  // and for no other stream
    // The ceiling is sized for the display actually shown.
    viewer->command(vw::ViewerCommand::SetQuality{core::quality::QualityPreset::Quality});
    EXPECT_EQ(expect<ViewerMsg::SetQuality>().quality,
              core::quality::preset_ceiling(core::quality::QualityPreset::Quality, 2560, 1440));
}

TEST_F(ScriptedHostTest, HostMessagesAreTakenOnlyInTheirPhase) {
    open();
    greet();
    // Before the start: the host cannot write the viewer's clipboard nor start the session itself.
    send(HostMsg::Clipboard{pc::ClipboardData::Text{"temprano"}});
    send(HostMsg::SessionStarted{0, pc::SessionMode::Control});
    viewer->key(ie::Key{{4}, true, 0});
    expect_nothing_pending(600);
    {
        std::lock_guard lock(viewer->clipboard->mutex);
        EXPECT_FALSE(viewer->clipboard->clipboard.read().has_value());
    }
    EXPECT_FALSE(viewer->next_event([](const Event& e) { return std::holds_alternative<Event::Started>(e); }, 300ms));

    send(HostMsg::AuthResult{AuthOutcome::Accepted{}});
    auto start = expect<ViewerMsg::StartSession>();
    send(HostMsg::SessionStarted{start.display, start.mode});
    viewer->expect_event<Event::Started>();
    send(HostMsg::Clipboard{pc::ClipboardData::Text{"después"}});
    expect_nothing_pending(601);
    std::lock_guard lock(viewer->clipboard->mutex);
    EXPECT_EQ(viewer->clipboard->clipboard.read(),
              platform::clipboard::ClipboardContent(platform::clipboard::ClipboardContent::Text{"después"}));
}

TEST_F(ScriptedHostTest, InputIsAdaptedToTheHostAndPastesCarryTheClipboard) {
    vw::ViewerTimings timings;
    timings.clipboard = std::chrono::hours(1);  // only the paste looks at the clipboard here
    open({}, timings);
    // Before the start input is dropped, the input target is not.
    greet("macos 14.5");
    viewer->key(ie::Key{{4}, true, 0});
    viewer->command(vw::ViewerCommand::SetInputTarget{1});
    EXPECT_EQ(expect<ViewerMsg::SetInputTarget>().stream, 1);
    send(HostMsg::AuthResult{AuthOutcome::Accepted{}});
    auto start = expect<ViewerMsg::StartSession>();
    send(HostMsg::SessionStarted{start.display, start.mode});
    viewer->expect_event<Event::Started>();

    // Control+V towards a Mac host becomes Command+V, after the new local clipboard text.
    {
        std::lock_guard lock(viewer->clipboard->mutex);
        viewer->clipboard->clipboard.external(platform::clipboard::ClipboardContent::Text{"pegado"});
    }
    viewer->key(ie::Key{{0xE0}, true, proto::input::kModControl});
    viewer->key(ie::Key{{0x19}, true, proto::input::kModControl});
    EXPECT_EQ(expect<ViewerMsg::Input>().event, proto::input::InputEvent(ie::Key{{0xE3}, true, proto::input::kModCommand}));
    EXPECT_EQ(expect<ViewerMsg::Clipboard>().data, pc::ClipboardData(pc::ClipboardData::Text{"pegado"}));
    EXPECT_EQ(expect<ViewerMsg::Input>().event, proto::input::InputEvent(ie::Key{{0x19}, true, proto::input::kModCommand}));
    viewer->key(ie::PointerButton{0.5f, 0.25f, 0, true, 0});
    EXPECT_EQ(expect<ViewerMsg::Input>().event, proto::input::InputEvent(ie::PointerButton{0.5f, 0.25f, 0, true, 0}));
}

// What the viewer's clipboard and keys may reach, by mode: only a session in full control shares
// them; a view-only session keeps what the person copies and types on this machine.
TEST_F(ScriptedHostTest, ClipboardAndInputLeaveOnlyInControl) {
    for (auto mode : {pc::SessionMode::Control, pc::SessionMode::ViewOnly}) {
        SCOPED_TRACE(pc::to_string(mode));
        vw::ViewerConfig config;
        config.mode = mode;
        open(config);
        start_session();
        {
            std::lock_guard lock(viewer->clipboard->mutex);
            viewer->clipboard->clipboard.external(platform::clipboard::ClipboardContent::Text{"secreto"});
        }
        viewer->key(ie::Key{{4}, true, 0});
        if (mode == pc::SessionMode::Control) {
            // Whichever comes first, the key or the clipboard look, both arrive.
            std::set<std::size_t> seen;
            for (int i = 0; i < 2; ++i) {
                auto m = next();
                ASSERT_TRUE(m.has_value());
                seen.insert(m->index());
            }
            EXPECT_TRUE(seen.contains(ViewerMsg(ViewerMsg::Clipboard{}).index()));
            EXPECT_TRUE(seen.contains(ViewerMsg(ViewerMsg::Input{}).index()));
        } else {
            std::this_thread::sleep_for(1200ms);  // two clipboard looks at least
            expect_nothing_pending(700);
        }
        TearDown();
    }
}

TEST_F(ScriptedHostTest, CommandsClockAndReports) {
    open();
    expect<ViewerMsg::Hello>();
    EXPECT_EQ(expect<ViewerMsg::ClockProbe>().seq, 1u);  // probes go out before any answer
    send(welcome_of());
    expect<ViewerMsg::Authenticate>();
    // Before the start display and privacy commands are dropped, and file requests (which the
    // host would end the session over) are answered here; nothing of them is sent.
    viewer->command(vw::ViewerCommand::SelectDisplay{1});
    viewer->command(vw::ViewerCommand::SetHostPrivacy{true, true});
    viewer->command(vw::ViewerCommand::FsList{9, "/tmp"});
    auto early = viewer->expect_event<Event::FsListing>();
    EXPECT_EQ(early.id, 9u);
    ASSERT_FALSE(early.listing.has_value());
    EXPECT_EQ(early.listing.error(), vw::kNotStartedText);
    send(HostMsg::AuthResult{AuthOutcome::Accepted{}});
    auto start = expect<ViewerMsg::StartSession>();
    send(HostMsg::SessionStarted{start.display, start.mode});
    viewer->expect_event<Event::Started>();

    viewer->command(vw::ViewerCommand::FsList{9, "/tmp"});
    EXPECT_EQ(expect<ViewerMsg::Fs>().request, pc::FsRequest(pc::FsRequest::List{9, "/tmp"}));
    viewer->command(vw::ViewerCommand::SetHostPrivacy{true, false});
    EXPECT_EQ(expect<ViewerMsg::SetHostPrivacy>(), (ViewerMsg::SetHostPrivacy{true, false}));
    viewer->command(vw::ViewerCommand::SetDisplays{{0, 1}});
    EXPECT_EQ(expect<ViewerMsg::SetDisplays>().streams, (std::vector<std::uint8_t>{0, 1}));
    viewer->command(vw::ViewerCommand::RequestKeyframes{});
    EXPECT_EQ(expect<ViewerMsg::KeyframeRequest>().stream, 0);
    EXPECT_EQ(expect<ViewerMsg::KeyframeRequest>().stream, 1);
    // Quality for the largest streamed display (1920x1080 here).
    viewer->command(vw::ViewerCommand::SetQuality{core::quality::QualityPreset::Quality});
    EXPECT_EQ(expect<ViewerMsg::SetQuality>().quality.kbps, 12000u);
    viewer->command(vw::ViewerCommand::SetVideoPaused{true});
    viewer->command(vw::ViewerCommand::SetVideoPaused{true});
    viewer->command(vw::ViewerCommand::DropFiles{{}, 0.5f, 0.5f});
    EXPECT_TRUE(expect<ViewerMsg::SetVideoPaused>().paused);
    // Paused, the viewer keeps quiet: over several probe and report periods nothing precedes the
    // answer to our own probe, periodic messages included.
    std::this_thread::sleep_for(1200ms);
    send(HostMsg::ClockProbe{800, 42});
    auto quiet = next(true);
    ASSERT_TRUE(quiet.has_value());
    ASSERT_TRUE(std::holds_alternative<ViewerMsg::ClockReply>(*quiet)) << "variant " << quiet->index();
    EXPECT_EQ(std::get<ViewerMsg::ClockReply>(*quiet).seq, 800u);
    viewer->command(vw::ViewerCommand::SetVideoPaused{false});
    EXPECT_FALSE(expect<ViewerMsg::SetVideoPaused>().paused);

    // File-system answers become events with the shown texts.
    send(HostMsg::FsResponse{pc::FsReply::Listing{9, std::unexpected(pc::FsError{pc::FsError::NotFound{}})}});
    auto listing = viewer->expect_event<Event::FsListing>();
    EXPECT_EQ(listing.id, 9u);
    ASSERT_FALSE(listing.listing.has_value());
    EXPECT_EQ(listing.listing.error(), "No se encontró.");
    send(HostMsg::FsResponse{pc::FsReply::Done{10, {}}});
    auto done = viewer->expect_event<Event::FsDone>();
    EXPECT_EQ(done.id, 10u);
    EXPECT_EQ(done.error, std::nullopt);

    // The host's probe is answered with its own sequence and time echoed.
    send(HostMsg::ClockProbe{7, 123456});
    auto reply = expect<ViewerMsg::ClockReply>();
    EXPECT_EQ(reply.seq, 7u);
    EXPECT_EQ(reply.echoed, 123456u);

    // Answering the viewer's probes gives it a round trip; reports and statistics follow.
    for (int i = 0; i < 3; ++i) {
        auto p = expect<ViewerMsg::ClockProbe>();
        send(HostMsg::ClockReply{p.seq, p.time_us, 5'000'000});
    }
    auto report = expect<ViewerMsg::QualityReport>();
    EXPECT_EQ(report.loss, 0.0f);
    EXPECT_EQ(report.frames, 0u);
    auto stats = viewer->expect_event<Event::Stats>();
    EXPECT_EQ(stats.fps, 0.0f);
    EXPECT_EQ(stats.kbps, 0u);
}

TEST_F(ScriptedHostTest, GarbageIsIgnoredAndFileNoticesBecomeEvents) {
    open();
    start_session();
    send_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    quenlaris::test::TempDir dir;
    std::ofstream(dir.path() / "informe.txt") << std::string(1000, 'x');
    // A file to send is announced with its size; its outcome is the host's.
    viewer->command(vw::ViewerCommand::SendFile{3, dir.path() / "informe.txt"});
    auto outgoing = viewer->expect_event<Event::FileOutgoing>();
    EXPECT_EQ(outgoing.id, 3u);
    EXPECT_EQ(outgoing.name, "informe.txt");
    EXPECT_EQ(outgoing.size, 1000u);
    viewer->command(vw::ViewerCommand::SendFile{4, dir.path() / "informe.txt"});
    EXPECT_EQ(viewer->expect_event<Event::FileOutgoing>().id, 4u);
    // Notices of transfers this side does not have, and clipboard transfers (top bit set, which
    // report through their own notifier), change nothing.
    send(HostMsg::File{pc::FileMsg::Abort{77, pc::FileAbort::WriteFailed}});
    send(HostMsg::File{pc::FileMsg::Done{0x8000'0001u}});
    send(HostMsg::File{pc::FileMsg::Abort{3, pc::FileAbort::WriteFailed}});
    auto failed = viewer->expect_event<Event::FileFailed>();
    EXPECT_EQ(failed.id, 3u);
    EXPECT_EQ(failed.reason, "WriteFailed");
    send(HostMsg::File{pc::FileMsg::Done{4}});
    send(HostMsg::File{pc::FileMsg::Done{3}});  // the transfer had its outcome already
    auto complete = viewer->expect_event<Event::FileComplete>();
    EXPECT_EQ(complete.id, 4u);
    EXPECT_FALSE(complete.path.has_value());
    viewer->command(vw::ViewerCommand::SendFile{6, dir.path() / "no-existe"});
    auto missing = viewer->expect_event<Event::FileFailed>();
    EXPECT_EQ(missing.id, 6u);
    EXPECT_EQ(missing.reason, "error de disco: No such file or directory");

    // The host's cause comes before its Abort and is the one outcome, in words; a cause without
    // words leaves the Abort's code, as from a host that tells none.
    struct CauseCase { std::uint32_t id; pc::FileFailure cause; const char* reason; };
    const CauseCase causes[] = {
        {10, pc::FileFailure::NotFound, "no existe en el otro equipo"},
        {11, pc::FileFailure::NoSpace, "no queda espacio en el otro equipo"},
        {12, pc::FileFailure::NoFolder, "sin carpeta de descargas en el otro equipo"},
        {13, pc::FileFailure::NotAllowed, "el otro equipo no tiene permiso ahí"},
        {14, pc::FileFailure::Other, "WriteFailed"},
    };
    for (const auto& c : causes) {
        SCOPED_TRACE(c.id);
        viewer->command(vw::ViewerCommand::SendFile{c.id, dir.path() / "informe.txt"});
        EXPECT_EQ(viewer->expect_event<Event::FileOutgoing>().id, c.id);
        send(HostMsg::File{pc::FileMsg::Failed{c.id, c.cause}});
        send(HostMsg::File{pc::FileMsg::Abort{c.id, pc::FileAbort::WriteFailed}});
        auto told = viewer->expect_event<Event::FileFailed>();
        EXPECT_EQ(told.id, c.id);
        EXPECT_EQ(told.reason, c.reason);
    }
    // Each had one outcome: the next event is the next transfer's.
    viewer->command(vw::ViewerCommand::SendFile{15, dir.path() / "informe.txt"});
    // Answered only once the viewer has the transfer: a Done it does not know yet counts for nothing.
    EXPECT_EQ(viewer->expect_event<Event::FileOutgoing>().id, 15u);
    send(HostMsg::File{pc::FileMsg::Done{15}});
    auto after = viewer->next_event([](const Event& e) {
        return std::holds_alternative<Event::FileFailed>(e) || std::holds_alternative<Event::FileComplete>(e);
    }, 10s);
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(std::holds_alternative<Event::FileComplete>(*after));
    EXPECT_EQ(std::get<Event::FileComplete>(*after).id, 15u);
}

// The statistics say how long the host has been silent: nothing answers the viewer's probes and
// no frame comes, so the figure grows from one report to the next; a clock reply resets it.
TEST_F(ScriptedHostTest, StatisticsTellHowLongTheHostHasBeenQuiet) {
    vw::ViewerTimings timings;
    timings.probe = 20ms;
    timings.report = 150ms;
    open({}, timings);
    start_session();
    auto first = viewer->expect_event<Event::Stats>();
    auto second = viewer->expect_event<Event::Stats>();
    EXPECT_GE(second.quiet_ms, 150u);
    EXPECT_GT(second.quiet_ms, first.quiet_ms);
    auto p = expect<ViewerMsg::ClockProbe>();
    send(HostMsg::ClockReply{p.seq, p.time_us, 5'000'000});
    // The first report after the reply was heard.
    for (;;) {
        auto s = viewer->expect_event<Event::Stats>();
        if (s.quiet_ms < second.quiet_ms) {
            EXPECT_LT(s.quiet_ms, 150u + 50u);
            break;
        }
        ASSERT_GT(s.quiet_ms, second.quiet_ms) << "the figure neither grew nor restarted";
        second = s;
    }
}

// Key-frame requests of one stream are spaced: reasons to ask that come within the limit of the
// last request are held back (each would cost the host a key frame), the next one after it asks.
TEST_F(ScriptedHostTest, KeyFrameRequestsOfAStreamAreSpacedByTheLimit) {
    vw::ViewerTimings timings;
    timings.report = std::chrono::hours(1);  // no periodic key-frame reminders here
    timings.keyframe_interval = 1500ms;
    open({}, timings);
    start_session();
    auto format = [&] {
        send(HostMsg::StreamFormat{0, pc::VideoCodec::H264, 640, 360, {1, 2, 3}});
        EXPECT_EQ(viewer->expect_event<Event::StreamFormat>().width, 640u);
    };
    // A key frame the app is shown; a format after it leaves the app's new decoder without one.
    auto shown_key = [&](std::uint32_t ts) {
        lk::OutgoingFrame f;
        f.stream = 0;
        f.timestamp = ts;
        f.key = true;
        f.data = std::make_shared<const lk::Bytes>(lk::Bytes(3000, 0x65));
        ASSERT_TRUE(host->handle.send_frame(std::move(f)).has_value());
        auto shown = viewer->next_event([](const Event& e) { return std::holds_alternative<Event::Frame>(e); }, 20s);
        ASSERT_TRUE(shown.has_value());
        EXPECT_TRUE(std::get<Event::Frame>(*shown).key);
    };
    format();
    shown_key(1000);
    const auto before = vw::key_request_tally();
    format();
    EXPECT_EQ(expect<ViewerMsg::KeyframeRequest>().stream, 0);
    shown_key(2000);
    format();
    expect_nothing_pending(901);  // held back
    const auto held = vw::key_request_tally();
    EXPECT_EQ(held.new_format - before.new_format, 1u);
    EXPECT_EQ(held.held_back - before.held_back, 1u);
    std::this_thread::sleep_for(1600ms);
    shown_key(3000);
    format();
    EXPECT_EQ(expect<ViewerMsg::KeyframeRequest>().stream, 0);
}

// Video and control travel apart: a key frame that outruns its stream's format cannot be shown,
// so the viewer holds the stream and asks for another key frame once the format is there.
TEST_F(ScriptedHostTest, AFrameBeforeItsFormatIsHeldAndAKeyFrameAskedFor) {
    vw::ViewerTimings timings;
    timings.report = std::chrono::hours(1);  // no periodic key-frame reminders here
    open({}, timings);
    start_session();
    auto frame = [&](bool key, std::uint32_t ts) {
        lk::OutgoingFrame f;
        f.stream = 0;
        f.timestamp = ts;
        f.key = key;
        f.data = std::make_shared<const lk::Bytes>(lk::Bytes(3000, key ? 0x65 : 0x41));
        ASSERT_TRUE(host->handle.send_frame(std::move(f)).has_value());
    };
    auto next_frame = [&](std::chrono::milliseconds limit) {
        return viewer->next_event([](const Event& e) { return std::holds_alternative<Event::Frame>(e); }, limit);
    };
    frame(true, 1000);
    frame(false, 2000);
    EXPECT_FALSE(next_frame(1500ms)) << "a frame without its format reached the app";
    send(HostMsg::StreamFormat{0, pc::VideoCodec::H264, 640, 360, {1, 2, 3}});
    EXPECT_EQ(viewer->expect_event<Event::StreamFormat>().width, 640u);
    EXPECT_EQ(expect<ViewerMsg::KeyframeRequest>().stream, 0);
    frame(false, 3000);  // still held: its references are gone
    frame(true, 4000);
    auto shown = next_frame(20s);
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(std::get<Event::Frame>(*shown).key);
    frame(false, 5000);
    shown = next_frame(20s);
    ASSERT_TRUE(shown.has_value());
    EXPECT_FALSE(std::get<Event::Frame>(*shown).key);
}

TEST_F(ScriptedHostTest, ControlStreamEndingWithTheConnectionOpenIsARevocation) {
    open();
    start_session();
    host.reset();  // the host lets go of its link; the connection stays open (host_conn)
    auto result = viewer->finished();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, DisconnectReason::HostRevoked);
    EXPECT_EQ(viewer->expect_event<Event::Disconnected>().reason, DisconnectReason::HostRevoked);
}

// A host that refuses and closes at once: the refusal and its reason arrive before the
// connection's end, and count, however long the viewer takes over what came before them. Many
// clock probes ahead of the refusal keep the viewer busy (each answer fails once the connection
// is gone) while the video channel reports the close.
TEST_F(ScriptedHostTest, WhatTheHostSaidBeforeClosingCountsOverTheClose) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        vw::ViewerConfig config;
        config.password = "clave-1234";
        open(config);
        greet();
        send(HostMsg::AuthResult{AuthOutcome::PendingApproval{}});
        viewer->expect_event<Event::Auth>();
        // One burst, so that the viewer still has most of it to read when the close arrives.
        std::vector<lk::Bytes> burst;
        for (std::uint32_t i = 0; i < 500; ++i) burst.push_back(*proto::framing::encode(HostMsg(HostMsg::ClockProbe{i, 42})));
        burst.push_back(*proto::framing::encode(HostMsg(HostMsg::Denial{pc::DenialCause::NoAnswer})));
        burst.push_back(*proto::framing::encode(HostMsg(HostMsg::AuthResult{AuthOutcome::Denied{}})));
        burst.push_back(*proto::framing::encode(HostMsg(HostMsg::Goodbye{DisconnectReason::AuthFailed})));
        ASSERT_TRUE(run(rt, [](lk::LinkHandle handle, std::vector<lk::Bytes> burst) -> asio::awaitable<bool> {
            for (auto& body : burst) {
                if (!co_await handle.send_control(std::move(body))) co_return false;
            }
            co_return true;
        }(host->handle, std::move(burst))));
        // The host lets go of everything: the connection closes once its last words are delivered.
        host.reset();
        host_conn = {};
        auto denied = viewer->expect_event<Event::Auth>();
        EXPECT_EQ(denied.outcome, AuthOutcome(AuthOutcome::Denied{}));
        EXPECT_EQ(denied.denial, std::optional(pc::DenialCause::NoAnswer));
        auto result = viewer->finished();
        ASSERT_TRUE(result.has_value()) << core::session_error::to_string(result.error());
        EXPECT_EQ(*result, DisconnectReason::AuthFailed);
        viewer->stop(rt);
        viewer.reset();
    }
}

TEST_F(ScriptedHostTest, AHostThatNeverStartsTheSessionIsGivenUp) {
    vw::ViewerTimings timings;
    timings.start_limit = 1500ms;
    open({}, timings);
    greet();
    send(HostMsg::AuthResult{AuthOutcome::PendingApproval{}});  // and never decides
    auto result = viewer->finished();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, DisconnectReason::IdleTimeout);
    EXPECT_EQ(viewer->expect_event<Event::Disconnected>().reason, DisconnectReason::IdleTimeout);
}

}  // namespace
}  // namespace quenlaris::test::session
