// The offer of copied files: the walk over real temporary trees and the size text.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/clipboard_offer.h"
#include "support/tempdir.h"

namespace quenlaris::core::clipboard_files {
namespace {

namespace stdfs = std::filesystem;
using Entry = proto::control::ClipboardEntry;

void write_file(const stdfs::path& p, std::size_t size) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(size, 'x');
}

TEST(Offer, WalksFoldersDepthFirstInByteOrder) {
    test::TempDir tmp;
    const auto fotos = tmp.path() / "Fotos";
    stdfs::create_directories(fotos / "z");
    write_file(fotos / "b.jpg", 20);
    write_file(fotos / "a.jpg", 10);
    write_file(tmp.path() / "nota.txt", 3);
    stdfs::create_symlink(fotos / "a.jpg", fotos / "enlace");  // left out
    ::mkfifo((fotos / "tubo").c_str(), 0600);                   // left out

    auto offer = build_offer(7, {fotos, tmp.path() / "nota.txt"});
    ASSERT_TRUE(offer.has_value()) << offer.error();
    EXPECT_EQ(offer->files.set_id, 7u);
    EXPECT_EQ(offer->files.entries, (std::vector<Entry>{{"Fotos", 0, true},
                                                        {"Fotos/a.jpg", 10, false},
                                                        {"Fotos/b.jpg", 20, false},
                                                        {"Fotos/z", 0, true},
                                                        {"nota.txt", 3, false}}));
    EXPECT_EQ(offer->paths, (std::vector<stdfs::path>{fotos / "a.jpg", fotos / "b.jpg", tmp.path() / "nota.txt"}));

    // Byte order: upper case before lower case, a prefix first.
    const auto order = tmp.path() / "orden";
    stdfs::create_directory(order);
    for (const char* n : {"b", "B", "ab", "a"}) write_file(order / n, 1);
    auto sorted = build_offer(1, {order});
    ASSERT_TRUE(sorted.has_value());
    std::vector<std::string> names;
    for (const auto& e : sorted->files.entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"orden", "orden/B", "orden/a", "orden/ab", "orden/b"}));
}

TEST(Offer, Refusals) {
    test::TempDir tmp;
    stdfs::create_symlink(tmp.path(), tmp.path() / "solo-enlace");
    EXPECT_EQ(build_offer(1, {tmp.path() / "solo-enlace"}).error(), "no hay nada que mandar");
    EXPECT_EQ(build_offer(1, {}).error(), "no hay nada que mandar");
    EXPECT_EQ(build_offer(1, {"/"}).error(), "/ no tiene nombre");
    const auto missing = tmp.path() / "no-existe";
    EXPECT_EQ(build_offer(1, {missing}).error(), missing.string() + ": No such file or directory");

    // 9,999 items in a folder make 10,000 entries; one more is refused.
    const auto many = tmp.path() / "muchos";
    stdfs::create_directory(many);
    for (int i = 0; i < 9'999; ++i) write_file(many / std::to_string(i), 0);
    auto full = build_offer(1, {many});
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->files.entries.size(), 10'000u);
    write_file(many / "uno-mas", 0);
    EXPECT_EQ(build_offer(1, {many}).error(), "más de 10000 elementos");

    if (::geteuid() != 0) {  // permissions do not stop root
        const auto closed = tmp.path() / "cerrada";
        stdfs::create_directories(closed / "dentro");
        ::chmod((closed / "dentro").c_str(), 0);
        EXPECT_EQ(build_offer(1, {closed}).error(), (closed / "dentro").string() + ": Permission denied");
        ::chmod((closed / "dentro").c_str(), 0700);
    }
}

TEST(Offer, SizeText) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.0 MB"},
        {1'048'576, "1.0 MB"},
        {1'572'864, "1.5 MB"},
        {1'073'741'823, "1024.0 MB"},
        {1'073'741'824, "1.0 GB"},
        {2'684'354'560, "2.5 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(tamano(bytes), text) << bytes;
}

}  // namespace
}  // namespace quenlaris::core::clipboard_files
