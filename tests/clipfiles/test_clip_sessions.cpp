// Copied files through the clipboard between a real host and a real viewer over QUIC on
// loopback: in-memory clipboards on both sides, the recording injector, each side's clipboard
// area in a temporary folder.

#include <gtest/gtest.h>

#include "clipfiles/clip_fixture.h"
#include "core/clipboard_files.h"
#include "transfer/transfer_fixture.h"

namespace quenlaris::test::clipfiles {
namespace {

namespace tr = quenlaris::test::transfer;
namespace pc = quenlaris::proto::control;
namespace pi = quenlaris::proto::input;
using core::host::SessionMode;
using Content = platform::clipboard::ClipboardContent;
using Event = tr::Event;
using quenlaris::test::host::eventually;
using quenlaris::test::link::run;
using namespace std::chrono_literals;

constexpr std::uint16_t kV = 0x19;
constexpr std::uint16_t kLeftControl = 0xE0;

// Records what the host's clipboard held when each paste key went into the machine.
class PasteWitness : public input::RecordingBackend {
public:
    explicit PasteWitness(std::shared_ptr<host::SharedClipboard::State> clipboard) : clipboard_(std::move(clipboard)) {}
    std::expected<void, input::InputError> key(const input::PostedKey& event) override {
        if (event.usage == kV && event.pressed) {
            std::lock_guard lock(clipboard_->mutex);
            std::lock_guard mine(mutex_);
            at_paste_.push_back(clipboard_->clipboard.read());
        }
        return RecordingBackend::key(event);
    }
    std::vector<std::optional<Content>> at_paste() {
        std::lock_guard lock(mutex_);
        return at_paste_;
    }

private:
    std::shared_ptr<host::SharedClipboard::State> clipboard_;
    std::mutex mutex_;
    std::vector<std::optional<Content>> at_paste_;
};

class ClipSessions : public tr::FilesFixture {
protected:
    core::host::HostServices file_services() override {
        auto svc = tr::FilesFixture::file_services();
        svc.injector = [witness = witness](input::Rect rect) { return std::make_shared<input::Injector>(witness, rect); };
        return svc;
    }

    // The viewer's person pastes (Control+V) into the session.
    void paste() {
        viewer->key(pi::input_events::Key{{kLeftControl}, true, 0x02});
        viewer->key(pi::input_events::Key{{kV}, true, 0x02});
        viewer->key(pi::input_events::Key{{kV}, false, 0x02});
        viewer->key(pi::input_events::Key{{kLeftControl}, false, 0});
    }
    void copy_on_viewer(Content content) {
        std::lock_guard lock(viewer->clipboard->mutex);
        viewer->clipboard->clipboard.external(std::move(content));
    }
    void copy_on_host(Content content) {
        std::lock_guard lock(clipboard->mutex);
        clipboard->clipboard.external(std::move(content));
    }
    std::optional<Content> host_clipboard() {
        std::lock_guard lock(clipboard->mutex);
        return clipboard->clipboard.read();
    }
    std::optional<Content> viewer_clipboard() {
        std::lock_guard lock(viewer->clipboard->mutex);
        return viewer->clipboard->clipboard.read();
    }
    // Waits for `looks` more looks at a clipboard (each one a poll of its session).
    static void polled(std::atomic<int>& looks, int more = 2) {
        const int now = looks.load();
        EXPECT_TRUE(eventually([&] { return looks.load() >= now + more; }));
    }
    // A folder "Fotos" with two files.
    stdfs::path fotos(const stdfs::path& where) {
        const auto dir = where / "Fotos";
        stdfs::create_directories(dir);
        tr::write_file(dir / "a.jpg", a);
        tr::write_file(dir / "b.jpg", b);
        return dir;
    }
    // The one copied root a side's clipboard holds, once it holds files.
    static std::optional<stdfs::path> single_root(const std::optional<Content>& c) {
        if (!c) return std::nullopt;
        const auto* f = std::get_if<Content::Files>(&*c);
        if (f == nullptr || f->paths.size() != 1) return std::nullopt;
        return f->paths[0];
    }

    std::shared_ptr<PasteWitness> witness = std::make_shared<PasteWitness>(clipboard);
    LogCapture log;
    const std::string a = tr::pattern(300'000, 1), b = tr::pattern(70'000, 2);
};

TEST_F(ClipSessions, ViewerCopiesAFolderAndPastesItOnTheHost) {
    start(SessionMode::Control);
    copy_on_viewer(Content::Files{{fotos(local)}});
    ASSERT_TRUE(eventually([&] { return log.contains("portapapeles: el otro equipo copió 2 archivo(s); se traen al pegar"); }));
    // Offered, not fetched: nothing of it is on the host until it is pasted there.
    polled(clipboard->looks);
    EXPECT_TRUE(set_folders(host_area).empty());
    EXPECT_FALSE(log.contains("se traen para poder pegarlos"));
    EXPECT_FALSE(viewer->next_event([](const Event& e) { return tr::transfer_id(e).has_value(); }, 300ms));

    paste();
    auto story = follow_one(0xC000'0000u);
    const auto outgoing = story.first<Event::FileOutgoing>();
    ASSERT_TRUE(outgoing.has_value());
    EXPECT_EQ(outgoing->name, "Fotos (2 archivos)");
    EXPECT_EQ(outgoing->size, a.size() + b.size());
    EXPECT_FALSE(story.progress().empty());
    EXPECT_TRUE(story.progress().back().sending);
    EXPECT_TRUE(story.complete().has_value());

    ASSERT_TRUE(eventually([&] { return single_root(host_clipboard()).has_value(); }));
    const auto root = *single_root(host_clipboard());
    EXPECT_EQ(root.filename(), "Fotos");
    EXPECT_EQ(root.parent_path().parent_path(), host_area);
    EXPECT_EQ(tr::read_all(root / "a.jpg"), a);
    EXPECT_EQ(tr::read_all(root / "b.jpg"), b);
    EXPECT_EQ(tree(root), (std::set<std::string>{"a.jpg", "b.jpg"}));
    // The held paste went in only once the files were on the clipboard.
    ASSERT_TRUE(eventually([&] { return !witness->at_paste().empty(); }));
    EXPECT_EQ(single_root(witness->at_paste().front()), root);
    EXPECT_TRUE(log.contains("portapapeles: se retiene el pegar hasta que lleguen los archivos"));
    EXPECT_TRUE(log.contains("portapapeles: se suelta el pegar retenido"));
}

TEST_F(ClipSessions, HostCopiesAFolderAndTheViewerFetchesItAtOnce) {
    start(SessionMode::Control);
    const auto on_host = tmp.path() / "en-anfitrion";
    copy_on_host(Content::Files{{fotos(on_host)}});
    auto story = follow_one(0x8000'0000u);
    const auto incoming = story.first<Event::FileIncoming>();
    ASSERT_TRUE(incoming.has_value());
    EXPECT_EQ(incoming->name, "Fotos (2 archivos)");
    EXPECT_EQ(incoming->size, a.size() + b.size());
    ASSERT_FALSE(story.progress().empty());
    EXPECT_FALSE(story.progress().back().sending);
    EXPECT_EQ(story.progress().back().done, a.size() + b.size());
    const auto complete = story.complete();
    ASSERT_TRUE(complete.has_value());
    ASSERT_TRUE(eventually([&] { return single_root(viewer_clipboard()).has_value(); }));
    const auto root = *single_root(viewer_clipboard());
    EXPECT_EQ(complete->path, root.string());
    EXPECT_EQ(root.parent_path().parent_path(), viewer_area);
    EXPECT_EQ(tr::read_all(root / "a.jpg"), a);
    EXPECT_EQ(tr::read_all(root / "b.jpg"), b);

    // Echo suppression: the viewer's clipboard reports the received roots as a new copy, and
    // the host's text comes back as one; neither goes back to the host.
    const int writes = clipboard->writes.load();
    copy_on_viewer(Content::Files{{root}});
    polled(viewer->clipboard->looks);
    copy_on_host(Content::Text{"hola"});
    ASSERT_TRUE(eventually([&] { return viewer_clipboard() == std::optional<Content>(Content::Text{"hola"}); }));
    copy_on_viewer(Content::Text{"hola"});
    polled(viewer->clipboard->looks);
    polled(clipboard->looks);
    EXPECT_EQ(clipboard->writes.load(), writes) << "something came back to the host";
    EXPECT_FALSE(log.contains("se traen al pegar"));
}

TEST_F(ClipSessions, ANewCopyMidTransferStopsTheSenderAndReleasesThePaste) {
    viewer_timings.clipboard = 50ms;
    start(SessionMode::Control);
    const auto dir = local / "Grandes";
    stdfs::create_directories(dir);
    const std::size_t big = 48u << 20;
    const auto content = tr::pattern(big, 3);
    for (const char* name : {"1.bin", "2.bin", "3.bin"}) tr::write_file(dir / name, content);
    copy_on_viewer(Content::Files{{dir}});
    ASSERT_TRUE(eventually([&] { return log.contains("se traen al pegar"); }));
    paste();
    // Once the second file is under way, something else is copied.
    auto second = viewer->next_event(
        [&](const Event& e) {
            const auto* p = std::get_if<Event::FileProgress>(&e);
            return p != nullptr && p->done > big + 4 * tr::ct::kChunk;
        },
        60s);
    ASSERT_TRUE(second.has_value());
    copy_on_viewer(Content::Text{"otra cosa"});
    auto failed = viewer->next_event([](const Event& e) { return std::holds_alternative<Event::FileFailed>(e); }, 60s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(std::get<Event::FileFailed>(*failed).reason, "se copió otra cosa");
    EXPECT_EQ(std::get<Event::FileFailed>(*failed).id, 0xC000'0000u);
    EXPECT_TRUE(eventually([&] { return log.contains("portapapeles: se copió otra cosa; se corta el envío en curso"); }));

    // The host pastes the new text, at once, and never gets the files.
    ASSERT_TRUE(eventually([&] { return !witness->at_paste().empty(); }, 60s));
    EXPECT_EQ(witness->at_paste().front(), std::optional<Content>(Content::Text{"otra cosa"}));
    EXPECT_EQ(host_clipboard(), std::optional<Content>(Content::Text{"otra cosa"}));
    const auto sets = set_folders(host_area);
    ASSERT_EQ(sets.size(), 1u);
    const auto files = tree(sets[0]);
    EXPECT_FALSE(files.contains("Grandes/3.bin"));
    EXPECT_FALSE(files.contains("Grandes/2.bin"));
    EXPECT_FALSE(log.contains("los archivos tardan demasiado"));
}

TEST_F(ClipSessions, DroppedFilesEndOnTheHostsClipboard) {
    start(SessionMode::Control);
    const auto folder = fotos(local);
    const auto note = local / "nota.txt";
    tr::write_file(note, "hola");
    viewer->command(tr::Cmd::DropFiles{{folder, note}, 0.25f, 0.5f});
    ASSERT_TRUE(eventually([&] {
        const auto c = host_clipboard();
        return c && std::holds_alternative<Content::Files>(*c);
    }));
    const auto roots = std::get<Content::Files>(*host_clipboard()).paths;
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].filename(), "Fotos");
    EXPECT_EQ(roots[1].filename(), "nota.txt");
    EXPECT_EQ(tr::read_all(roots[0] / "b.jpg"), b);
    EXPECT_EQ(tr::read_all(roots[1]), "hola");
    // The click where the files were dropped, then the paste of them.
    ASSERT_TRUE(eventually([&] { return !witness->at_paste().empty(); }));
    EXPECT_EQ(witness->at_paste().front(), host_clipboard());
    const auto posted = witness->take();
    const auto button = std::find_if(posted.begin(), posted.end(),
                                     [](const auto& p) { return std::holds_alternative<input::PostedButton>(p); });
    const auto v = std::find_if(posted.begin(), posted.end(), [](const auto& p) {
        const auto* k = std::get_if<input::PostedKey>(&p);
        return k != nullptr && k->usage == kV;
    });
    ASSERT_NE(button, posted.end());
    ASSERT_NE(v, posted.end());
    EXPECT_LT(button - posted.begin(), v - posted.begin());
}

TEST_F(ClipSessions, AFilesOnlySessionSharesNoClipboard) {
    start(SessionMode::FilesOnly);
    copy_on_viewer(Content::Text{"del visor"});
    copy_on_host(Content::Text{"del anfitrión"});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(host_clipboard(), std::optional<Content>(Content::Text{"del anfitrión"}));
    EXPECT_EQ(viewer_clipboard(), std::optional<Content>(Content::Text{"del visor"}));
}

// A scripted viewer facing a real host.
class ScriptedClip : public ClipSessions {
protected:
    void start_scripted(SessionMode mode) {
        auto pol = policy();
        s = open(make_host(pol, file_services()));
        start_session(s, mode);
    }
    void offer(std::uint32_t set_id, std::vector<pc::ClipboardEntry> entries) {
        send(s, pc::ViewerMsg::Clipboard{pc::ClipboardFiles{set_id, std::move(entries)}});
    }
    void paste_keys() {
        send(s, pc::ViewerMsg::Input{pi::input_events::Key{{kLeftControl}, true, 0x02}});
        send(s, pc::ViewerMsg::Input{pi::input_events::Key{{kV}, true, 0x02}});
        send(s, pc::ViewerMsg::Input{pi::input_events::Key{{kV}, false, 0x02}});
        send(s, pc::ViewerMsg::Input{pi::input_events::Key{{kLeftControl}, false, 0}});
    }
    // The next host message of type T, others skipped; none within `limit`.
    template <class T>
    std::optional<T> wait_for(std::chrono::seconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            std::optional<pc::HostMsg> m;
            try {
                m = next(s, false, 1s);
            } catch (const std::runtime_error&) {
                continue;
            }
            if (!m) return std::nullopt;
            if (auto* v = std::get_if<T>(&*m)) return *v;
        }
        return std::nullopt;
    }
    // One file stream written by hand: `content` `repeat` times under a header announcing that.
    bool push(std::uint32_t id, std::string name, std::string content, int repeat = 1) {
        const auto size = content.size() * static_cast<std::size_t>(repeat);
        return run(rt, tr::push(s.viewer->handle, tr::header(id, std::move(name), size), content, tr::End::Finish,
                                repeat));
    }
};

TEST_F(ScriptedClip, RefusedOffersHostileNamesAndStreamsOfAbandonedSets) {
    start_scripted(SessionMode::Control);
    std::vector<pc::ClipboardEntry> many;
    for (int i = 0; i < 10'001; ++i) many.push_back({"f" + std::to_string(i), 1, false});
    offer(1, many);
    ASSERT_TRUE(eventually(
        [&] { return log.contains("portapapeles: no se traen los archivos del otro equipo: más de 10000 elementos"); }));

    // One entry 20,000 levels deep: no folder at all.
    std::string deep = "d";
    for (int i = 0; i < 20'000; ++i) deep += "/d";
    offer(5, {{deep, 1, false}});
    paste_keys();
    ASSERT_TRUE(eventually([&] { return log.contains("no está dentro de ninguna carpeta de la copia"); }));
    EXPECT_TRUE(set_folders(host_area).empty());

    offer(2, {{"enorme.bin", std::uint64_t{1} << 62, false}});
    paste_keys();
    ASSERT_TRUE(eventually(
        [&] { return log.contains("portapapeles: no se traen los archivos del otro equipo: no caben en el disco"); }));
    EXPECT_TRUE(set_folders(host_area).empty());
    // Nothing to wait for: the paste went in at once.
    ASSERT_TRUE(eventually([&] { return !witness->at_paste().empty(); })) << log.all();

    // A name one level deeper than the one before it, as a walk gives them: the components that
    // would climb out are renamed.
    offer(3, {{"..", 0, true}, {"../..", 0, true}, {"../../etc", 0, true}, {"../../etc/passwd", 4, false}});
    paste_keys();
    auto fetch = wait_for<pc::HostMsg::ClipboardFetch>();
    ASSERT_TRUE(fetch.has_value());
    EXPECT_EQ(fetch->request.set_id, 3u);
    EXPECT_EQ(fetch->request.fetch_id, 0xC000'0000u);
    ASSERT_TRUE(push(0xC000'0000u, "passwd", "raiz"));
    ASSERT_TRUE(eventually([&] { return single_root(host_clipboard()).has_value(); }));
    const auto root = *single_root(host_clipboard());
    EXPECT_EQ(root.filename(), "archivo");
    EXPECT_EQ(tree(root), (std::set<std::string>{"archivo/", "archivo/etc/", "archivo/etc/passwd"}));
    EXPECT_EQ(tr::read_all(root / "archivo" / "etc" / "passwd"), "raiz");
    EXPECT_FALSE(stdfs::exists(tmp.path() / "etc"));

    // A set given up for newer text: its streams are refused and write nothing.
    offer(4, {{"a.bin", 1 << 20, false}, {"b.bin", 1 << 20, false}});
    paste_keys();
    auto second = wait_for<pc::HostMsg::ClipboardFetch>();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->request.fetch_id, 0xC000'0001u);
    const auto at_paste = witness->at_paste().size();
    send(s, pc::ViewerMsg::Clipboard{pc::clipboard_data::Text{"nuevo"}});
    ASSERT_TRUE(eventually([&] { return witness->at_paste().size() > at_paste; })) << "the held paste is released";
    EXPECT_EQ(witness->at_paste().back(), std::optional<Content>(Content::Text{"nuevo"}));
    EXPECT_FALSE(push(0xC000'0001u, "a.bin", tr::pattern(1 << 20, 4), 64));
    EXPECT_TRUE(eventually([&] { return log.contains("llegó un archivo de una copia que ya no se espera"); }));
    const auto sets = set_folders(host_area);
    for (const auto& set : sets) EXPECT_FALSE(tree(set).contains("a.bin"));
}

TEST_F(ScriptedClip, ARepeatedFetchStopsTheFirstSender) {
    start_scripted(SessionMode::Control);
    const auto dir = tmp.path() / "en-anfitrion" / "Grandes";
    stdfs::create_directories(dir);
    const std::size_t big = 32u << 20;
    for (const char* name : {"1.bin", "2.bin"}) tr::write_file(dir / name, tr::pattern(big, 5));
    copy_on_host(Content::Files{{dir}});
    auto offered = wait_for<pc::HostMsg::Clipboard>();
    ASSERT_TRUE(offered.has_value());
    const auto* files = std::get_if<pc::ClipboardFiles>(&offered->data);
    ASSERT_NE(files, nullptr);
    send(s, pc::ViewerMsg::ClipboardFetch{pc::ClipboardFetch{files->set_id, 0x8000'0000u}});
    send(s, pc::ViewerMsg::ClipboardFetch{pc::ClipboardFetch{files->set_id, 0x8000'0010u}});

    // Read every stream: the second fetch's two files arrive whole; no other stream ends whole
    // after the second fetch's first file has begun.
    struct Got {
        std::uint32_t id;
        bool whole;
    };
    auto got = run(rt, [](transport::link::FileRx& rx) -> asio::awaitable<std::vector<Got>> {
        std::vector<Got> out;
        int whole_second = 0;
        while (whole_second < 2) {
            auto stream = co_await rx.recv();
            if (!stream) break;
            auto head = co_await tr::ct::read_incoming_header(*stream);
            if (!head) continue;
            bool whole = false;
            std::uint64_t n = 0;
            for (;;) {
                auto chunk = co_await stream->read_chunk();
                if (!chunk) break;
                if (!*chunk) {
                    whole = n == head->size;
                    break;
                }
                n += (*chunk)->size();
            }
            out.push_back({head->id, whole});
            if (whole && head->id >= 0x8000'0010u) ++whole_second;
        }
        co_return out;
    }(s.viewer->receiver.files), 120s);
    std::set<std::uint32_t> whole;
    for (const auto& g : got) {
        if (g.whole) whole.insert(g.id);
    }
    EXPECT_TRUE(whole.contains(0x8000'0010u));
    EXPECT_TRUE(whole.contains(0x8000'0011u));
    EXPECT_FALSE(whole.contains(0x8000'0001u)) << "the first sender went on after the second fetch";
    EXPECT_TRUE(log.contains("portapapeles: el otro equipo volvió a pedir la copia"));
}

TEST_F(ScriptedClip, AViewOnlyViewerGetsNoFiles) {
    start_scripted(SessionMode::ViewOnly);
    const auto dir = tmp.path() / "en-anfitrion";
    copy_on_host(Content::Files{{fotos(dir)}});
    polled(clipboard->looks, 3);
    // The host still shares text with a viewer that watches.
    copy_on_host(Content::Text{"mira"});
    auto first = wait_for<pc::HostMsg::Clipboard>();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::holds_alternative<pc::clipboard_data::Text>(first->data)) << "a file offer reached a watcher";
    // Its fetch of a set the host offers nobody goes nowhere.
    send(s, pc::ViewerMsg::ClipboardFetch{pc::ClipboardFetch{1, 0x8000'0000u}});
    auto none = run(rt, [](transport::link::FileRx& rx) -> asio::awaitable<bool> {
        auto got = co_await runtime::with_timeout(1500ms, rx.recv());
        co_return got.has_value();
    }(s.viewer->receiver.files));
    EXPECT_FALSE(none);
}

}  // namespace
}  // namespace quenlaris::test::clipfiles
