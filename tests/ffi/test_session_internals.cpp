// Viewer sessions where C cannot see: the translation of every session-loop event, the listing
// JSON, drop parsing, the mode mapping, transfer ids, the callback gate, and the pump's end.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "ffi/session.h"

namespace ffi = quenlaris::ffi;
namespace vw = quenlaris::core::viewer;
namespace pc = quenlaris::proto::control;
using Event = vw::ViewerEvent;
using namespace std::chrono_literals;

namespace {

struct Seen {
    QlViewerEvent raw{};
    bool has_text = false;
    std::string text;
    bool host_ended = false;  // the session's flag as the callback found it
};

struct Recorder {
    std::mutex mutex;
    std::vector<Seen> seen;
    std::shared_ptr<ffi::SessionState> state;

    static void callback(void* user, QlViewerEvent e) {
        auto* r = static_cast<Recorder*>(user);
        Seen s;
        s.raw = e;
        s.has_text = e.text != nullptr;
        if (e.text) s.text = e.text;
        s.host_ended = r->state && r->state->host_ended.load();
        std::lock_guard lock(r->mutex);
        r->seen.push_back(std::move(s));
    }
    std::shared_ptr<ffi::SessionState> make_state() {
        state = std::make_shared<ffi::SessionState>(std::make_shared<ffi::ViewerDelegate>(this, &Recorder::callback));
        return state;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

}  // namespace

TEST(FfiSessionPump, EveryEventBecomesItsRecord) {
    Recorder rec;
    ffi::EventPump pump(rec.make_state());
    using Step = ffi::EventPump::Step;

    EXPECT_EQ(pump.take(Event::Connected{"Mesa\x07 de\ttrabajo", "linux 6.1\n", {pc::DisplayInfo{}, pc::DisplayInfo{}}}),
              Step::More);
    EXPECT_EQ(pump.take(Event::Auth{pc::AuthOutcome::TooManyAttempts{5000}}), Step::More);
    EXPECT_EQ(pump.take(Event::Started{}), Step::More);
    // A frame before any format of its display: nothing.
    EXPECT_EQ(pump.take(Event::Frame{{0, 0, 0, 1, 0x65}, std::nullopt, true, 0}), Step::More);
    vw::events::Stats stats;
    stats.rtt_us = 850;
    stats.fps = 29.5f;
    stats.loss = 0.25f;
    stats.kbps = 4000;
    stats.link.frames_received = 77;
    stats.link.slices_recovered = 3;
    stats.link.slices_retransmitted = 0;
    stats.retransmits = 9;
    stats.quiet_ms = 1234;
    EXPECT_EQ(pump.take(stats), Step::More);
    stats.latency_ms = 12;
    EXPECT_EQ(pump.take(stats), Step::More);
    EXPECT_EQ(pump.take(Event::HostPrivacy{true, false}), Step::More);
    EXPECT_EQ(pump.take(Event::HostPrivacy{true, true}), Step::More);
    EXPECT_EQ(pump.take(Event::FileIncoming{"a.txt", 4, 100}), Step::More);
    EXPECT_EQ(pump.take(Event::FileOutgoing{"b.txt", 5, 200}), Step::More);
    EXPECT_EQ(pump.take(Event::FileProgress{50, 200, 5, true}), Step::More);
    EXPECT_EQ(pump.take(Event::FileComplete{std::nullopt, 5}), Step::More);
    EXPECT_EQ(pump.take(Event::FileComplete{std::string("/tmp/a.txt"), 4}), Step::More);
    EXPECT_EQ(pump.take(Event::FileFailed{"WriteFailed", 6}), Step::More);
    EXPECT_EQ(pump.take(Event::FsListing{7, std::unexpected(std::string("No se encontró."))}), Step::More);
    EXPECT_EQ(pump.take(Event::FsListing{8, pc::FsListing{"/", std::nullopt, {}}}), Step::More);
    EXPECT_EQ(pump.take(Event::FsDone{9, std::nullopt}), Step::More);
    EXPECT_EQ(pump.take(Event::FsDone{10, std::string("Ya existe.")}), Step::More);
    EXPECT_FALSE(rec.state->host_ended.load());
    EXPECT_EQ(pump.take(Event::Disconnected{pc::DisconnectReason::NoDisplay}), Step::HostEnded);

    const auto& s = rec.seen;
    ASSERT_EQ(s.size(), 18u);
    EXPECT_EQ(s[0].raw.kind, QL_VIEWER_CONNECTED);
    EXPECT_EQ(s[0].text, "Mesa detrabajo\nlinux 6.1");  // controls dropped, one line feed
    EXPECT_EQ(s[0].raw.code, 2u);
    EXPECT_EQ(s[1].raw.kind, QL_VIEWER_AUTH);
    EXPECT_EQ(s[1].raw.code, static_cast<std::uint32_t>(QL_AUTH_TOO_MANY_ATTEMPTS));
    EXPECT_EQ(s[2].raw.kind, QL_VIEWER_STARTED);
    EXPECT_EQ(s[3].raw.kind, QL_VIEWER_STATS);
    EXPECT_EQ(s[3].raw.has_latency, 0);
    EXPECT_EQ(s[3].raw.latency_ms, 0u);
    EXPECT_EQ(s[3].raw.rtt_us, 850u);
    EXPECT_FLOAT_EQ(s[3].raw.fps, 29.5f);
    EXPECT_FLOAT_EQ(s[3].raw.loss, 0.25f);
    EXPECT_EQ(s[3].raw.kbps, 4000u);
    EXPECT_EQ(s[3].raw.frames_received, 77u);
    EXPECT_EQ(s[3].raw.slices_recovered, 3u);
    EXPECT_EQ(s[3].raw.arg, 1234u);  // how long the host has been quiet
    EXPECT_EQ(s[3].raw.retransmits, 9u);  // the slices asked again, not the link's resends
    EXPECT_EQ(s[4].raw.has_latency, 1);
    EXPECT_EQ(s[4].raw.latency_ms, 12u);
    EXPECT_EQ(s[5].raw.kind, QL_VIEWER_HOST_PRIVACY);
    EXPECT_EQ(s[5].raw.code, 1u);
    EXPECT_EQ(s[6].raw.code, 3u);
    EXPECT_EQ(s[7].raw.kind, QL_VIEWER_FILE_INCOMING);
    EXPECT_EQ(s[7].raw.code, 4u);
    EXPECT_EQ(s[7].text, "a.txt");
    EXPECT_EQ(s[7].raw.total, 100u);
    EXPECT_EQ(s[8].raw.kind, QL_VIEWER_FILE_OUTGOING);
    EXPECT_EQ(s[8].raw.total, 200u);
    EXPECT_EQ(s[9].raw.kind, QL_VIEWER_FILE_PROGRESS);
    EXPECT_EQ(s[9].raw.arg, 1u);
    EXPECT_EQ(s[9].raw.done, 50u);
    EXPECT_EQ(s[9].raw.total, 200u);
    EXPECT_EQ(s[10].raw.kind, QL_VIEWER_FILE_COMPLETE);
    EXPECT_TRUE(s[10].has_text);  // no path: "" rather than NULL
    EXPECT_EQ(s[10].text, "");
    EXPECT_EQ(s[11].text, "/tmp/a.txt");
    EXPECT_EQ(s[12].raw.kind, QL_VIEWER_FILE_FAILED);
    EXPECT_EQ(s[12].text, "WriteFailed");
    EXPECT_EQ(s[13].raw.kind, QL_VIEWER_FS_LISTING);
    EXPECT_EQ(s[13].raw.arg, 0u);
    EXPECT_EQ(s[13].text, "No se encontró.");
    EXPECT_EQ(s[14].raw.arg, 1u);
    EXPECT_EQ(s[14].text, R"({"path":"/","parent":null,"entries":[]})");
    EXPECT_EQ(s[15].raw.kind, QL_VIEWER_FS_DONE);
    EXPECT_EQ(s[15].raw.arg, 1u);
    EXPECT_TRUE(s[15].has_text);
    EXPECT_EQ(s[15].text, "");
    EXPECT_EQ(s[16].raw.arg, 0u);
    EXPECT_EQ(s[16].text, "Ya existe.");
    EXPECT_EQ(s[17].raw.kind, QL_VIEWER_DISCONNECTED);
    EXPECT_EQ(s[17].raw.code, static_cast<std::uint32_t>(QL_DISCONNECT_NO_DISPLAY));
    EXPECT_FALSE(s[17].has_text);
    EXPECT_TRUE(s[17].host_ended);  // set before the callback
    // Texts are only for kinds that carry one.
    for (const auto& e : s) {
        const bool texted = e.raw.kind == QL_VIEWER_CONNECTED || (e.raw.kind >= QL_VIEWER_FILE_INCOMING &&
                                                                   e.raw.kind != QL_VIEWER_FILE_PROGRESS &&
                                                                   e.raw.kind != QL_VIEWER_DISCONNECTED);
        EXPECT_EQ(e.has_text, texted) << "kind " << e.raw.kind;
        EXPECT_EQ(e.raw.reserved0, 0u);
        EXPECT_EQ(e.raw.reserved1, 0u);
        EXPECT_EQ(e.raw.sample, nullptr);
    }
}

// A denial's reason rides in arg, one more than the cause so that 0 is "the host did not say".
TEST(FfiSessionPump, ADenialCarriesTheHostsReason) {
    Recorder rec;
    ffi::EventPump pump(rec.make_state());
    const std::pair<std::optional<pc::DenialCause>, std::uint32_t> cases[] = {
        {std::nullopt, QL_DENIAL_UNKNOWN},
        {pc::DenialCause::Refused, QL_DENIAL_REFUSED},
        {pc::DenialCause::NoAnswer, QL_DENIAL_NO_ANSWER},
        {pc::DenialCause::NoWayToAsk, QL_DENIAL_NO_WAY_TO_ASK},
    };
    for (const auto& [cause, arg] : cases) {
        vw::events::Auth auth{pc::AuthOutcome::Denied{}};
        auth.denial = cause;
        EXPECT_EQ(pump.take(Event{auth}), ffi::EventPump::Step::More);
    }
    ASSERT_EQ(rec.seen.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rec.seen[i].raw.kind, QL_VIEWER_AUTH);
        EXPECT_EQ(rec.seen[i].raw.code, static_cast<std::uint32_t>(QL_AUTH_DENIED));
        EXPECT_EQ(rec.seen[i].raw.arg, cases[i].second);
        EXPECT_FALSE(rec.seen[i].has_text);
    }
}

TEST(FfiSessionPump, PeerTextsAreCutOnACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 200; ++i) name += "ñ";  // 400 bytes
    const std::string text = ffi::connected_text(name, "linux\r\n\x1b[31m");
    const auto lf = text.find('\n');
    ASSERT_NE(lf, std::string::npos);
    EXPECT_EQ(lf, 256u);
    EXPECT_EQ(text.substr(lf + 1), "linux[31m");
    EXPECT_EQ(text.find('\n', lf + 1), std::string::npos);
    // Direction overrides, isolates, marks and separators could reorder or break what the app
    // shows around the name.
    EXPECT_EQ(ffi::connected_text("\u202Eexe.odnuges\u202C \u2066a\u2069\u200F\u2028b", "\u061Clinux"),
              "exe.odnuges ab\nlinux");
}

TEST(FfiSessionPump, AnUnusableFormatEndsThePumpAfterOneReport) {
    quenlaris::runtime::Runtime rt(2);
    Recorder rec;
    auto state = rec.make_state();
    auto control = std::make_shared<ffi::PumpControl>();
    auto [tx, rx] = quenlaris::runtime::channel<Event>(rt.executor(), 8);
    ASSERT_EQ(tx.try_send(Event::Started{}), quenlaris::runtime::TrySend::Sent);
    ASSERT_EQ(tx.try_send(Event::StreamFormat{0, pc::VideoCodec::H264, 0, 720, {1, 2, 3}}),
              quenlaris::runtime::TrySend::Sent);
    ASSERT_EQ(tx.try_send(Event::Started{}), quenlaris::runtime::TrySend::Sent);
    ASSERT_EQ(tx.try_send(Event::Disconnected{pc::DisconnectReason::UserClosed}), quenlaris::runtime::TrySend::Sent);
    auto done = asio::co_spawn(rt.executor(), ffi::pump_events(std::move(rx), state, control), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec.seen[1].raw.kind, QL_VIEWER_DISCONNECTED);
    EXPECT_EQ(rec.seen[1].raw.code, static_cast<std::uint32_t>(QL_DISCONNECT_INTERNAL));
    EXPECT_FALSE(rec.seen[1].text.empty());
    std::lock_guard lock(control->mutex);
    EXPECT_TRUE(control->unusable);
    EXPECT_FALSE(state->host_ended.load());
}

TEST(FfiSessionPump, TheDriversMarkerDeliversWhatCameBeforeAndDropsWhatCameAfter) {
    quenlaris::runtime::Runtime rt(2);
    Recorder rec;
    auto state = rec.make_state();
    auto control = std::make_shared<ffi::PumpControl>();
    auto [tx, rx] = quenlaris::runtime::channel<Event>(rt.executor(), 8);
    tx.try_send(Event::FileFailed{"antes", 1});
    tx.try_send(Event::FileFailed{"antes", 2});
    control->marker = true;
    tx.try_send(Event::Disconnected{});
    tx.try_send(Event::FileFailed{"después", 3});
    auto done = asio::co_spawn(rt.executor(), ffi::pump_events(std::move(rx), state, control), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec.seen[0].raw.code, 1u);
    EXPECT_EQ(rec.seen[1].raw.code, 2u);
    EXPECT_FALSE(state->host_ended.load());  // the marker is not the host's end
    // The queue went with the pump: later sends fail rather than pile up.
    EXPECT_EQ(tx.try_send(Event::Started{}), quenlaris::runtime::TrySend::Closed);
}

TEST(FfiSessionPump, AClosedSessionTakesNothingMore) {
    quenlaris::runtime::Runtime rt(2);
    Recorder rec;
    auto state = rec.make_state();
    auto [tx, rx] = quenlaris::runtime::channel<Event>(rt.executor(), 8);
    state->delegate->close();
    tx.try_send(Event::Started{});
    auto done = asio::co_spawn(rt.executor(), ffi::pump_events(std::move(rx), state, std::make_shared<ffi::PumpControl>()),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(rec.size(), 0u);
}

TEST(FfiSessionListing, CompactJsonInKeyOrderWithEscapes) {
    pc::FsListing listing{"/home/ana", std::string("/home"),
                          {pc::FsEntry{"Mis \"cosas\"", true, 0, 1700000000},
                           pc::FsEntry{"a\\b\n", false, 12, 0}}};
    EXPECT_EQ(ffi::listing_json(listing),
              R"({"path":"/home/ana","parent":"/home","entries":[{"name":"Mis \"cosas\"","is_dir":true,"size":0,)"
              R"("modified":1700000000},{"name":"a\\b\n","is_dir":false,"size":12,"modified":0}]})");
    EXPECT_EQ(ffi::listing_json(pc::FsListing{"/", std::nullopt, {}}), R"({"path":"/","parent":null,"entries":[]})");
    // A name that is not UTF-8 is replaced, never thrown on.
    const std::string json = ffi::listing_json(pc::FsListing{"/", std::nullopt, {pc::FsEntry{"\xff", false, 1, 2}}});
    EXPECT_NE(json.find("\xef\xbf\xbd"), std::string::npos);
}

TEST(FfiSessionArgs, DropPathsAndCoordinates) {
    EXPECT_EQ(ffi::drop_paths("  /tmp/a \r\n/tmp/b"), (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
    EXPECT_EQ(ffi::drop_paths("\xe3\x80\x80/tmp/c\xc2\xa0\n\n \t\r\n"), (std::vector<std::string>{"/tmp/c"}));
    EXPECT_TRUE(ffi::drop_paths(" \n\r\n\t").empty());
    EXPECT_TRUE(ffi::drop_paths("").empty());
    EXPECT_EQ(ffi::drop_paths("/a b/c\r"), (std::vector<std::string>{"/a b/c"}));
    EXPECT_EQ(ffi::clamp_unit(1.5f), 1.0f);
    EXPECT_EQ(ffi::clamp_unit(-0.2f), 0.0f);
    EXPECT_EQ(ffi::clamp_unit(NAN), 0.0f);
    EXPECT_EQ(ffi::clamp_unit(0.25f), 0.25f);
}

TEST(FfiSessionArgs, ModesAndTexts) {
    EXPECT_EQ(ffi::session_mode(0), pc::SessionMode::Control);
    EXPECT_EQ(ffi::session_mode(1), pc::SessionMode::ViewOnly);
    EXPECT_EQ(ffi::session_mode(2), pc::SessionMode::FilesOnly);
    EXPECT_EQ(ffi::session_mode(3), std::nullopt);
    EXPECT_EQ(ffi::session_mode(7), std::nullopt);
    EXPECT_EQ(ffi::bad_mode_text(7), "el modo de sesión 7 no es válido");
    EXPECT_TRUE(ffi::text_fits(std::string(1000, 'a')));
    EXPECT_FALSE(ffi::text_fits(std::string(70000, 'a')));
    EXPECT_FALSE(ffi::text_fits(std::string(65519, 'a')));  // the message around it does not fit
}

TEST(FfiSessionHandle, TransferIdsCountFromOneAndAFullQueueUsesOneUp) {
    quenlaris::runtime::Runtime rt(1);
    auto [input_tx, input_rx] = quenlaris::runtime::channel<quenlaris::proto::input::InputEvent>(rt.executor(), 128);
    auto [command_tx, command_rx] = quenlaris::runtime::channel<vw::ViewerCommand>(rt.executor(), 16);
    Recorder rec;
    QlSession session;
    session.state = rec.make_state();
    session.parts = std::make_shared<ffi::SessionParts>(input_tx, command_tx, std::nullopt);
    session.state->started = true;  // file commands are taken only once the session started
    EXPECT_EQ(ql_session_send_file(&session, "/tmp/a"), 1u);
    EXPECT_EQ(ql_session_fs_upload(&session, "/tmp/b", "/"), 2u);
    for (int i = 0; i < 14; ++i) EXPECT_TRUE(ql_session_select_display(&session, 0));
    EXPECT_EQ(ql_session_send_file(&session, "/tmp/c"), 0u);  // id 3, used up
    ASSERT_TRUE(command_rx.try_recv().has_value());
    EXPECT_EQ(ql_session_fs_download(&session, "/d", "/tmp"), 4u);
    // The drop that was queued carries the trimmed paths and clamped point.
    while (command_rx.try_recv()) {
    }
    EXPECT_TRUE(ql_session_drop_files(&session, " /tmp/a\r\n\n/tmp/b ", 1.5f, -0.2f));
    auto drop = command_rx.try_recv();
    ASSERT_TRUE(drop.has_value());
    const auto* d = std::get_if<vw::ViewerCommand::DropFiles>(&*drop);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->paths, (std::vector<std::filesystem::path>{"/tmp/a", "/tmp/b"}));
    EXPECT_EQ(d->x, 1.0f);
    EXPECT_EQ(d->y, 0.0f);
    // Quality: 0 speed, 2 quality, anything else balanced.
    EXPECT_TRUE(ql_session_set_quality(&session, 7));
    auto q = command_rx.try_recv();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(std::get<vw::ViewerCommand::SetQuality>(*q).preset, quenlaris::core::quality::QualityPreset::Balanced);
    session.parts->release();
    EXPECT_FALSE(ql_session_select_display(&session, 0));
}

TEST(FfiSessionDelegate, CloseWaitsForACallOnAnotherThreadButNotForItsOwn) {
    struct Slow {
        std::atomic<bool> entered{false};
        std::atomic<bool> finished{false};
        std::shared_ptr<ffi::ViewerDelegate> self;
        bool close_inside = false;
        static void callback(void* user, QlViewerEvent) {
            auto* s = static_cast<Slow*>(user);
            s->entered = true;
            if (s->close_inside) {
                s->self->close();  // must not wait for itself
            } else {
                std::this_thread::sleep_for(300ms);
            }
            s->finished = true;
        }
    };
    Slow slow;
    auto delegate = std::make_shared<ffi::ViewerDelegate>(&slow, &Slow::callback);
    QlViewerEvent e{};
    std::thread caller([&] { delegate->emit(e); });
    while (!slow.entered) std::this_thread::yield();
    delegate->close();
    EXPECT_TRUE(slow.finished.load());
    caller.join();
    slow.entered = false;
    delegate->emit(e);  // closed: no call
    EXPECT_FALSE(slow.entered.load());

    Slow inside;
    inside.close_inside = true;
    inside.self = std::make_shared<ffi::ViewerDelegate>(&inside, &Slow::callback);
    std::thread t([&] { inside.self->emit(e); });
    t.join();
    EXPECT_TRUE(inside.finished.load());
    EXPECT_TRUE(inside.self->closed());
    inside.self.reset();
}
