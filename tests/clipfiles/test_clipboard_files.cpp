// The copied-files state of one session side on its own: ids, offers from the peer prepared in a
// clipboard area in a temporary folder, repeats, failures and refusals.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>

#include "clipfiles/clip_fixture.h"
#include "core/clipboard_files.h"
#include "support/tempdir.h"
#include "tests/link/loopback.h"

namespace quenlaris::test::clipfiles {
namespace {

namespace cf = quenlaris::core::clipboard_files;
namespace pc = quenlaris::proto::control;
using Entry = pc::ClipboardEntry;
using quenlaris::test::link::run;
using namespace std::chrono_literals;

TEST(ClipIds, EachSideAllocatesInItsOwnHalf) {
    struct Case {
        const char* name;
        cf::Side side;
        std::uint32_t next;
        std::size_t files;
        std::uint32_t first, after;
    };
    const Case cases[] = {
        {"viewer's first set of two", cf::Side::Viewer, 0x8000'0000u, 2, 0x8000'0000u, 0x8000'0002u},
        {"host's first set", cf::Side::Host, 0xC000'0000u, 1, 0xC000'0000u, 0xC000'0001u},
        {"viewer's last id", cf::Side::Viewer, 0xBFFF'FFFFu, 1, 0xBFFF'FFFFu, 0x8000'0000u},
        {"viewer's set past its end", cf::Side::Viewer, 0xBFFF'FFFEu, 3, 0x8000'0000u, 0x8000'0003u},
        {"host's last id", cf::Side::Host, 0xFFFF'FFFFu, 1, 0xFFFF'FFFFu, 0xC000'0000u},
        {"host's set past its end", cf::Side::Host, 0xFFFF'FFF0u, 20, 0xC000'0000u, 0xC000'0014u},
        {"host's set ending on its last id", cf::Side::Host, 0xFFFF'FFF0u, 16, 0xFFFF'FFF0u, 0xC000'0000u},
        {"a counter outside the half", cf::Side::Viewer, 0xC000'0005u, 1, 0x8000'0000u, 0x8000'0001u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [first, after] = cf::take_ids(c.side, c.next, c.files);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(after, c.after);
    }
}

// One side's clipboard state with its area in a temporary folder.
class ClipState : public ::testing::Test {
protected:
    std::pair<cf::FileClipboard, runtime::Receiver<cf::Notice>> make(cf::Side side) {
        return cf::FileClipboard::create(rt.executor(), {side, &rt.blocking_pool(), area});
    }
    cf::FileClipboard::RemoteChange offered(cf::FileClipboard& state, pc::ClipboardData data) {
        return run(rt, state.remote_changed(std::move(data)));
    }
    // Two ends of a session link on loopback.
    std::pair<test::link::LinkResult, test::link::LinkResult> linked() {
        auto pair = test::link::ConnectionPair::open(rt);
        return test::link::handshake(rt, std::move(pair.dialer), std::move(pair.listener),
                                     *crypto::identity::Identity::generate(), *crypto::identity::Identity::generate());
    }
    static pc::ClipboardData files(std::uint32_t set_id, std::vector<Entry> entries) {
        return pc::ClipboardFiles{set_id, std::move(entries)};
    }
    // The headers of the next `n` file streams, each read to its end.
    static asio::awaitable<std::vector<core::transfer::FileHeader>> headers(transport::link::FileRx& rx, std::size_t n) {
        std::vector<core::transfer::FileHeader> out;
        while (out.size() < n) {
            auto stream = co_await rx.recv();
            if (!stream) break;
            auto head = co_await core::transfer::read_incoming_header(*stream);
            if (head) out.push_back(*head);
            while (auto chunk = co_await stream->read_chunk()) {
                if (!*chunk) break;
            }
        }
        co_return out;
    }
    static const std::vector<Entry>& fotos() {
        static const std::vector<Entry> e{{"Fotos", 0, true}, {"Fotos/a.jpg", 3, false}, {"Fotos/b.jpg", 4, false}};
        return e;
    }

    runtime::Runtime rt{2};
    TempDir tmp;
    stdfs::path area = tmp.path() / "area";
    LogCapture log;
};

TEST_F(ClipState, ViewerFetchesAtOnceWithItsIds) {
    auto [viewer, notices] = make(cf::Side::Viewer);
    auto change = offered(viewer, files(7, fotos()));
    ASSERT_TRUE(change.fetch.has_value());
    EXPECT_EQ(change.fetch->set_id, 7u);
    EXPECT_EQ(change.fetch->fetch_id, 0x8000'0000u);
    EXPECT_FALSE(change.write.has_value());
    EXPECT_TRUE(log.contains("portapapeles: el otro equipo copió 2 archivo(s); se traen para poder pegarlos"));
    ASSERT_TRUE(viewer.conjunto_entrante().has_value());
    EXPECT_EQ(viewer.conjunto_entrante()->nombre, "Fotos (2 archivos)");
    EXPECT_EQ(viewer.conjunto_entrante()->id, 0x8000'0000u);
    EXPECT_TRUE(viewer.expected()->contains(0x8000'0000u));
    EXPECT_TRUE(viewer.expected()->contains(0x8000'0001u));

    // The next set starts after the two files.
    auto next = offered(viewer, files(8, {{"c.txt", 1, false}}));
    ASSERT_TRUE(next.fetch.has_value());
    EXPECT_EQ(next.fetch->fetch_id, 0x8000'0002u);
    // The first set was given up: its files are no longer expected.
    ASSERT_TRUE(next.abandoned.has_value());
    EXPECT_EQ(next.abandoned->id, 0x8000'0000u);
    EXPECT_FALSE(viewer.expected()->contains(0x8000'0000u));
    EXPECT_EQ(viewer.expected()->size(), 1u);
    EXPECT_EQ(viewer.sets()->size(), 1u);
}

TEST_F(ClipState, HostWaitsForThePasteAndUsesItsOwnHalf) {
    auto [host, notices] = make(cf::Side::Host);
    auto change = offered(host, files(3, fotos()));
    EXPECT_FALSE(change.fetch.has_value());
    EXPECT_FALSE(change.write.has_value());
    EXPECT_TRUE(host.offer_waiting());
    EXPECT_FALSE(host.conjunto_entrante().has_value());
    EXPECT_EQ(host.expected()->size(), 0u);
    EXPECT_FALSE(stdfs::exists(area)) << "nothing is created before the paste";

    auto fetch = run(rt, host.fetch_waiting());
    ASSERT_TRUE(fetch.fetch.has_value());
    EXPECT_EQ(fetch.fetch->set_id, 3u);
    EXPECT_EQ(fetch.fetch->fetch_id, 0xC000'0000u);
    EXPECT_FALSE(host.offer_waiting());
    EXPECT_TRUE(host.conjunto_entrante().has_value());
    EXPECT_EQ(set_folders(area).size(), 1u);

    // A new local copy drops an offer still waiting: the paste pastes that copy.
    (void)offered(host, files(4, {{"d.txt", 1, false}}));
    EXPECT_TRUE(host.offer_waiting());
    auto local = run(rt, host.local_changed(cf::ClipboardContent::Text{"nuevo"}));
    EXPECT_TRUE(local.has_value());
    EXPECT_FALSE(host.offer_waiting());
}

TEST_F(ClipState, HostileNamesStayInsideTheSetFolder) {
    auto [viewer, notices] = make(cf::Side::Viewer);
    // Each name one component below a folder of the set, as a walk gives them, but components
    // that would leave the set folder.
    auto change = offered(viewer, files(1, {{"", 0, true},
                                            {"..", 0, true},
                                            {"../..", 0, true},
                                            {"../../etc", 0, true},
                                            {"../../etc/passwd", 5, false},
                                            {"/", 0, true},
                                            {"a", 0, true},
                                            {"a/.", 0, true},
                                            {"a/./b", 1, false}}));
    ASSERT_TRUE(change.fetch.has_value());
    const auto sets = set_folders(area);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(tree(sets[0]), (std::set<std::string>{"archivo/", "archivo/archivo/", "archivo/archivo/etc/", "a/",
                                                     "a/archivo/"}));
    EXPECT_EQ(tree(tmp.path()), (std::set<std::string>{"area/", "area/" + sets[0].filename().string() + "/",
                                                        "area/" + sets[0].filename().string() + "/archivo/",
                                                        "area/" + sets[0].filename().string() + "/archivo/archivo/",
                                                        "area/" + sets[0].filename().string() + "/archivo/archivo/etc/",
                                                        "area/" + sets[0].filename().string() + "/a/",
                                                        "area/" + sets[0].filename().string() + "/a/archivo/"}));
    auto first = viewer.expected()->take(0x8000'0000u);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->folder, sets[0] / "archivo" / "archivo" / "etc");
    auto dir = first->open();
    EXPECT_TRUE(dir.has_value());
}

TEST_F(ClipState, SetsNoWalkCouldMakeMakeNoFolders) {
    std::string deep = "d";
    for (int i = 0; i < 20'000; ++i) deep += "/d";
    auto chain = [](std::size_t depth) {
        std::vector<Entry> entries;
        // Folders nested `depth - 1` deep and a file in the deepest: `depth` levels in all.
        std::string name = "n";
        for (std::size_t i = 0; i + 1 < depth; ++i) {
            entries.push_back({name, 0, true});
            name += "/n";
        }
        entries.push_back({name.substr(0, name.size() - 2) + "/f.txt", 1, false});
        return entries;
    };
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::string fault;
    };
    const Case cases[] = {
        {"one entry 20,000 deep", {{deep, 1, false}}, "no está dentro de ninguna carpeta de la copia"},
        {"a folder 20,000 deep", {{deep, 0, true}}, "no está dentro de ninguna carpeta de la copia"},
        {"below a file", {{"a", 1, false}, {"a/b", 1, false}}, "«a/b» no está dentro de ninguna carpeta de la copia"},
        {"before its folder", {{"a/b", 1, false}, {"a", 0, true}}, "«a/b» no está dentro de ninguna carpeta"},
        {"an absolute name", {{"/etc/passwd", 1, false}}, "«/etc/passwd» no está dentro de ninguna carpeta"},
        {"129 levels", chain(129), "más de 128 niveles de carpetas"},
    };
    for (const auto side : {cf::Side::Viewer, cf::Side::Host}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (side == cf::Side::Host ? " (host)" : " (viewer)"));
            auto [state, notices] = make(side);
            auto change = offered(state, files(9, c.entries));
            if (side == cf::Side::Host) change = run(rt, state.fetch_waiting());
            EXPECT_FALSE(change.fetch.has_value());
            EXPECT_FALSE(change.write.has_value());
            EXPECT_TRUE(log.contains("portapapeles: no se traen los archivos del otro equipo: "));
            EXPECT_TRUE(log.contains(c.fault)) << log.all();
            EXPECT_TRUE(set_folders(area).empty());
        }
    }
    // As deep as a walk goes: 128 levels arrive, the 127 folders made before the file comes.
    auto [viewer, notices] = make(cf::Side::Viewer);
    ASSERT_TRUE(offered(viewer, files(10, chain(128))).fetch.has_value());
    const auto sets = set_folders(area);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(tree(sets[0]).size(), 127u);
}

TEST_F(ClipState, EntryLimitFoldersOnlyAndFreeSpace) {
    auto [viewer, notices] = make(cf::Side::Viewer);
    std::vector<Entry> many;
    for (int i = 0; i < 10'001; ++i) many.push_back({"f" + std::to_string(i), 0, false});
    EXPECT_FALSE(offered(viewer, files(1, many)).fetch.has_value());
    EXPECT_TRUE(log.contains("portapapeles: no se traen los archivos del otro equipo: más de 10000 elementos"));
    EXPECT_TRUE(set_folders(area).empty());

    many.pop_back();
    auto exact = offered(viewer, files(2, many));
    ASSERT_TRUE(exact.fetch.has_value());
    EXPECT_EQ(viewer.expected()->size(), 10'000u);

    // Folders only: written at once, nothing fetched, no set kept.
    auto folders = offered(viewer, files(3, {{"Vacía", 0, true}, {"Vacía/z", 0, true}}));
    EXPECT_FALSE(folders.fetch.has_value());
    ASSERT_TRUE(folders.write.has_value());
    const auto* roots = std::get_if<cf::ClipboardContent::Files>(&*folders.write);
    ASSERT_NE(roots, nullptr);
    ASSERT_EQ(roots->paths.size(), 1u);
    EXPECT_EQ(roots->paths[0].filename(), "Vacía");
    EXPECT_TRUE(stdfs::is_directory(roots->paths[0] / "z"));
    EXPECT_FALSE(viewer.conjunto_entrante().has_value());
    EXPECT_EQ(viewer.expected()->size(), 0u) << "the 10,000 of the set given up are forgotten";

    // More than the disk holds: refused before any folder is made.
    const auto before = set_folders(area).size();
    EXPECT_FALSE(offered(viewer, files(4, {{"enorme.bin", 1ull << 62, false}, {"otro.bin", 1ull << 63, false}}))
                     .fetch.has_value());
    EXPECT_TRUE(log.contains("portapapeles: no se traen los archivos del otro equipo: no caben en el disco"));
    EXPECT_EQ(set_folders(area).size(), before);
}

TEST_F(ClipState, SameOfferFetchedOnceAndAgainAfterAFailedFile) {
    auto [viewer, notices] = make(cf::Side::Viewer);
    auto first = offered(viewer, files(5, fotos()));
    ASSERT_TRUE(first.fetch.has_value());
    auto repeat = offered(viewer, files(5, fotos()));
    EXPECT_FALSE(repeat.fetch.has_value());
    EXPECT_FALSE(repeat.write.has_value());

    EXPECT_FALSE(viewer.file_done(first.fetch->fetch_id, false).has_value());
    EXPECT_TRUE(log.contains("portapapeles: falló un archivo; no se pone nada para pegar"));
    EXPECT_FALSE(viewer.conjunto_entrante().has_value());
    EXPECT_EQ(viewer.expected()->size(), 0u) << "the set's other file is no longer expected";
    EXPECT_EQ(viewer.sets()->size(), 0u);

    auto again = offered(viewer, files(5, fotos()));
    ASSERT_TRUE(again.fetch.has_value());
    EXPECT_EQ(again.fetch->fetch_id, 0x8000'0002u);
}

TEST_F(ClipState, CompletedSetIsWrittenAndNotOfferedBack) {
    auto [viewer, notices] = make(cf::Side::Viewer);
    auto change = offered(viewer, files(5, fotos()));
    ASSERT_TRUE(change.fetch.has_value());
    // What the receive tasks would have written.
    const auto set = set_folders(area).at(0);
    std::ofstream(set / "Fotos" / "a.jpg") << "abc";
    std::ofstream(set / "Fotos" / "b.jpg") << "abcd";
    EXPECT_FALSE(viewer.file_done(0x8000'0001u, true).has_value());
    EXPECT_FALSE(viewer.file_done(0x9000'0000u, true).has_value()) << "an id of no set";
    auto done = viewer.file_done(0x8000'0000u, true);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, cf::ClipboardContent(cf::ClipboardContent::Files{{set / "Fotos"}}));
    EXPECT_TRUE(log.contains("portapapeles: archivos del otro equipo listos para pegar"));
    EXPECT_FALSE(viewer.conjunto_entrante().has_value());

    // The clipboard reports the roots as a new copy: the same offer, not sent back.
    auto echo = run(rt, viewer.local_changed(*done));
    EXPECT_FALSE(echo.has_value());
    // Text from the peer is not sent back either.
    EXPECT_TRUE(offered(viewer, pc::ClipboardData(pc::clipboard_data::Text{"hola"})).write.has_value());
    EXPECT_FALSE(run(rt, viewer.local_changed(cf::ClipboardContent::Text{"hola"})).has_value());
}

TEST_F(ClipState, FetchOfAReplacedOfferIsIgnored) {
    auto [v, h] = linked();
    ASSERT_TRUE(v && h);
    auto [side, notices] = make(cf::Side::Viewer);
    const auto src = tmp.path() / "src";
    stdfs::create_directories(src / "uno");
    stdfs::create_directories(src / "dos");
    std::ofstream(src / "uno" / "x") << "x";
    std::ofstream(src / "dos" / "y") << "yy";

    auto first = run(rt, side.local_changed(cf::ClipboardContent::Files{{src / "uno"}}));
    ASSERT_TRUE(first.has_value());
    const auto first_id = std::get<pc::ClipboardFiles>(*first).set_id;
    EXPECT_TRUE(log.contains("portapapeles: se ofrecen 1 archivo(s), 0.0 MB"));
    auto second = run(rt, side.local_changed(cf::ClipboardContent::Files{{src / "dos"}}));
    ASSERT_TRUE(second.has_value());
    const auto second_id = std::get<pc::ClipboardFiles>(*second).set_id;
    EXPECT_EQ(second_id, first_id + 1);

    EXPECT_FALSE(side.fetch_requested(first_id, 0x8000'0000u, v->handle, std::nullopt).has_value());
    EXPECT_FALSE(side.fetch_requested(second_id, 0x1234u, v->handle, std::nullopt).has_value())
        << "ids without the clipboard bit";
    EXPECT_TRUE(side.fetch_requested(second_id, 0x8000'0000u, v->handle, std::nullopt).has_value());
    side.forget_outgoing();
    EXPECT_FALSE(side.fetch_requested(second_id, 0x8000'0000u, v->handle, std::nullopt).has_value());

    // The same folder copied again is no new offer; dropped, it is.
    auto repeat = run(rt, side.local_changed(cf::ClipboardContent::Files{{src / "dos"}}));
    EXPECT_FALSE(repeat.has_value());
    auto dropped = run(rt, side.offer_dropped({src / "dos"}));
    ASSERT_TRUE(dropped.has_value());
    auto dropped_again = run(rt, side.offer_dropped({src / "dos"}));
    ASSERT_TRUE(dropped_again.has_value());
    EXPECT_NE(std::get<pc::ClipboardFiles>(*dropped_again).set_id, std::get<pc::ClipboardFiles>(*dropped).set_id);
}

// The steps a sender reports, kept for the test thread to read.
struct StepLog {
    std::shared_ptr<std::vector<cf::Paso>> steps = std::make_shared<std::vector<cf::Paso>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    cf::Notifier notifier() const {
        return [steps = steps, mutex = mutex](const cf::Paso& p) {
            std::lock_guard lock(*mutex);
            steps->push_back(p);
        };
    }
};

// The sender on its own over a real link: ids first + k in offer order, headers without a
// folder, the set's steps; and a sender whose offer was replaced before its first file.
TEST_F(ClipState, SenderNumbersFilesAndStopsForANewCopy) {
    auto [v, h] = linked();
    ASSERT_TRUE(v && h);
    auto [side, notices] = make(cf::Side::Viewer);
    const auto dir = tmp.path() / "tres";
    stdfs::create_directories(dir);
    std::ofstream(dir / "c") << "ccc";
    std::ofstream(dir / "a") << "a";
    std::ofstream(dir / "b") << "";
    auto offer = run(rt, side.local_changed(cf::ClipboardContent::Files{{dir}}));
    ASSERT_TRUE(offer.has_value());
    const auto set_id = std::get<pc::ClipboardFiles>(*offer).set_id;

    const StepLog recorded;
    auto [steps, mutex] = recorded;
    const cf::Notifier notifier = recorded.notifier();
    auto job = side.fetch_requested(set_id, 0x8000'0064u, v->handle, notifier);
    ASSERT_TRUE(job.has_value());
    auto heads = test::link::start(rt, headers(h->receiver.files, 3));
    run(rt, cf::send_files(std::move(*job)));
    const auto got = test::link::wait(heads);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (core::transfer::FileHeader{0x8000'0064u, "a", 1, std::nullopt}));
    EXPECT_EQ(got[1], (core::transfer::FileHeader{0x8000'0065u, "b", 0, std::nullopt}));
    EXPECT_EQ(got[2], (core::transfer::FileHeader{0x8000'0066u, "c", 3, std::nullopt}));
    {
        std::lock_guard lock(*mutex);
        ASSERT_GE(steps->size(), 3u);
        ASSERT_TRUE(std::holds_alternative<cf::pasos::Inicio>(steps->front()));
        EXPECT_EQ(std::get<cf::pasos::Inicio>(steps->front()).conjunto.nombre, "tres (3 archivos)");
        EXPECT_EQ(std::get<cf::pasos::Inicio>(steps->front()).conjunto.id, 0x8000'0064u);
        ASSERT_TRUE(std::holds_alternative<cf::pasos::Listo>(steps->back()));
        // The empty file gives no progress: one step for each of the other two.
        EXPECT_EQ(steps->size(), 4u);
        const auto last = std::get<cf::pasos::Progreso>((*steps)[2]);
        EXPECT_EQ(last.hecho, 4u);
        EXPECT_EQ(last.total, 4u);
        steps->clear();
    }

    // Something else is copied before the sender's first file.
    auto late = side.fetch_requested(set_id, 0x8000'0070u, v->handle, notifier);
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(run(rt, side.local_changed(cf::ClipboardContent::Text{"otra"})).has_value());
    run(rt, cf::send_files(std::move(*late)));
    EXPECT_TRUE(log.contains("portapapeles: se copió otra cosa; se deja de enviar la copia anterior"));
    std::lock_guard lock(*mutex);
    ASSERT_EQ(steps->size(), 2u);
    ASSERT_TRUE(std::holds_alternative<cf::pasos::Fallo>((*steps)[1]));
    EXPECT_EQ(std::get<cf::pasos::Fallo>((*steps)[1]).error, "se copió otra cosa");
    EXPECT_EQ(std::get<cf::pasos::Fallo>((*steps)[1]).id, 0x8000'0070u);
}

// A set larger than what the sender opens ahead at once, with a large file in the middle that
// ends a batch early: every file still goes under first + its place in the offer; and a new copy
// made while the batches run stops the sender before it has sent them all.
TEST_F(ClipState, PipelinedSenderKeepsOfferOrderAndStopsForANewCopy) {
    auto [v, h] = linked();
    ASSERT_TRUE(v && h);
    auto [side, notices] = make(cf::Side::Viewer);
    const auto dir = tmp.path() / "muchos";
    stdfs::create_directories(dir);
    constexpr std::size_t kFiles = 150;
    constexpr std::size_t kLarge = 70;
    std::map<std::string, std::size_t> place;
    for (std::size_t k = 0; k < kFiles; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03zu", k);
        place[name] = k;
        std::ofstream(dir / name) << (k == kLarge ? std::string(100 * 1024, 'g') : std::string(1 + k % 3, 'p'));
    }
    auto offer = run(rt, side.local_changed(cf::ClipboardContent::Files{{dir}}));
    ASSERT_TRUE(offer.has_value());
    const auto set_id = std::get<pc::ClipboardFiles>(*offer).set_id;

    const StepLog recorded;
    auto [steps, mutex] = recorded;
    const cf::Notifier notifier = recorded.notifier();
    auto job = side.fetch_requested(set_id, 0x8000'0200u, v->handle, notifier);
    ASSERT_TRUE(job.has_value());
    // Streams may arrive in another order than they were opened (the transport does not keep one
    // across streams): each file's id says its place.
    auto heads = test::link::start(rt, headers(h->receiver.files, kFiles));
    run(rt, cf::send_files(std::move(*job)));
    const auto got = test::link::wait(heads);
    ASSERT_EQ(got.size(), kFiles);
    std::set<std::uint32_t> ids;
    for (const auto& head : got) {
        SCOPED_TRACE(head.name);
        ASSERT_TRUE(place.contains(head.name));
        EXPECT_EQ(head.id, 0x8000'0200u + place[head.name]);
        EXPECT_EQ(head.size, place[head.name] == kLarge ? 100u * 1024 : 1 + place[head.name] % 3);
        ids.insert(head.id);
    }
    EXPECT_EQ(ids.size(), kFiles);
    {
        std::lock_guard lock(*mutex);
        ASSERT_FALSE(steps->empty());
        EXPECT_TRUE(std::holds_alternative<cf::pasos::Listo>(steps->back()));
        steps->clear();
    }

    // Something else is copied once about ten files have gone.
    auto copied = std::make_shared<std::atomic<bool>>(false);
    cf::Notifier copies = [&, steps, mutex, copied](const cf::Paso& p) {
        {
            std::lock_guard lock(*mutex);
            steps->push_back(p);
        }
        const auto* progress = std::get_if<cf::pasos::Progreso>(&p);
        if (progress != nullptr && progress->hecho >= 20 && !copied->exchange(true)) {
            // A named argument: GCC 12 mishandles temporaries made inside a co_await expression.
            auto copy = [](cf::FileClipboard& state) -> asio::awaitable<void> {
                cf::ClipboardContent text = cf::ClipboardContent::Text{"otra"};
                (void)co_await state.local_changed(std::move(text));
            };
            asio::co_spawn(rt.executor(), copy(side), asio::detached);
        }
    };
    auto again = side.fetch_requested(set_id, 0x8000'0400u, v->handle, copies);
    ASSERT_TRUE(again.has_value());
    run(rt, cf::send_files(std::move(*again)));
    EXPECT_TRUE(copied->load());
    std::lock_guard lock(*mutex);
    ASSERT_FALSE(steps->empty());
    // One progress step for each file sent whole (the large one's first chunk counts too).
    const auto sent = std::count_if(steps->begin(), steps->end(),
                                    [](const cf::Paso& p) { return std::holds_alternative<cf::pasos::Progreso>(p); });
    EXPECT_LT(static_cast<std::size_t>(sent), kFiles);
    ASSERT_TRUE(std::holds_alternative<cf::pasos::Fallo>(steps->back()));
    EXPECT_EQ(std::get<cf::pasos::Fallo>(steps->back()).error, "se copió otra cosa");
}

TEST_F(ClipState, RefusedAreaSharesNoFiles) {
    stdfs::create_directories(tmp.path() / "otra");
    stdfs::create_directory_symlink(tmp.path() / "otra", area);
    auto [viewer, notices] = make(cf::Side::Viewer);
    EXPECT_FALSE(offered(viewer, files(1, fotos())).fetch.has_value());
    EXPECT_TRUE(log.contains("portapapeles: no se comparten archivos copiados"));
    EXPECT_TRUE(stdfs::is_empty(tmp.path() / "otra"));
    const auto src = tmp.path() / "src.txt";
    std::ofstream(src) << "x";
    EXPECT_FALSE(run(rt, viewer.local_changed(cf::ClipboardContent::Files{{src}})).has_value());
    EXPECT_TRUE(offered(viewer, pc::ClipboardData(pc::clipboard_data::Text{"texto"})).write.has_value());
}

}  // namespace
}  // namespace quenlaris::test::clipfiles
