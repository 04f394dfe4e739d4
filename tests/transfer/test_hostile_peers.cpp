// Peers that write file streams by hand: hostile names, lying sizes, cut and abandoned streams,
// planted links, files pushed unasked, and sessions that may not write files at all.

#include <fcntl.h>

#include "crypto/seal.h"
#include "core/transfer_tasks.h"
#include "transfer/transfer_fixture.h"

namespace quenlaris::test::transfer {
namespace {

using core::host::SessionMode;
namespace lk = quenlaris::transport::link;
namespace pc = quenlaris::proto::control;

// A scripted viewer facing a real host whose downloads go to a temporary folder.
class ScriptedViewer : public FilesFixture {
protected:
    void start_scripted(std::optional<SessionMode> mode = SessionMode::FilesOnly) {
        auto pol = policy();
        s = open(make_host(pol, file_services()));
        if (mode) start_session(s, *mode);
    }
    bool send_file(lk::Bytes h, std::string content, End end = End::Finish) {
        return run(rt, push(s.viewer->handle, std::move(h), std::move(content), end));
    }
    // The host's next file notice.
    pc::FileMsg notice() {
        for (;;) {
            auto m = next(s);
            EXPECT_TRUE(m.has_value());
            if (!m) return pc::FileMsg{};
            if (auto* f = std::get_if<pc::HostMsg::File>(&*m)) {
                if (std::holds_alternative<pc::FileMsg::Progress>(f->notice)) {
                    progress.push_back(std::get<pc::FileMsg::Progress>(f->notice));
                    continue;
                }
                return f->notice;
            }
        }
    }
    std::vector<pc::FileMsg::Progress> progress;
};

const pc::FileMsg kAbort1 = pc::FileMsg::Abort{1, pc::FileAbort::WriteFailed};

TEST_F(ScriptedViewer, HostileNamesLandInsideTheDownloadsFolder) {
    start_scripted();
    const char* names[] = {"../../x.txt", "/etc/passwd", "C:\\Datos\\informe.pdf", "a:b.txt", " ../ ", "carpeta/",
                           "\x01\x02/\\", ".", "..", "factura\u202Efdp.exe", ".bashrc", "nota.", "Ñandú 日本 🎉.txt"};
    std::uint32_t id = 100;
    for (const char* name : names) {
        ASSERT_TRUE(send_file(header(++id, name, 1), "x")) << name;
        EXPECT_EQ(notice(), pc::FileMsg(pc::FileMsg::Done{id})) << name;
    }
    const std::string long_name = std::string(300, 'l') + ".txt";
    ASSERT_TRUE(send_file(header(++id, long_name, 1), "x"));
    EXPECT_EQ(notice(), pc::FileMsg(pc::FileMsg::Done{id}));

    const std::set<std::string> expected{"x.txt", "passwd", "informe.pdf", "ab.txt", "archivo", "archivo (1)",
                                         "archivo (2)", "archivo (3)", "archivo (4)", "facturafdp.exe", ".bashrc",
                                         "nota.", "Ñandú 日本 🎉.txt", std::string(248 - 4, 'l') + ".txt"};
    EXPECT_EQ(names_in(host_downloads), expected);
    // Nothing anywhere else in the temporary tree.
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"local", "remoto", "recibidos"}));
}

TEST_F(ScriptedViewer, LyingCutAndAbandonedStreamsLeaveNothing) {
    start_scripted();
    const auto content = pattern(200'000, 3);
    struct Case {
        const char* what;
        lk::Bytes head;
        std::string body;
        End end;
        // The cause the host names before its Abort, when the system's error says one.
        std::optional<pc::FileFailure> cause;
    };
    const Case cases[] = {
        {"one byte more than announced", header(1, "mas.bin", content.size() - 1), content, End::Finish, {}},
        {"one byte less than announced", header(1, "menos.bin", content.size() + 1), content, End::Finish, {}},
        {"more than the disk holds", header(1, "enorme.bin", std::uint64_t{1} << 62), content, End::Finish,
         pc::FileFailure::NoSpace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)send_file(c.head, c.body, c.end);
        if (c.cause) {
            EXPECT_EQ(notice(), pc::FileMsg(pc::FileMsg::Failed{1, *c.cause}));
        }
        EXPECT_EQ(notice(), kAbort1);
        EXPECT_TRUE(names_in(host_downloads).empty()) << *names_in(host_downloads).begin();
    }
    // A stream abandoned mid-file fails (or, reset before its header was read, is only logged);
    // streams that end before or inside their header only log; the next file arrives as usual.
    (void)send_file(header(3, "cortado.bin", content.size() * 2), content, End::Abandon);
    ASSERT_TRUE(send_file({}, "", End::Finish));
    ASSERT_TRUE(send_file({0x01, 0x05, 0x61}, "", End::Finish));
    ASSERT_TRUE(send_file(header(2, "bien.bin", content.size()), content));
    for (;;) {
        auto n = notice();
        if (n == pc::FileMsg(pc::FileMsg::Abort{3, pc::FileAbort::WriteFailed})) continue;
        ASSERT_EQ(n, pc::FileMsg(pc::FileMsg::Done{2}));
        break;
    }
    EXPECT_EQ(read_all(host_downloads / "bien.bin"), content);
    EXPECT_TRUE(eventually([&] { return names_in(host_downloads) == std::set<std::string>{"bien.bin"}; }));
    // The host told of its progress on the way.
    std::vector<std::uint64_t> told;
    for (const auto& p : progress)
        if (p.id == 2) told.push_back(p.bytes);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), content.size());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
}

TEST_F(ScriptedViewer, LinksWhereFilesLand) {
    start_scripted();
    // A dangling link planted under the name, pointing outside: left alone, never followed.
    const auto outside = tmp.path() / "fuera.txt";
    stdfs::create_directories(host_downloads);
    stdfs::create_symlink(outside, host_downloads / "nota.txt");
    ASSERT_TRUE(send_file(header(1, "nota.txt", 4), "hola"));
    EXPECT_EQ(notice(), pc::FileMsg(pc::FileMsg::Done{1}));
    EXPECT_FALSE(stdfs::exists(outside));
    EXPECT_TRUE(stdfs::is_symlink(host_downloads / "nota.txt"));
    EXPECT_EQ(read_all(host_downloads / "nota (1).txt"), "hola");

    // An upload into a folder reached through a link lands in that folder.
    const auto via = tmp.path() / "atajo";
    stdfs::create_directory_symlink(remote, via);
    ASSERT_TRUE(send_file(header(2, "subido.txt", 2, via.string()), "ok"));
    EXPECT_EQ(notice(), pc::FileMsg(pc::FileMsg::Done{2}));
    EXPECT_EQ(read_all(remote / "subido.txt"), "ok");
    EXPECT_EQ(names_in(remote), (std::set<std::string>{"subido.txt"}));
}

TEST_F(ScriptedViewer, ViewOnlyAndUnadmittedViewersWriteNothing) {
    for (auto mode : {std::optional<SessionMode>{}, std::optional<SessionMode>{SessionMode::ViewOnly}}) {
        SCOPED_TRACE(mode ? "view only" : "not admitted");
        start_scripted(mode);
        (void)send_file(header(1, "intruso.txt", 1), "x");
        if (mode) {
            send(s, pc::ViewerMsg::Fs{pc::FsRequest::MakeDir{7, remote.string(), "nueva"}});
            // A watching session streams: its video's format may come first on a loaded machine.
            auto m = next(s);
            while (m && (std::holds_alternative<pc::HostMsg::StreamFormat>(*m) ||
                         std::holds_alternative<pc::HostMsg::Displays>(*m) ||
                         std::holds_alternative<pc::HostMsg::ClockProbe>(*m)))
                m = next(s);
            ASSERT_TRUE(m.has_value());
            const auto* answer = std::get_if<pc::HostMsg::FsResponse>(&*m);
            ASSERT_NE(answer, nullptr) << "unexpected host message, variant " << m->index();
            EXPECT_EQ(answer->reply, pc::FsReply(pc::FsReply::Done{7, std::unexpected(pc::FsError::PermissionDenied{})}));
        } else {
            admit(s);  // the stream came before admission: dropped even now
        }
        // A clock probe answered proves the host has taken everything sent before it.
        send(s, pc::ViewerMsg::ClockProbe{9, 1});
        ASSERT_TRUE(next(s, true).has_value());
        EXPECT_TRUE(names_in(host_downloads).empty());
        EXPECT_TRUE(names_in(remote).empty());
        s.viewer.reset();
    }
}

// The viewer facing a scripted host.
class ScriptedHostFiles : public session::ScriptedHostTest {
protected:
    test::TempDir tmp;
};

TEST_F(ScriptedHostFiles, AFilePushedUnaskedIsRefusedAndOpenTransfersFailAtTheEnd) {
    open();
    start_session();
    // The host has no way to push files: the stream is stopped unread, nothing is written.
    const auto flood = pattern(16 * ct::kChunk, 4);
    EXPECT_FALSE(run(rt, push(host->handle, header(99, "regalo.exe", flood.size() * 64), flood, End::Finish, 64)));

    // A send the host never finishes fails when the session ends, before the last event.
    write_file(tmp.path() / "a.txt", "a");
    viewer->command(Cmd::SendFile{5, tmp.path() / "a.txt"});
    auto outgoing = viewer->expect_event<Event::FileOutgoing>();
    EXPECT_EQ(outgoing.id, 5u);
    send(pc::HostMsg::Goodbye{pc::DisconnectReason::HostRevoked});
    std::vector<Event> rest;
    auto kept = [](const Event& e) {
        return std::holds_alternative<Event::Disconnected>(e) ||
               (transfer_id(e).has_value() && !std::holds_alternative<Event::FileProgress>(e));
    };
    while (auto e = viewer->next_event(kept, 5s)) {
        rest.push_back(std::move(*e));
    }
    ASSERT_EQ(rest.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<Event::FileFailed>(rest[0]));
    EXPECT_EQ(std::get<Event::FileFailed>(rest[0]).reason, "la sesión terminó");
    EXPECT_TRUE(std::holds_alternative<Event::Disconnected>(rest[1]));
}

// A receive whose disk fails part-way stops the sender at once.
TEST(ReceiveBody, AWriteFailureStopsTheStream) {
    runtime::Runtime rt{2};
    auto viewer_id = *crypto::identity::Identity::generate();
    auto host_id = *crypto::identity::Identity::generate();
    auto pair = link::ConnectionPair::open(rt);
    auto [v, h] = link::handshake(rt, std::move(pair.dialer), std::move(pair.listener), viewer_id, host_id);
    ASSERT_TRUE(v && h);
    const auto content = pattern(16 * ct::kChunk, 5);
    auto sender = link::start(rt, push(v->handle, header(1, "lleno.bin", content.size() * 64), content, End::Finish, 64));
    auto result = link::run(rt, [](lk::FileRx& rx, asio::thread_pool& pool) -> asio::awaitable<std::string> {
        auto stream = co_await rx.recv();
        if (!stream) co_return "no stream";
        auto head = co_await ct::read_incoming_header(*stream);
        if (!head) co_return "no header";
        core::fileio::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        ct::PendingFile file("/dev", core::fileio::UniqueFd(), std::move(full), std::nullopt);
        auto body = co_await ct::receive_body(pool, *stream, file, head->size, nullptr);
        co_return body ? "written" : ct::to_string(body.error());
    }(h->receiver.files, rt.blocking_pool()));
    EXPECT_EQ(result, "error de disco: No space left on device");
    EXPECT_EQ(link::wait(sender), std::optional<bool>(false));
}

}  // namespace
}  // namespace quenlaris::test::transfer

namespace quenlaris::test::transfer {
namespace {

// The clipboard branch of the viewer's receive task, its tables filled by hand: the files of a
// set land in the set's folder, the set is announced once and advances as one, and each file's
// end goes to the completion queue; a file of the table without a set record is reported as an
// ordinary one; an id nobody expects is refused.
TEST(ViewerReceive, CopiedFilesReportAsOneSet) {
    runtime::Runtime rt{2};
    test::TempDir tmp;
    auto viewer_id = *crypto::identity::Identity::generate();
    auto host_id = *crypto::identity::Identity::generate();
    auto pair = link::ConnectionPair::open(rt);
    auto [v, h] = link::handshake(rt, std::move(pair.dialer), std::move(pair.listener), viewer_id, host_id);
    ASSERT_TRUE(v && h);

    const std::vector<pc::ClipboardEntry> entries{{"Fotos", 0, true}, {"Fotos/a.jpg", 100'000, false},
                                                  {"Fotos/b.jpg", 50'000, false}};
    const auto set = core::clipboard_files::Conjunto::nuevo(0x8000'0010u, entries);
    auto expected = std::make_shared<ct::Destinations>();
    auto sets = std::make_shared<ct::IncomingSets>();
    const auto folder = tmp.path() / "copia";
    for (std::uint32_t id : {0x8000'0011u, 0x8000'0012u}) {
        expected->put(id, folder);
        sets->put(id, set);
    }
    expected->put(0x8000'0020u, folder);  // in the table, without a set record

    auto [events_tx, events_rx] = runtime::channel<Event>(rt.executor(), 256);
    auto [notices_tx, notices_rx] = runtime::channel<core::clipboard_files::Notice>(rt.executor(), 16);
    ct::ViewerContext context{
        .blocking = &rt.blocking_pool(),
        .link = v->handle,
        .events = events_tx,
        .transfers = std::make_shared<ct::ViewerTransfers>(),
        .download_dir = std::nullopt,
        .expected = expected,
        .sets = sets,
        .notices = notices_tx,
    };
    asio::co_spawn(
        rt.executor(),
        [](lk::FileRx& rx, ct::ViewerContext context) -> asio::awaitable<void> {
            while (auto stream = co_await rx.recv()) {
                asio::co_spawn(co_await asio::this_coro::executor,
                               ct::viewer_receive(std::move(*stream), context), asio::detached);
            }
        }(v->receiver.files, context),
        asio::detached);

    const auto a = pattern(100'000, 6), b = pattern(50'000, 7), loose = pattern(10, 8);
    auto first = link::start(rt, push(h->handle, header(0x8000'0011u, "a.jpg", a.size()), a, End::Finish));
    auto second = link::start(rt, push(h->handle, header(0x8000'0012u, "b.jpg", b.size()), b, End::Finish));
    EXPECT_TRUE(link::wait(first));
    EXPECT_TRUE(link::wait(second));
    (void)run(rt, push(h->handle, header(0x8000'0020u, "suelto.txt", loose.size()), loose, End::Finish));
    EXPECT_FALSE(run(rt, push(h->handle, header(0x8000'0030u, "nadie.txt", 16 * ct::kChunk * 64),
                              pattern(16 * ct::kChunk, 9), End::Finish, 64)));

    std::set<std::pair<std::uint32_t, bool>> notices;
    for (int i = 0; i < 3; ++i) {
        auto n = run(rt, notices_rx.recv());
        ASSERT_TRUE(n.has_value());
        notices.insert(*n);
    }
    EXPECT_EQ(notices, (std::set<std::pair<std::uint32_t, bool>>{
                           {0x8000'0011u, true}, {0x8000'0012u, true}, {0x8000'0020u, true}}));
    // Every event up to the loose file's outcome; the set's receivers run on other threads, so
    // their last events may come before or after it.
    std::vector<Event> seen;
    const auto loose_done = [&] {
        return std::ranges::any_of(seen, [](const Event& e) {
            const auto* c = std::get_if<Event::FileComplete>(&e);
            return c != nullptr && c->id == 0x8000'0020u;
        });
    };
    const auto set_done = [&] {
        return std::ranges::any_of(seen, [&](const Event& e) {
            const auto* p = std::get_if<Event::FileProgress>(&e);
            return p != nullptr && p->id == set.id && p->done == 150'000u;
        });
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        auto e = run(rt, [](runtime::Receiver<Event>& rx) -> asio::awaitable<std::optional<Event>> {
            co_return rx.try_recv();
        }(events_rx));
        if (!e) {
            if (loose_done() && set_done()) break;
            std::this_thread::sleep_for(10ms);
            continue;
        }
        seen.push_back(std::move(*e));
    }
    ASSERT_TRUE(loose_done());
    int announced = 0;
    std::uint64_t most = 0;
    const Event::FileComplete* loose_outcome = nullptr;
    for (const auto& e : seen) {
        if (const auto* in = std::get_if<Event::FileIncoming>(&e); in && in->id == set.id) {
            ++announced;
            EXPECT_EQ(in->name, "Fotos (2 archivos)");
            EXPECT_EQ(in->size, 150'000u);
        }
        if (const auto* p = std::get_if<Event::FileProgress>(&e); p && p->id == set.id) {
            EXPECT_FALSE(p->sending);
            EXPECT_EQ(p->total, 150'000u);
            most = std::max(most, p->done);
        }
        if (const auto* c = std::get_if<Event::FileComplete>(&e); c && c->id == 0x8000'0020u) loose_outcome = c;
        if (const auto* f = std::get_if<Event::FileFailed>(&e)) ADD_FAILURE() << f->reason;
    }
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(most, 150'000u);
    const auto& last = *loose_outcome;
    EXPECT_EQ(last.path, (folder / "suelto.txt").string());
    EXPECT_EQ(read_all(folder / "a.jpg"), a);
    EXPECT_EQ(read_all(folder / "b.jpg"), b);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"a.jpg", "b.jpg", "suelto.txt"}));
    v->receiver.files.close();
}

}  // namespace
}  // namespace quenlaris::test::transfer
