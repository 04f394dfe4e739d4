// The host side of a session against a scripted viewer over a real link on loopback, with the
// synthetic capture, the software encoder and recording input, guard and clipboard.
#include <gtest/gtest.h>

#include <thread>

#include "codec/encoder.h"
#include "crypto/password.h"
#include "support/tempdir.h"
#include "tests/host/host_fixture.h"

namespace {

using namespace quenlaris::test::host;
namespace rt = quenlaris::runtime;
namespace config = quenlaris::core::config;
namespace input = quenlaris::input;
namespace crypto = quenlaris::crypto;
namespace core = quenlaris::core;
namespace codec = quenlaris::codec;
using quenlaris::platform::guard::RecordingGuard;
using Request = RecordingGuard::Request;

pc::ViewerMsg key(std::uint16_t usage, bool pressed, std::uint8_t mods = 0) {
    pc::InputEvent::Key k;
    k.code.usage = usage;
    k.pressed = pressed;
    k.mods = mods;
    return pc::ViewerMsg::Input{pc::InputEvent(k)};
}

class HostSessionTest : public HostFixture {
protected:
    // Round trip through the host's loop: every earlier viewer message has been handled once the
    // reply arrives. Returns the messages that came before the reply.
    std::vector<pc::HostMsg> sync(Session& s, std::uint32_t seq = 77) {
        send(s, pc::ViewerMsg::ClockProbe{seq, 1234});
        std::vector<pc::HostMsg> before;
        for (;;) {
            auto m = next(s, true);
            if (!m) {
                ADD_FAILURE() << "the control channel ended";
                return before;
            }
            if (auto* r = std::get_if<pc::HostMsg::ClockReply>(&*m); r && r->seq == seq) {
                EXPECT_EQ(r->echoed, 1234u);
                return before;
            }
            before.push_back(std::move(*m));
        }
    }

    // The next StreamFormat, skipping other host messages.
    pc::HostMsg::StreamFormat format(Session& s) {
        for (;;) {
            auto m = next(s);
            if (!m) {
                ADD_FAILURE() << "the control channel ended";
                return {};
            }
            if (auto* f = std::get_if<pc::HostMsg::StreamFormat>(&*m)) return *f;
        }
    }
};

// ----- greeting and admission

TEST_F(HostSessionTest, AGreetingOfAnotherVersionGetsOnlyTheGoodbye) {
    for (std::uint16_t version : {0, 2}) {
        SCOPED_TRACE(version);
        auto s = open(make_host(policy(), services()));
        send(s, pc::ViewerMsg::Hello{version, "Quenlaris/9 (x)", pc::Capabilities::defaults()});
        auto first = expect<pc::HostMsg::Goodbye>(s);
        EXPECT_EQ(first.reason, pc::DisconnectReason::VersionMismatch);
        auto r = served(s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, pc::DisconnectReason::VersionMismatch);
    }
}

TEST_F(HostSessionTest, WelcomeDescribesTheHostAndItsDisplays) {
    auto s = open(make_host(policy(), services()));
    auto welcome = greet(s);
    EXPECT_EQ(welcome.version, 1);
    EXPECT_EQ(welcome.host_name, "Anfitrión de prueba");
    EXPECT_EQ(welcome.system, "linux 12");
    EXPECT_EQ(welcome.capabilities, pc::Capabilities::host());
    ASSERT_EQ(welcome.displays.size(), 2u);
    EXPECT_EQ(welcome.displays[0].index, 0);
    EXPECT_EQ(welcome.displays[0].width, 640u);
    EXPECT_TRUE(welcome.displays[0].main);
    EXPECT_EQ(welcome.displays[1].index, 1);
    EXPECT_EQ(welcome.displays[1].height, 240u);
    bye(s);
}

TEST_F(HostSessionTest, TheMachineIsOpenedOnlyForAStartedSessionAndClosedAfterIt) {
    // Mode -> keep-awake, and injector + guard + clipboard opened once started.
    const std::pair<pc::SessionMode, int> cases[] = {
        {pc::SessionMode::Control, 3}, {pc::SessionMode::ViewOnly, 1}, {pc::SessionMode::FilesOnly, 0}};
    for (auto [mode, services_opened] : cases) {
        SCOPED_TRACE(static_cast<int>(mode));
        *opened = 0;
        auto s = open(make_host(policy(), services()));
        admit(s);
        // Greeted and admitted: nothing of the machine is held yet.
        EXPECT_EQ(*awake_held, 0);
        EXPECT_EQ(*opened, 0);
        send(s, pc::ViewerMsg::StartSession{0, mode, pc::VideoCodec::H264, light_quality()});
        expect<pc::HostMsg::SessionStarted>(s);
        EXPECT_EQ(*awake_held, 1);
        EXPECT_EQ(*opened, services_opened);
        bye(s);
        EXPECT_EQ(*awake_held, 0);
    }
}

TEST_F(HostSessionTest, MessagesOutOfOrderEndTheSessionWithoutGoodbye) {
    struct Case {
        std::vector<pc::ViewerMsg> script;
        std::string text;
    };
    const pc::ViewerMsg hello = pc::ViewerMsg::Hello{1, "Quenlaris/0.4.4 (v)", pc::Capabilities::defaults()};
    const std::vector<Case> cases = {
        {{hello, hello}, "el visor mandó Hello fuera de orden"},
        {{pc::ViewerMsg::Authenticate{std::nullopt}}, "el visor mandó Authenticate fuera de orden"},
        {{hello, pc::ViewerMsg::StartSession{0, pc::SessionMode::Control, pc::VideoCodec::H264, light_quality()}},
         "el visor mandó StartSession fuera de orden"},
        {{hello, pc::ViewerMsg::SelectDisplay{1}}, "el visor mandó SelectDisplay fuera de orden"},
        {{hello, pc::ViewerMsg::SetHostPrivacy{true, true}}, "el visor mandó SetHostPrivacy fuera de orden"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        auto s = open(make_host(policy(), services()));
        for (const auto& m : tc.script) send(s, m);
        // Whatever the host answered before, no goodbye comes and the channel ends.
        while (auto m = next(s)) EXPECT_FALSE(std::holds_alternative<pc::HostMsg::Goodbye>(*m));
        auto r = served(s);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(quenlaris::core::session_error::to_string(r.error()), tc.text);
    }
}

struct AuthCase {
    std::string name;
    std::function<void(config::Settings&, const crypto::identity::Identity& viewer)> settings;
    enum Password { None, Session, Unattended, Wrong } password;
    enum Answer { NoApprover, Accept, Deny, Silent, Dropped } approver;
    int failures_before = 0;
    bool rotate = true;
    std::vector<pc::AuthOutcome> outcomes;  // the last one decides
    std::optional<pc::DenialCause> why = std::nullopt;  // told just before a Denied
};

TEST_F(HostSessionTest, EachAccessDecisionReachesTheViewer) {
    using O = pc::AuthOutcome;
    using Setup = std::function<void(config::Settings&, const crypto::identity::Identity&)>;
    Setup no_passwordless = [](config::Settings& s, const auto&) { s.allow_passwordless = false; };
    Setup defaults = [](config::Settings&, const auto&) {};
    const std::vector<AuthCase> cases = {
        {"session password", defaults, AuthCase::Session, AuthCase::NoApprover, 0, true, {O::Accepted{}}},
        {"unattended password", defaults, AuthCase::Unattended, AuthCase::NoApprover, 0, true, {O::Accepted{}}},
        {"wrong password", no_passwordless, AuthCase::Wrong, AuthCase::NoApprover, 0, true, {O::Password{}}},
        {"trusted key",
         Setup([](config::Settings& s, const auto& v) { s.trusted_keys = {v.public_key().to_text()}; }),
         AuthCase::None, AuthCase::NoApprover, 0, true, {O::Accepted{}}},
        {"blocked key",
         Setup([](config::Settings& s, const auto& v) { s.blocked_keys = {v.public_key().to_text()}; }),
         AuthCase::Session, AuthCase::Accept, 0, true, {O::Blocked{}}},
        {"nothing configured", no_passwordless, AuthCase::None, AuthCase::NoApprover, 0, false, {O::NoMethod{}}},
        {"back-off after four failures", no_passwordless, AuthCase::Session, AuthCase::NoApprover, 4, true,
         {O::TooManyAttempts{1000}}},
        {"no password and nobody to ask", defaults, AuthCase::None, AuthCase::NoApprover, 0, true, {O::Password{}}},
        {"approval accepted", defaults, AuthCase::None, AuthCase::Accept, 0, true,
         {O::PendingApproval{}, O::Accepted{}}},
        {"approval denied", defaults, AuthCase::None, AuthCase::Deny, 0, true, {O::PendingApproval{}, O::Denied{}},
         pc::DenialCause::Refused},
        {"approval never answered", defaults, AuthCase::None, AuthCase::Silent, 0, true,
         {O::PendingApproval{}, O::Denied{}}, pc::DenialCause::NoAnswer},
        {"prompt gone unanswered", defaults, AuthCase::None, AuthCase::Dropped, 0, true,
         {O::PendingApproval{}, O::Denied{}}, pc::DenialCause::NoWayToAsk},
        {"confirmation required, nobody to ask",
         Setup([](config::Settings& s, const auto&) { s.require_confirmation = true; }), AuthCase::Session,
         AuthCase::NoApprover, 0, true, {O::PendingApproval{}, O::Denied{}}, pc::DenialCause::NoWayToAsk},
    };
    const std::string unattended = "clave-desatendida-1";
    auto verifier = crypto::password::PasswordVerifier::create(unattended);
    ASSERT_TRUE(verifier.has_value());

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        config::Settings settings;
        settings.unattended_verifier = verifier->to_hex();
        tc.settings(settings, viewer_id);
        auto p = core::auth::PolicyHandle{};
        if (tc.rotate) {
            p = policy(settings);
        } else {
            settings.unattended_verifier.reset();
            p = std::make_shared<core::auth::SharedPolicy>(core::auth::AccessPolicy::from_settings(settings));
        }
        if (tc.failures_before > 0) {
            // A clock that stands still keeps the back-off in force however slow the machine.
            const auto now = std::chrono::steady_clock::now();
            p->policy.set_clock([now] { return now; });
        }
        // Failures are counted per viewer key: these are the viewer's own.
        for (int i = 0; i < tc.failures_before; ++i) p->policy.evaluate(viewer_id.public_key(), "otra-cosa");

        std::vector<h::ApprovalRequest> asked;
        std::vector<rt::OneShotSender<quenlaris::core::host::ApprovalAnswer>> unanswered;
        std::mutex asked_mutex;
        std::optional<h::Approver> approver;
        if (tc.approver != AuthCase::NoApprover) {
            approver = [&, answer = tc.approver](h::ApprovalRequest request) {
                auto [tx, rx] = rt::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
                std::lock_guard lock(asked_mutex);
                asked.push_back(request);
                if (answer == AuthCase::Silent) {
                    unanswered.push_back(std::move(tx));
                } else if (answer == AuthCase::Dropped) {
                    // The prompt goes away without an answer: its sender is dropped here.
                } else {
                    tx.send(answer == AuthCase::Accept);
                }
                return std::move(rx);
            };
        }
        auto s = open(make_host(p, services(), approver));
        greet(s);
        std::optional<std::string> password;
        if (tc.password == AuthCase::Session) password = session_password;
        if (tc.password == AuthCase::Unattended) password = unattended;
        if (tc.password == AuthCase::Wrong) password = "no-es-la-clave";
        send(s, pc::ViewerMsg::Authenticate{password});
        for (const auto& outcome : tc.outcomes) {
            if (outcome == pc::AuthOutcome(O::Denied{})) {
                EXPECT_EQ(expect<pc::HostMsg::Denial>(s).cause, tc.why);
            }
            EXPECT_EQ(expect<pc::HostMsg::AuthResult>(s).outcome, outcome);
        }

        if (tc.outcomes.back() == pc::AuthOutcome(O::Accepted{})) {
            bye(s);
        } else {
            EXPECT_EQ(expect<pc::HostMsg::Goodbye>(s).reason, pc::DisconnectReason::AuthFailed);
            auto r = served(s);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, pc::DisconnectReason::AuthFailed);
        }
        if (tc.approver != AuthCase::NoApprover && tc.outcomes.size() == 2) {
            std::lock_guard lock(asked_mutex);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].caller, "Visor (ID 123 456 789)");
            EXPECT_EQ(asked[0].fingerprint, viewer_id.fingerprint().str());
        }
    }
}

TEST_F(HostSessionTest, NothingIsDoneForAViewerNotYetAdmitted) {
    auto s = open(make_host(policy(), services()));
    greet(s);
    send(s, pc::ViewerMsg::ClockProbe{1, 5});
    send(s, pc::ViewerMsg::SetQuality{light_quality()});
    send(s, key(0x04, true));
    send(s, pc::ViewerMsg::Authenticate{session_password});
    // The clock probe before admission got no answer: the authentication result comes first.
    auto m = next(s, true);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(std::holds_alternative<pc::HostMsg::AuthResult>(*m));
    EXPECT_TRUE(backend->take().empty());
    bye(s);
}

TEST_F(HostSessionTest, UndecodableMessagesAreIgnored) {
    auto s = open(make_host(policy(), services()));
    auto handle = s.viewer->handle;
    for (lk::Bytes garbage : {lk::Bytes{0xFF, 0x01}, lk::Bytes{}, lk::Bytes{0x02, 0x00, 0x07}}) {
        ASSERT_TRUE(run(rt, [](lk::LinkHandle h, lk::Bytes b) -> asio::awaitable<bool> {
            co_return (co_await h.send_control(std::move(b))).has_value();
        }(handle, garbage)));
    }
    greet(s);
    bye(s);
}

TEST_F(HostSessionTest, TheViewerLeavingEndsTheSessionAsUserClosed) {
    auto s = open(make_host(policy(), services()));
    start_session(s, pc::SessionMode::Control);
    send(s, key(0x04, true));  // held down when the viewer goes
    ASSERT_TRUE(eventually([&] { return !backend->take().empty(); }));
    s.viewer.reset();
    auto r = served(s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, pc::DisconnectReason::UserClosed);
    EXPECT_EQ(*awake_held, 0);
    // The key the viewer held is released on the host.
    bool released = false;
    for (const auto& p : backend->take()) {
        if (auto* k = std::get_if<input::PostedKey>(&p)) released |= k->usage == 0x04 && !k->pressed;
    }
    EXPECT_TRUE(released);
}

TEST_F(HostSessionTest, AbortingTheServingTaskReleasesTheSession) {
    auto host = std::make_shared<h::Host>(make_host(policy(), services()));
    auto pair = quenlaris::test::link::ConnectionPair::open(rt);
    auto responder = start(rt, lk::accept(std::move(pair.listener), host_id));
    auto viewer = run(rt, lk::connect_over(std::move(pair.dialer), viewer_id, host_id.public_key()));
    auto accepted = quenlaris::test::link::wait(responder);
    ASSERT_TRUE(viewer.has_value());
    ASSERT_TRUE(accepted.has_value());
    auto link = std::make_shared<lk::Link>(std::move(*accepted));
    auto task = rt::spawn(rt.executor(), [host, link]() -> asio::awaitable<void> {
        (void)co_await host->serve(std::move(*link));
    });
    Session s;
    s.viewer.emplace(std::move(*viewer));
    admit(s);
    send(s, pc::ViewerMsg::StartSession{0, pc::SessionMode::Control, pc::VideoCodec::H264, light_quality()});
    expect<pc::HostMsg::SessionStarted>(s);
    ASSERT_EQ(*awake_held, 1);
    task.abort();
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_TRUE(eventually([&] { return *awake_held == 0; }));
}

// ----- video

TEST_F(HostSessionTest, FormatComesBeforeFramesThatDecode) {
    auto s = open(make_host(policy(), services()));
    auto started = start_session(s, pc::SessionMode::Control);
    EXPECT_EQ(started.stream, 0);
    EXPECT_EQ(started.mode, pc::SessionMode::Control);
    auto f = format(s);
    EXPECT_EQ(f.stream, 0);
    EXPECT_EQ(f.codec, pc::VideoCodec::H264);
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
    auto frame = next_frame(rt, s, 0, true);
    ASSERT_TRUE(frame.has_value());
    auto picture = decode_key(f, *frame);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 640u);
    EXPECT_TRUE(quenlaris::capture::synthetic::read_counter(picture->y.data(), picture->width, picture->width,
                                                            picture->height)
                    .has_value());

    // A key-frame request brings the format again, then a key frame that decodes with it.
    send(s, pc::ViewerMsg::KeyframeRequest{0});
    auto again = format(s);
    EXPECT_EQ(again.parameter_sets, f.parameter_sets);
    auto key_frame = next_frame(rt, s, 0, true);
    ASSERT_TRUE(key_frame.has_value());
    EXPECT_TRUE(decode_key(again, *key_frame).has_value());
    bye(s);
}

TEST_F(HostSessionTest, DisplaySelectionStartsAndStopsStreams) {
    auto s = open(make_host(policy(), services()));
    start_session(s, pc::SessionMode::Control);
    EXPECT_EQ(format(s).stream, 0);

    send(s, pc::ViewerMsg::SelectDisplay{1});
    auto second = format(s);
    EXPECT_EQ(second.stream, 1);
    EXPECT_EQ(second.width, 320u);
    EXPECT_TRUE(next_frame(rt, s, 1, true).has_value());

    // Input now goes to display 1: the middle of it in global coordinates.
    backend->take();
    send(s, pc::ViewerMsg::Input{pc::InputEvent(pc::InputEvent::PointerMove{0.5f, 0.5f, 0})});
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : backend->take()) {
            if (auto* m = std::get_if<input::PostedMove>(&p)) return m->at == input::Point{800, 120};
        }
        return false;
    }));

    // An empty selection stops everything; a later one starts video again.
    send(s, pc::ViewerMsg::SetDisplays{{}});
    sync(s);
    send(s, pc::ViewerMsg::SetDisplays{{0}});
    EXPECT_EQ(format(s).stream, 0);
    EXPECT_TRUE(next_frame(rt, s, 0, true).has_value());

    // A display that does not exist stops the streams and starts none; video can come back.
    send(s, pc::ViewerMsg::SelectDisplay{9});
    sync(s);
    send(s, pc::ViewerMsg::SelectDisplay{1});
    EXPECT_EQ(format(s).stream, 1);
    bye(s);
}

TEST_F(HostSessionTest, ARequestForAMissingDisplayShowsTheFirstUnderItsOwnId) {
    auto s = open(make_host(policy(), services()));
    auto started = start_session(s, pc::SessionMode::ViewOnly, 5);
    EXPECT_EQ(started.stream, 0);
    EXPECT_EQ(started.mode, pc::SessionMode::ViewOnly);
    EXPECT_EQ(format(s).stream, 0);
    bye(s);
}

TEST_F(HostSessionTest, PausedVideoResumesWithANewFormat) {
    auto s = open(make_host(policy(), services()));
    start_session(s, pc::SessionMode::Control);
    auto first = format(s);
    send(s, pc::ViewerMsg::SetVideoPaused{true});
    send(s, pc::ViewerMsg::SetVideoPaused{true});
    sync(s);
    send(s, pc::ViewerMsg::SetVideoPaused{false});
    auto resumed = format(s);
    EXPECT_EQ(resumed.stream, 0);
    EXPECT_EQ(resumed.width, first.width);
    auto frame = next_frame(rt, s, 0, true);
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(decode_key(resumed, *frame).has_value());
    bye(s);
}

TEST_F(HostSessionTest, QualityChangesRestartStreamsOnlyForScaleAndCeiling) {
    auto s = open(make_host(policy(), services()));
    start_session(s, pc::SessionMode::Control);
    format(s);

    // A new ceiling restarts every stream; a smaller scale makes smaller frames.
    pc::QualityPrefs half = light_quality();
    half.scale = 0.5f;
    send(s, pc::ViewerMsg::SetQuality{half});
    auto scaled = format(s);
    EXPECT_EQ(scaled.width, 320u);
    EXPECT_EQ(scaled.height, 180u);

    // Frames of the stream before may still wait to be read: the scaled one begins at the first
    // key frame of its size.
    bool scaled_key = false;
    for (int i = 0; i < 30 && !scaled_key; ++i) {
        auto key = next_frame(rt, s, 0, true);
        ASSERT_TRUE(key.has_value());
        auto picture = decode_key(scaled, *key);
        scaled_key = picture.has_value() && picture->width == scaled.width;
    }
    ASSERT_TRUE(scaled_key);

    // Sender overrun: the frame rate drops (15 -> 12). Only the capture starts again; the
    // software encoder follows in the same stream: no new format, no key frame, no gap.
    // A busy machine makes key frames of its own: one that makes up for a frame the link could
    // not take, and one after the software encoder reopened at a faster speed to keep up. Those
    // are the machine's, not the quality change's.
    const auto before = core::host::key_request_tally();
    const auto encoder_before = codec::key_frame_tally();
    auto link_dropped = [&before, &encoder_before] {
        const auto now = core::host::key_request_tally();
        return now.link + now.format > before.link + before.format ||
               codec::key_frame_tally().speed_change > encoder_before.speed_change;
    };
    send(s, pc::ViewerMsg::QualityReport{1000, 0.0f, 1000, 8, 3, 20});
    for (const auto& m : sync(s)) EXPECT_FALSE(std::holds_alternative<pc::HostMsg::StreamFormat>(m));
    auto previous = next_frame(rt, s, 0, false);
    ASSERT_TRUE(previous.has_value());
    for (int i = 0; i < 8; ++i) {
        auto frame = next_frame(rt, s, 0, false);
        ASSERT_TRUE(frame.has_value());
        if ((frame->keyframe & 1) != 0 || frame->frame != previous->frame + 1) {
            EXPECT_TRUE(link_dropped()) << i << ((frame->keyframe & 1) != 0 ? ": a key frame" : ": a gap")
                                        << " with no frame lost on the link and no change of encoder speed";
        }
        previous = frame;
    }
    EXPECT_EQ(core::host::key_request_tally().quality_restarts, before.quality_restarts);
    EXPECT_EQ(core::host::key_request_tally().ceiling_restarts, before.ceiling_restarts);

    // High latency lowers only the bitrate: frames keep coming without a new format.
    send(s, pc::ViewerMsg::QualityReport{1000, 0.0f, 1000, 12, 0, 400});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(next_frame(rt, s, 0, false).has_value());
    for (const auto& m : sync(s)) EXPECT_FALSE(std::holds_alternative<pc::HostMsg::StreamFormat>(m));
    bye(s);
}

// An encoder that cannot keep up is the host's own overrun: a report from a viewer that saw no
// trouble still brings the frame rate down (a new format), while the same report with an encoder
// that keeps up changes nothing the viewer sees.
TEST_F(HostSessionTest, AnOverloadedEncoderLowersTheFrameRate) {
    struct Reset {
        ~Reset() { codec::detail::set_fake_hardware(std::nullopt); }
    } reset;
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow);
        // A stand-in device: 150 ms a frame cannot follow 15 frames a second.
        codec::detail::FakeHardware device{"libx264", "tune=zerolatency:preset=ultrafast:forced-idr=1", false};
        if (slow) device.slow_by = 150ms;
        codec::detail::set_fake_hardware(device);
        auto svc = services();
        svc.hardware = codec::HardwarePolicy::Prefer;
        auto s = open(make_host(policy(), std::move(svc)));
        start_session(s, pc::SessionMode::Control);
        format(s);
        // Enough frames handed to the encoder for its load to be judged (at least eight).
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(next_frame(rt, s, 0, false).has_value());
        send(s, pc::ViewerMsg::QualityReport{1000, 0.0f, 1000, 15, 0, 20});
        if (slow) {
            // The stream restarts at the lower rate (after the encoder's frame in hand).
            EXPECT_EQ(format(s).stream, 0);
            ASSERT_TRUE(next_frame(rt, s, 0, true).has_value());
        } else {
            for (const auto& m : sync(s)) EXPECT_FALSE(std::holds_alternative<pc::HostMsg::StreamFormat>(m));
        }
        bye(s);
    }
}

// ----- input, privacy, clipboard, clock

TEST_F(HostSessionTest, InputReachesTheInjectorOnlyInControl) {
    {
        auto s = open(make_host(policy(), services()));
        start_session(s, pc::SessionMode::Control);
        send(s, key(0x04, true, 0x01));
        send(s, key(0x04, false, 0x01));
        sync(s);
        std::vector<input::PostedKey> keys;
        for (const auto& p : backend->take()) {
            if (auto* k = std::get_if<input::PostedKey>(&p)) keys.push_back(*k);
        }
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].usage, 0x04);
        EXPECT_TRUE(keys[0].pressed);
        EXPECT_FALSE(keys[1].pressed);
        bye(s);
    }
    backend->take();
    {
        auto s = open(make_host(policy(), services()));
        start_session(s, pc::SessionMode::ViewOnly);
        send(s, key(0x04, true));
        send(s, pc::ViewerMsg::Input{pc::InputEvent(pc::InputEvent::ReleaseAll{})});
        sync(s);
        EXPECT_TRUE(backend->take().empty());
        bye(s);
    }
}

TEST_F(HostSessionTest, PrivacyIsForAViewerInControl) {
    struct Case {
        pc::SessionMode mode;
        bool refuse_block;
        pc::HostMsg::HostPrivacy answer;
        std::vector<Request> requests;
    };
    const Case cases[] = {
        {pc::SessionMode::Control, false, {true, true}, {{Request::Blank, true}, {Request::Block, true}}},
        {pc::SessionMode::Control, true, {true, false}, {{Request::Blank, true}, {Request::Block, true}}},
        {pc::SessionMode::ViewOnly, false, {false, false}, {}},
        {pc::SessionMode::FilesOnly, false, {false, false}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.mode));
        guard = std::make_shared<RecordingGuard>(tc.refuse_block);
        auto s = open(make_host(policy(), services()));
        start_session(s, tc.mode);
        send(s, pc::ViewerMsg::SetHostPrivacy{true, true});
        std::optional<pc::HostMsg::HostPrivacy> answer;
        for (auto m = next(s); m; m = next(s)) {
            if (auto* p = std::get_if<pc::HostMsg::HostPrivacy>(&*m)) {
                answer = *p;
                break;
            }
        }
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, tc.answer);
        EXPECT_EQ(guard->requests(), tc.requests);
        bye(s);
    }
}

TEST_F(HostSessionTest, ClipboardTravelsBothWaysAndOnlyControlWritesTheHosts) {
    {
        auto s = open(make_host(policy(), services()));
        start_session(s, pc::SessionMode::Control);
        send(s, pc::ViewerMsg::Clipboard{pc::ClipboardData(pc::ClipboardData::Text{"hola desde el visor"})});
        sync(s);
        {
            std::lock_guard lock(clipboard->mutex);
            auto content = clipboard->clipboard.read();
            ASSERT_TRUE(content.has_value());
            EXPECT_EQ(*content, quenlaris::platform::clipboard::ClipboardContent(
                                    quenlaris::platform::clipboard::ClipboardContent::Text{"hola desde el visor"}));
            clipboard->clipboard.external(quenlaris::platform::clipboard::ClipboardContent::Text{"del anfitrión"});
        }
        std::optional<pc::HostMsg::Clipboard> offered;
        for (auto m = next(s); m; m = next(s)) {
            if (auto* c = std::get_if<pc::HostMsg::Clipboard>(&*m)) {
                offered = *c;
                break;
            }
        }
        ASSERT_TRUE(offered.has_value());
        EXPECT_EQ(offered->data, pc::ClipboardData(pc::ClipboardData::Text{"del anfitrión"}));

        // An image too large for one control message is not shared, and the session goes on: the
        // next change after it is the next one the viewer gets.
        int looks = 0;
        {
            std::lock_guard lock(clipboard->mutex);
            clipboard->clipboard.external(
                quenlaris::platform::clipboard::ClipboardContent::Image{std::vector<std::uint8_t>(4'300'000, 0x42)});
            looks = clipboard->looks;
        }
        ASSERT_TRUE(eventually([&] { return clipboard->looks >= looks + 2; }));
        {
            std::lock_guard lock(clipboard->mutex);
            clipboard->clipboard.external(quenlaris::platform::clipboard::ClipboardContent::Text{"después"});
        }
        for (auto m = next(s); m; m = next(s)) {
            if (auto* c = std::get_if<pc::HostMsg::Clipboard>(&*m)) {
                EXPECT_EQ(c->data, pc::ClipboardData(pc::ClipboardData::Text{"después"}));
                break;
            }
        }
        bye(s);
    }
    {
        clipboard = std::make_shared<SharedClipboard::State>();
        auto s = open(make_host(policy(), services()));
        start_session(s, pc::SessionMode::ViewOnly);
        send(s, pc::ViewerMsg::Clipboard{pc::ClipboardData(pc::ClipboardData::Text{"no"})});
        sync(s);
        std::lock_guard lock(clipboard->mutex);
        EXPECT_FALSE(clipboard->clipboard.read().has_value());
        bye(s);
    }
}

TEST_F(HostSessionTest, ClockProbeIsAnsweredWithTheHostsSessionTime) {
    auto s = open(make_host(policy(), services()));
    admit(s);
    send(s, pc::ViewerMsg::ClockProbe{7, 987654321});
    auto m = next(s, true);
    ASSERT_TRUE(m.has_value());
    auto* reply = std::get_if<pc::HostMsg::ClockReply>(&*m);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->seq, 7u);
    EXPECT_EQ(reply->echoed, 987654321u);
    EXPECT_GT(reply->time_us, 0u);
    EXPECT_LT(reply->time_us, 600'000'000u);
    bye(s);
}

// ----- without displays, files only

TEST_F(HostSessionTest, WithoutDisplaysOnlyAFilesSessionStarts) {
    // No screen switched on, and no X server at all on the display named (what a host started
    // without a graphical session meets): the viewer is greeted with no displays and told why when
    // it asks for a picture.
    quenlaris::capture::SyntheticOptions none;
    none.screens = {};
    const std::vector<std::pair<std::string, quenlaris::capture::Source>> sources{
        {"sin pantallas encendidas", quenlaris::capture::Source::synthetic(none)},
        {"sin servidor X", quenlaris::capture::Source::x11(":4321")}};
    for (const auto& [what, source] : sources) {
        SCOPED_TRACE(what);
        auto s = open(make_host(policy(), services(source)));
        EXPECT_TRUE(greet(s).displays.empty());
        send(s, pc::ViewerMsg::Authenticate{session_password});
        expect<pc::HostMsg::AuthResult>(s);
        send(s, pc::ViewerMsg::StartSession{0, pc::SessionMode::Control, pc::VideoCodec::H264, light_quality()});
        EXPECT_EQ(expect<pc::HostMsg::Goodbye>(s).reason, pc::DisconnectReason::NoDisplay);
        auto r = served(s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, pc::DisconnectReason::NoDisplay);
        EXPECT_EQ(*awake_held, 0);
    }
    for (const auto& [what, source] : sources) {
        SCOPED_TRACE(what);
        auto s = open(make_host(policy(), services(source)));
        greet(s);
        send(s, pc::ViewerMsg::Authenticate{session_password});
        expect<pc::HostMsg::AuthResult>(s);
        send(s, pc::ViewerMsg::StartSession{3, pc::SessionMode::FilesOnly, pc::VideoCodec::H264, light_quality()});
        auto started = expect<pc::HostMsg::SessionStarted>(s);
        EXPECT_EQ(started.stream, 3);
        EXPECT_EQ(started.mode, pc::SessionMode::FilesOnly);
        // File-system requests are answered.
        quenlaris::test::TempDir dir;
        send(s, pc::ViewerMsg::Fs{pc::FsRequest(pc::FsRequest::List{41, dir.path().string()})});
        auto response = expect<pc::HostMsg::FsResponse>(s);
        auto* listing = std::get_if<pc::FsReply::Listing>(&response.reply);
        ASSERT_NE(listing, nullptr);
        EXPECT_EQ(listing->id, 41u);
        ASSERT_TRUE(listing->result.has_value());
        EXPECT_TRUE(listing->result->entries.empty());
        bye(s);
    }
}

TEST_F(HostSessionTest, AViewOnlyViewerMayNotTouchTheHostsFiles) {
    auto s = open(make_host(policy(), services()));
    start_session(s, pc::SessionMode::ViewOnly);
    send(s, pc::ViewerMsg::Fs{pc::FsRequest(pc::FsRequest::Delete{5, "/tmp/algo"})});
    for (auto m = next(s); m; m = next(s)) {
        if (auto* r = std::get_if<pc::HostMsg::FsResponse>(&*m)) {
            auto* done = std::get_if<pc::FsReply::Done>(&r->reply);
            ASSERT_NE(done, nullptr);
            EXPECT_EQ(done->id, 5u);
            ASSERT_FALSE(done->result.has_value());
            EXPECT_EQ(done->result.error(), pc::FsError(pc::FsError::PermissionDenied{}));
            break;
        }
    }
    bye(s);
}

TEST(StreamFormatOffer, AFormatThatFindsNoRoomIsOfferedAgainBeforeAKeyFrame) {
    rt::Runtime runtime(1);
    auto [tx, rx] = rt::channel<pc::HostMsg>(runtime.executor(), 1);
    h::StreamShared shared;
    pc::HostMsg::StreamFormat format{0, pc::VideoCodec::H264, 640, 360, {1, 2, 3}};
    auto queued_format = [&rx = rx]() -> std::optional<pc::HostMsg::StreamFormat> {
        auto m = rx.try_recv();
        if (!m) return std::nullopt;
        auto* f = std::get_if<pc::HostMsg::StreamFormat>(&*m);
        return f ? std::optional(*f) : std::nullopt;
    };
    ASSERT_EQ(tx.try_send(pc::HostMsg::HostPrivacy{}), rt::TrySend::Sent);  // the queue is full

    // Step by step: (new format?, key?) -> frame sent?, format queued?, key frame forced?
    struct Step {
        bool fresh;
        bool key;
        bool drain_first;
        bool sent;
        bool format_queued;
        bool forced;
    };
    const Step steps[] = {
        {true, true, false, false, false, true},   // no room: the frame waits for its format
        {false, false, true, false, false, true},  // room now, but the format waits for a key frame
        {false, true, false, true, true, false},   // format, then the key frame
        {false, false, false, true, false, false}, // nothing pending: frames flow
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& st = steps[i];
        SCOPED_TRACE(i);
        if (st.drain_first) (void)rx.try_recv();
        shared.force_keyframe = false;
        std::optional<pc::HostMsg::StreamFormat> fresh;
        if (st.fresh) fresh = format;
        EXPECT_EQ(h::admit_frame(shared, fresh, st.key, tx), st.sent);
        EXPECT_EQ(queued_format().has_value(), st.format_queued);
        EXPECT_EQ(shared.force_keyframe.load(), st.forced);
    }

    // A key-frame request sends the last format again, ahead of the next key frame only.
    shared.resend_on_key = true;
    EXPECT_TRUE(h::admit_frame(shared, std::nullopt, false, tx));
    EXPECT_FALSE(queued_format().has_value());
    EXPECT_TRUE(h::admit_frame(shared, std::nullopt, true, tx));
    EXPECT_EQ(queued_format(), std::optional(format));
}

TEST(HostInfo, NamesThePlatformAndFallsBackWithoutAName) {
    struct Case {
        std::optional<std::string> name;
        std::string version;
        h::HostInfo expected;
    };
    const Case cases[] = {
        {"portátil", "12", {"portátil", "linux 12"}},
        {std::nullopt, "12", {"Equipo sin nombre", "linux 12"}},
        {"", "", {"Equipo sin nombre", "linux "}},
    };
    for (const auto& tc : cases) {
        auto info = h::HostInfo::from(tc.name, tc.version);
        EXPECT_EQ(info.name, tc.expected.name);
        EXPECT_EQ(info.os, tc.expected.os);
    }
    EXPECT_TRUE(h::HostInfo::detect().os.starts_with("linux "));
}

TEST(PasteShortcut, ControlOrCommandVAndShiftInsertPressed) {
    struct Case {
        std::uint16_t usage;
        bool pressed;
        std::uint8_t mods;
        bool paste;
    };
    const Case cases[] = {
        {0x19, true, 0x02, true},  {0x19, true, 0x08, true},   {0x49, true, 0x01, true},
        {0x19, true, 0x01, false}, {0x19, true, 0x00, false},  {0x19, false, 0x02, false},
        {0x49, true, 0x02, false}, {0x06, true, 0x02, false},
    };
    for (const auto& tc : cases) {
        pc::InputEvent::Key k;
        k.code.usage = tc.usage;
        k.pressed = tc.pressed;
        k.mods = tc.mods;
        EXPECT_EQ(h::is_paste_shortcut(pc::InputEvent(k)), tc.paste) << tc.usage << " " << int(tc.mods);
    }
    EXPECT_FALSE(h::is_paste_shortcut(pc::InputEvent(pc::InputEvent::ReleaseAll{})));
}

}  // namespace
