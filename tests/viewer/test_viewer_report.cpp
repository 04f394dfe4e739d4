// The reception report's figures, the quality request and the clipboard notifier.
#include "core/viewer.h"

#include <gtest/gtest.h>

#include <future>

#include "runtime/runtime.h"

namespace vw = quenlaris::core::viewer;
namespace pc = quenlaris::proto::control;
using quenlaris::core::quality::QualityPreset;

namespace {

pc::DisplayInfo display(std::uint8_t index, std::uint32_t w, std::uint32_t h) {
    pc::DisplayInfo d;
    d.index = index;
    d.width = w;
    d.height = h;
    return d;
}

}  // namespace

TEST(ViewerReport, LossIsTheShareOfDataSlicesTheNetworkLost) {
    struct Case {
        const char* name;
        vw::WindowCounts counts;
        float want;
    };
    const Case cases[] = {
        {"nothing arrived", {}, 0.0f},
        {"clean window", {.frames_received = 30, .datagrams_received = 900}, 0.0f},
        // 9 asked again out of 891 that arrived: 1 %.
        {"resent slices", {.datagrams_received = 891, .slices_asked = 9}, 9.0f / 891.0f},
        // Parity repairs and resends add up; abandoned slices count once with the requests for them.
        {"parity and resends", {.slices_recovered = 5, .slices_lost = 4, .datagrams_received = 996, .slices_asked = 3},
         9.0f / 1000.0f},
        {"abandoned never asked", {.slices_lost = 10, .datagrams_received = 90}, 0.1f},
        // Everything gone: the figure stays a fraction.
        {"only losses", {.slices_lost = 7}, 1.0f},
        {"losses with nothing counted as arrived", {.slices_recovered = 3}, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float loss = vw::window_loss(c.counts);
        EXPECT_NEAR(loss, c.want, 1e-6);
        EXPECT_GE(loss, 0.0f);
        EXPECT_LE(loss, 1.0f);
    }
}

TEST(ViewerReport, WindowCountsNeverGoNegative) {
    quenlaris::transport::link::LinkStats before, after;
    before.frames_received = 10;
    after.frames_received = 25;
    before.bytes_received = 5000;
    after.bytes_received = 4000;  // a count that went down gives 0, not a huge number
    before.slices_lost = 2;
    after.slices_lost = 6;
    auto c = vw::window_counts(before, after, 100, 3);
    EXPECT_EQ(c.frames_received, 15u);
    EXPECT_EQ(c.bytes_received, 0u);
    EXPECT_EQ(c.slices_lost, 4u);
    EXPECT_EQ(c.datagrams_received, 100u);
    EXPECT_EQ(c.slices_asked, 3u);
}

TEST(ViewerReport, ResendLedgerCountsEachMissingSliceOnce) {
    vw::ResendLedger ledger;
    EXPECT_EQ(ledger.note(0, 10, {1, 2, 3}), 3u);
    EXPECT_EQ(ledger.note(0, 10, {2, 3}), 0u);     // the same gap asked again
    EXPECT_EQ(ledger.note(0, 10, {3, 4}), 1u);     // a further slice of it
    EXPECT_EQ(ledger.note(1, 10, {1}), 1u);        // another stream
    EXPECT_EQ(ledger.note(0, 11, {1}), 1u);        // another frame
    EXPECT_EQ(ledger.total(), 6u);
    // Many later frames: the oldest are forgotten, recent ones still remembered.
    for (std::uint32_t f = 12; f < 60; ++f) ledger.note(0, f, {0});
    EXPECT_EQ(ledger.note(0, 59, {0}), 0u);
    // Frame numbers wrap: the frame before 0 is the oldest, dropped first.
    EXPECT_EQ(ledger.note(2, 0xFFFF'FFFFu, {5}), 1u);
    for (std::uint32_t f = 0; f < 3; ++f) ledger.note(2, f, {1});
    EXPECT_EQ(ledger.note(2, 0xFFFF'FFFFu, {5}), 0u);  // still among the last four
    ledger.note(2, 3, {1});
    EXPECT_EQ(ledger.note(2, 2, {1}), 0u);
    EXPECT_EQ(ledger.note(2, 0xFFFF'FFFFu, {5}), 1u);  // it was forgotten
}

TEST(ViewerReport, QualityPrefsFollowTheLargestStreamedDisplay) {
    struct Case {
        const char* name;
        QualityPreset preset;
        std::vector<pc::DisplayInfo> displays;
        std::vector<std::uint8_t> streamed;
        pc::QualityPrefs want;
    };
    const std::vector<pc::DisplayInfo> two = {display(0, 1920, 1080), display(1, 3840, 2160)};
    const Case cases[] = {
        {"unknown displays", QualityPreset::Balanced, {}, {0}, {60, 8000, 1.0f}},
        {"first streamed", QualityPreset::Balanced, two, {0}, {60, 8000, 1.0f}},
        {"largest of two", QualityPreset::Quality, two, {0, 1}, {60, 36000, 1.0f}},
        {"speed on 4K", QualityPreset::Speed, two, {1}, {30, 4000, 0.5f}},
        {"streamed display not listed", QualityPreset::Balanced, two, {7}, {60, 8000, 1.0f}},
        {"empty display", QualityPreset::Balanced, {display(0, 0, 0)}, {0}, {60, 4000, 1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vw::quality_prefs(c.preset, c.displays, c.streamed), c.want);
    }
    // On equal areas the later display decides (the result is the same; its size is taken).
    EXPECT_EQ(vw::quality_prefs(QualityPreset::Speed, {display(0, 4000, 1000), display(1, 1000, 4000)}, {0, 1}),
              quenlaris::core::quality::preset_ceiling(QualityPreset::Speed, 1000, 4000));
}

TEST(ViewerReport, ClipboardNoticesLoseOnlyProgressWhenTheQueueIsFull) {
    quenlaris::runtime::Runtime rt(2);
    auto [tx, rx] = quenlaris::runtime::channel<vw::ViewerEvent>(rt.executor(), vw::kEventQueue);
    auto notify = vw::clip_aviso(tx, rt.executor());
    namespace pasos = quenlaris::core::clipboard_files::pasos;
    // The set's record: one file a.txt of 100 bytes, shown under the set's id.
    const std::vector<quenlaris::proto::control::ClipboardEntry> entries{{"a.txt", 100, false}};
    notify(pasos::Inicio{quenlaris::core::clipboard_files::Conjunto::nuevo(0x8000'0001u, entries)});
    for (int i = 0; i < 50; ++i) notify(pasos::Progreso{static_cast<std::uint64_t>(i), 100, 0x8000'0001u});
    notify(pasos::Listo{0x8000'0001u});
    notify(pasos::Fallo{"sin espacio", 0x8000'0002u});

    // Take everything; the reliable notices wait for room and all arrive.
    std::vector<vw::ViewerEvent> got;
    auto drained = asio::co_spawn(
        rt.executor(),
        [&rx, &got]() -> asio::awaitable<void> {
            int reliable = 0;
            while (reliable < 3) {
                auto e = co_await rx.recv();
                if (!e) break;
                if (!std::holds_alternative<vw::ViewerEvent::FileProgress>(*e)) ++reliable;
                got.push_back(std::move(*e));
            }
        },
        asio::use_future);
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::size_t progress = 0;
    bool outgoing = false, complete = false, failed = false;
    for (const auto& e : got) {
        if (const auto* p = std::get_if<vw::ViewerEvent::FileProgress>(&e)) {
            ++progress;
            EXPECT_TRUE(p->sending);
            EXPECT_EQ(p->total, 100u);
        }
        if (const auto* o = std::get_if<vw::ViewerEvent::FileOutgoing>(&e)) outgoing = o->name == "a.txt" && o->size == 100 && o->id == 0x8000'0001u;
        if (const auto* c = std::get_if<vw::ViewerEvent::FileComplete>(&e)) complete = c->id == 0x8000'0001u && !c->path;
        if (const auto* f = std::get_if<vw::ViewerEvent::FileFailed>(&e)) failed = f->reason == "sin espacio";
    }
    EXPECT_TRUE(outgoing);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(failed);
    EXPECT_LT(progress, 50u) << "a full queue must lose progress notices, not wait for room";
}
