// Sends, uploads, downloads and the remote file system between a real viewer and a real host.

#include "transfer/transfer_fixture.h"

namespace quenlaris::test::transfer {
namespace {

using core::host::SessionMode;

// A send is complete only once the host has the file; one progress series, from this side.
void expect_sent(const Story& story, const std::string& name, std::uint64_t size) {
    auto out = story.first<Event::FileOutgoing>();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->name, name);
    EXPECT_EQ(out->size, size);
    for (const auto& p : story.progress()) {
        EXPECT_TRUE(p.sending);
        EXPECT_EQ(p.total, size);
        EXPECT_LE(p.done, size);
    }
    auto done = story.complete();
    ASSERT_TRUE(done.has_value()) << story.failure().value_or("");
    EXPECT_FALSE(done->path.has_value());
}

TEST_F(FilesFixture, SendsAndUploadsLandWholeUnderFreeNames) {
    start();
    const auto content = pattern(300'000, 1);
    write_file(local / "report.pdf", content);
    write_file(local / "vacio.txt", "");

    command(Cmd::SendFile{1, local / "report.pdf"});
    expect_sent(follow_one(1), "report.pdf", content.size());
    EXPECT_EQ(read_all(host_downloads / "report.pdf"), content);

    command(Cmd::SendFile{2, local / "report.pdf"});
    expect_sent(follow_one(2), "report.pdf", content.size());
    EXPECT_EQ(read_all(host_downloads / "report (1).pdf"), content);

    command(Cmd::SendFile{3, local / "vacio.txt"});
    auto empty = follow_one(3);
    expect_sent(empty, "vacio.txt", 0);
    EXPECT_TRUE(stdfs::exists(host_downloads / "vacio.txt"));
    EXPECT_EQ(stdfs::file_size(host_downloads / "vacio.txt"), 0u);

    command(Cmd::FsUpload{4, local / "report.pdf", remote.string()});
    expect_sent(follow_one(4), "report.pdf", content.size());
    EXPECT_EQ(read_all(remote / "report.pdf"), content);

    // A chosen folder deleted meanwhile: the downloads folder takes the file.
    command(Cmd::FsUpload{5, local / "report.pdf", (remote / "borrada").string()});
    expect_sent(follow_one(5), "report.pdf", content.size());
    EXPECT_EQ(read_all(host_downloads / "report (2).pdf"), content);

    command(Cmd::SendFile{6, local / "no-existe.txt"});
    auto missing = follow_one(6);
    EXPECT_EQ(missing.failure(), "error de disco: No such file or directory");
    EXPECT_FALSE(missing.first<Event::FileOutgoing>().has_value());

    // Nothing else was left behind, hidden or not.
    EXPECT_EQ(names_in(host_downloads),
              (std::set<std::string>{"report.pdf", "report (1).pdf", "report (2).pdf", "vacio.txt"}));
    EXPECT_EQ(names_in(remote), (std::set<std::string>{"report.pdf"}));
}

TEST_F(FilesFixture, DownloadsGoWhereAskedAndMissingOnesFailOnce) {
    start();
    const auto content = pattern(1'000'000, 2);
    write_file(remote / "grande.bin", content);
    const auto into = local / "nueva" / "sub";

    command(Cmd::FsDownload{7, (remote / "grande.bin").string(), into});
    auto story = follow_one(7);
    auto incoming = story.first<Event::FileIncoming>();
    ASSERT_TRUE(incoming.has_value());
    EXPECT_EQ(incoming->name, "grande.bin");
    EXPECT_EQ(incoming->size, content.size());
    ASSERT_FALSE(story.progress().empty());
    for (const auto& p : story.progress()) {
        EXPECT_FALSE(p.sending);
        EXPECT_EQ(p.total, content.size());
    }
    EXPECT_EQ(story.progress().back().done, content.size());
    auto done = story.complete();
    ASSERT_TRUE(done.has_value()) << story.failure().value_or("");
    EXPECT_EQ(done->path, (into / "grande.bin").string());
    EXPECT_EQ(read_all(into / "grande.bin"), content);

    command(Cmd::FsDownload{8, (remote / "no-hay.bin").string(), local});
    auto missing = follow_one(8);
    // The host names the cause, which the viewer gets in words.
    EXPECT_EQ(missing.failure(), "no existe en el otro equipo");
    EXPECT_EQ(missing.events.size(), 1u);
    EXPECT_EQ(names_in(local), (std::set<std::string>{"nueva"}));
}

TEST_F(FilesFixture, FiveOfOneNameAtOnceEachWay) {
    start();
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 5; ++i) {
        contents.push_back(pattern(200'000 + i * 1000, 10 + i));
        stdfs::create_directories(local / std::to_string(i));
        write_file(local / std::to_string(i) / "mismo.dat", contents[i]);
    }
    write_file(remote / "mismo.dat", contents[0]);
    const auto into = local / "bajadas";
    std::set<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 5; ++i) {
        command(Cmd::SendFile{20 + i, local / std::to_string(i) / "mismo.dat"});
        command(Cmd::FsDownload{30 + i, (remote / "mismo.dat").string(), into});
        ids.insert({20 + i, 30 + i});
    }
    auto stories = follow(ids);
    for (auto id : ids) EXPECT_TRUE(stories[id].complete().has_value()) << id << stories[id].failure().value_or("");
    // Every sent file is there once, intact, under its own name.
    std::multiset<std::string> got;
    for (const auto& name : names_in(host_downloads)) got.insert(read_all(host_downloads / name));
    EXPECT_EQ(got, std::multiset<std::string>(contents.begin(), contents.end()));
    EXPECT_EQ(names_in(into).size(), 5u);
    for (const auto& name : names_in(into)) EXPECT_EQ(read_all(into / name), contents[0]) << name;
}

TEST_F(FilesFixture, RemoteFileSystemAnswersAndTexts) {
    start();
    write_file(remote / "b.txt", "bb");
    stdfs::create_directory(remote / "C");

    command(Cmd::FsList{1, remote.string()});
    auto l = viewer->expect_event<Event::FsListing>();
    EXPECT_EQ(l.id, 1u);
    ASSERT_TRUE(l.listing.has_value());
    EXPECT_EQ(l.listing->path, stdfs::canonical(remote).string());
    ASSERT_EQ(l.listing->entries.size(), 2u);
    EXPECT_EQ(l.listing->entries[0].name, "C");
    EXPECT_EQ(l.listing->entries[1].size, 2u);

    struct Case {
        Cmd command;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {Cmd::FsMkdir{2, remote.string(), " nueva "}, std::nullopt},
        {Cmd::FsMkdir{3, remote.string(), "nueva"}, "Ya existe."},
        {Cmd::FsMkdir{4, remote.string(), "a/b"}, "nombre no válido"},
        {Cmd::FsRename{5, (remote / "b.txt").string(), "c.txt"}, std::nullopt},
        {Cmd::FsRename{6, (remote / "c.txt").string(), "C"}, "Ya existe."},
        {Cmd::FsDelete{7, (remote / "C").string()}, std::nullopt},
        {Cmd::FsDelete{8, (remote / "C").string()}, "No se encontró."},
    };
    for (const auto& c : cases) {
        command(c.command);
        auto done = viewer->expect_event<Event::FsDone>();
        EXPECT_EQ(done.error, c.error) << done.id;
    }
    EXPECT_EQ(names_in(remote), (std::set<std::string>{"c.txt", "nueva"}));
    command(Cmd::FsList{9, (remote / "c.txt").string()});
    EXPECT_EQ(viewer->expect_event<Event::FsListing>().listing.error(), "No es una carpeta.");

    // A big folder answers whole in one message; one past the control limit is refused and the
    // session goes on.
    const auto big = remote / "grande";
    stdfs::create_directory(big);
    for (int i = 0; i < 10'000; ++i) write_file(big / ("archivo-" + std::to_string(i) + ".txt"), "");
    command(Cmd::FsList{10, big.string()});
    auto whole = viewer->expect_event<Event::FsListing>();
    ASSERT_TRUE(whole.listing.has_value());
    EXPECT_EQ(whole.listing->entries.size(), 10'000u);

    const auto huge = remote / "enorme";
    stdfs::create_directory(huge);
    const std::string long_name(240, 'n');
    for (int i = 0; i < 18'000; ++i) write_file(huge / (long_name + std::to_string(i)), "");
    command(Cmd::FsList{11, huge.string()});
    auto refused = viewer->expect_event<Event::FsListing>();
    ASSERT_FALSE(refused.listing.has_value());
    EXPECT_EQ(refused.listing.error(), "la carpeta tiene demasiadas entradas para mostrarla");
    command(Cmd::FsList{12, remote.string()});
    EXPECT_TRUE(viewer->expect_event<Event::FsListing>().listing.has_value());
}

TEST_F(FilesFixture, ViewOnlySessionsAreRefusedOnTheViewer) {
    start(SessionMode::ViewOnly);
    write_file(local / "a.txt", "a");
    command(Cmd::SendFile{1, local / "a.txt"});
    command(Cmd::FsUpload{2, local / "a.txt", remote.string()});
    command(Cmd::FsDownload{3, (remote / "x").string(), local});
    std::map<std::uint32_t, std::string> failed;
    for (int i = 0; i < 3; ++i) {
        auto f = viewer->expect_event<Event::FileFailed>();
        failed[f.id] = f.reason;
    }
    EXPECT_EQ(failed, (std::map<std::uint32_t, std::string>{{1, "Sin permiso."}, {2, "Sin permiso."}, {3, "Sin permiso."}}));
    command(Cmd::FsList{4, remote.string()});
    EXPECT_EQ(viewer->expect_event<Event::FsListing>().listing.error(), "Sin permiso.");
    command(Cmd::FsMkdir{5, remote.string(), "x"});
    EXPECT_EQ(viewer->expect_event<Event::FsDone>().error, "Sin permiso.");
    command(Cmd::FsDelete{6, local.string()});
    EXPECT_EQ(viewer->expect_event<Event::FsDone>().error, "Sin permiso.");
    EXPECT_TRUE(names_in(remote).empty());
    EXPECT_TRUE(names_in(host_downloads).empty());
}

}  // namespace
}  // namespace quenlaris::test::transfer
