// The clipboard area on real folders: who may own it, what its cleanup removes, and that links
// planted in it are never followed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clipboard_area.h"
#include "support/tempdir.h"

namespace quenlaris::core::clipboard_files {
namespace {

namespace stdfs = std::filesystem;

mode_t mode_of(const stdfs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void write_file(const stdfs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// An outside folder with one file, to check nothing reaches it through a link.
struct Outside {
    explicit Outside(const stdfs::path& base) : dir(base / "fuera") {
        stdfs::create_directories(dir / "dentro");
        write_file(dir / "valioso.txt", "no tocar");
        write_file(dir / "dentro" / "otro.txt", "tampoco");
    }
    void expect_untouched() const {
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"dentro", "valioso.txt"}));
        EXPECT_EQ(names_in(dir / "dentro"), (std::set<std::string>{"otro.txt"}));
    }
    stdfs::path dir;
};

ClipboardArea open_area(const stdfs::path& root) {
    auto area = ClipboardArea::open(root);
    EXPECT_TRUE(area.has_value()) << area.error();
    return std::move(*area);
}

TEST(ClipboardArea, DefaultRootFollowsAnAbsoluteCacheHomeOnly) {
    const char* saved = std::getenv("XDG_CACHE_HOME");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", "/var/cache-de-prueba", 1);
    EXPECT_EQ(ClipboardArea::default_root(), stdfs::path("/var/cache-de-prueba/quenlaris/portapapeles"));
    for (const char* ignored : {"relativa/cache", ""}) {
        ::setenv("XDG_CACHE_HOME", ignored, 1);
        const auto root = ClipboardArea::default_root();
        EXPECT_EQ(root.filename(), "portapapeles");
        EXPECT_EQ(root.parent_path().parent_path().filename(), ".cache") << root;
    }
    if (restore) ::setenv("XDG_CACHE_HOME", restore->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
}

TEST(ClipboardArea, IsCreatedPrivateWithTheFoldersAboveIt) {
    test::TempDir tmp;
    const auto root = tmp.path() / "cache" / "quenlaris" / "portapapeles";
    const mode_t old_umask = ::umask(022);
    auto area = ClipboardArea::open(root);
    ::umask(old_umask);
    ASSERT_TRUE(area.has_value()) << area.error();
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root.parent_path()), 0700u);
    auto set = area->new_set(4);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    EXPECT_EQ(set->path().parent_path(), root);
    EXPECT_EQ(mode_of(set->path()), 0700u);
    auto room = area->free_bytes();
    ASSERT_TRUE(room.has_value());
    EXPECT_GT(*room, 0u);
}

TEST(ClipboardArea, ExistingAreaOfTheUserIsTightened) {
    test::TempDir tmp;
    const auto root = tmp.path() / "portapapeles";
    stdfs::create_directory(root);
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    open_area(root);
    EXPECT_EQ(mode_of(root), 0700u);
}

TEST(ClipboardArea, RefusesWhatIsNotItsOwnFolder) {
    struct Case {
        const char* what;
        void (*make)(const stdfs::path& root, const stdfs::path& outside);
        const char* reason;  // part of the refusal text
    };
    const Case cases[] = {
        {"a link to a folder", [](const stdfs::path& r, const stdfs::path& o) { stdfs::create_directory_symlink(o, r); },
         "enlace"},
        {"a dangling link", [](const stdfs::path& r, const stdfs::path& o) { stdfs::create_symlink(o / "nada", r); },
         "enlace"},
        {"a file", [](const stdfs::path& r, const stdfs::path&) { write_file(r, "x"); }, "no es una carpeta"},
        {"a relative path", nullptr, "no es una ruta absoluta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        Outside outside(tmp.path());
        const auto root = c.make ? tmp.path() / "portapapeles" : stdfs::path("relativa/portapapeles");
        if (c.make) c.make(root, outside.dir);
        auto area = ClipboardArea::open(root);
        ASSERT_FALSE(area.has_value());
        EXPECT_NE(area.error().find(c.reason), std::string::npos) << area.error();
        outside.expect_untouched();
    }
}

TEST(ClipboardArea, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
    test::TempDir tmp;
    const auto root = tmp.path() / "portapapeles";
    stdfs::create_directory(root);
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    auto area = ClipboardArea::open(root);
    ASSERT_FALSE(area.has_value());
    EXPECT_NE(area.error().find("otro usuario"), std::string::npos) << area.error();
    EXPECT_EQ(mode_of(root), 0777u);  // another user's folder is not ours to change
    EXPECT_TRUE(stdfs::is_empty(root));
}

TEST(ClipboardArea, CleanupKeepsTheCompletedSetAndTheNewestOther) {
    test::TempDir tmp;
    auto area = open_area(tmp.path() / "portapapeles");
    std::vector<std::string> made;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        auto set = area.new_set(id);
        ASSERT_TRUE(set.has_value());
        auto inner = set->make_dirs({"Fotos", "viaje"});
        ASSERT_TRUE(inner.has_value());
        ::close(::openat(inner->get(), "a.jpg", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        made.push_back(set->name());
        area.limpiar_anteriores(set->name());
    }
    EXPECT_EQ(names_in(area.root()), (std::set<std::string>{made[1], made[2]}));


    // Which sets a cleanup leaves, by their names alone.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string keep;
        std::set<std::string> left;
    };
    const Case cases[] = {
        {"newest by time, then set id, not by text", {"999-9", "1000-1", "1000-2", "2000-1"}, "2000-1",
         {"2000-1", "1000-2"}},
        {"sets made after the completed one are still arriving", {"100-1", "200-1", "300-1", "400-1", "500-2"}, "300-1",
         {"300-1", "400-1", "500-2"}},
        {"a completed set alone", {"7-7"}, "7-7", {"7-7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir names_tmp;
        auto other = open_area(names_tmp.path() / "portapapeles");
        for (const auto& n : c.names) stdfs::create_directory(other.root() / n);
        other.limpiar_anteriores(c.keep);
        EXPECT_EQ(names_in(other.root()), c.left);
    }
}

TEST(ClipboardArea, NewSetNeverReusesATakenName) {
    test::TempDir tmp;
    Outside outside(tmp.path());
    auto area = open_area(tmp.path() / "portapapeles");
    // Links under the names the next few hundred milliseconds would give set 9.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::set<std::string> planted;
    for (long long m = now; m < now + 300; ++m) {
        const auto name = std::to_string(m) + "-9";
        stdfs::create_directory_symlink(outside.dir, area.root() / name);
        planted.insert(name);
    }
    auto first = area.new_set(9);
    auto second = area.new_set(9);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_FALSE(planted.contains(first->name())) << first->name();
    EXPECT_NE(first->name(), second->name());
    EXPECT_FALSE(stdfs::is_symlink(first->path()));
    ASSERT_TRUE(first->make_dirs({"nuevo"}).has_value());
    outside.expect_untouched();
}

TEST(ClipboardArea, CleanupRemovesLinksAsLinks) {
    test::TempDir tmp;
    Outside outside(tmp.path());
    auto area = open_area(tmp.path() / "portapapeles");
    const auto root = area.root();
    // A link in the area under a set folder's name, and links deep inside an old set folder.
    stdfs::create_directory_symlink(outside.dir, root / "1-1");
    stdfs::create_directories(root / "2-2" / "a" / "b");
    stdfs::create_directory_symlink(outside.dir, root / "2-2" / "a" / "b" / "enlace");
    stdfs::create_symlink(outside.dir / "valioso.txt", root / "2-2" / "a" / "archivo");
    write_file(root / "3-3", "un archivo con nombre de conjunto");
    auto older = area.new_set(4);
    auto current = area.new_set(5);
    ASSERT_TRUE(older.has_value() && current.has_value());

    area.limpiar_anteriores(current->name());
    EXPECT_EQ(names_in(root), (std::set<std::string>{older->name(), current->name()}));
    outside.expect_untouched();
}

TEST(ClipboardArea, CleanupLeavesOtherNamesAlone) {
    test::TempDir tmp;
    auto area = open_area(tmp.path() / "portapapeles");
    const auto root = area.root();
    const std::vector<std::string> others = {
        "notas", "12-", "-3", "1-2-3", "abc-1", "1-x", "+1-2", "1 -2", "99999999999999999999999-1", "5-99999999999",
        ".oculta"};
    for (const auto& n : others) stdfs::create_directory(root / n);
    write_file(root / "notas" / "dentro.txt", "se queda");
    for (const char* n : {"1-1", "2-1", "3-1"}) stdfs::create_directory(root / n);

    area.limpiar_anteriores("3-1");
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert({"2-1", "3-1"});
    EXPECT_EQ(names_in(root), expected);
    EXPECT_TRUE(stdfs::exists(root / "notas" / "dentro.txt"));
}

TEST(ClipboardArea, CleanupOfADeepSetNeedsFewDescriptors) {
    test::TempDir tmp;
    auto area = open_area(tmp.path() / "portapapeles");
    std::string deep_name;
    {
        auto deep = area.new_set(1);
        ASSERT_TRUE(deep.has_value());
        auto inner = deep->make_dirs(std::vector<std::string>(300, "d"));
        ASSERT_TRUE(inner.has_value()) << inner.error().message();
        ::close(::openat(inner->get(), "hoja.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        deep_name = deep->name();
    }
    auto newer = area.new_set(2);
    auto current = area.new_set(3);
    ASSERT_TRUE(newer.has_value() && current.has_value());

    // Far fewer descriptors than the tree is deep.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    area.limpiar_anteriores(current->name());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(stdfs::exists(area.root() / deep_name));
    EXPECT_EQ(names_in(area.root()), (std::set<std::string>{newer->name(), current->name()}));
}

TEST(ClipboardArea, SetFolderWalksNeverFollowLinks) {
    test::TempDir tmp;
    Outside outside(tmp.path());
    auto area = open_area(tmp.path() / "portapapeles");
    auto set = area.new_set(1);
    ASSERT_TRUE(set.has_value());
    stdfs::create_directory_symlink(outside.dir, set->path() / "enlace");
    stdfs::create_directory(set->path() / "real");
    stdfs::create_directory_symlink(outside.dir, set->path() / "real" / "enlace");
    write_file(set->path() / "archivo", "x");

    struct Case {
        std::vector<std::string> pieces;
        std::errc error;
    };
    const Case cases[] = {
        {{"enlace", "nuevo"}, std::errc::too_many_symbolic_link_levels},
        {{"real", "enlace", "nuevo"}, std::errc::too_many_symbolic_link_levels},
        {{"enlace"}, std::errc::too_many_symbolic_link_levels},
        {{"archivo", "nuevo"}, std::errc::not_a_directory},
        {{".."}, std::errc::invalid_argument},
        {{"real", "."}, std::errc::invalid_argument},
        {{""}, std::errc::invalid_argument},
        {{"real/enlace"}, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pieces));
        auto made = set->make_dirs(c.pieces);
        ASSERT_FALSE(made.has_value());
        EXPECT_TRUE(made.error() == c.error) << made.error().message();
        auto opened = set->open_dir(c.pieces);
        ASSERT_FALSE(opened.has_value());
    }
    outside.expect_untouched();
    EXPECT_EQ(names_in(set->path() / "real"), (std::set<std::string>{"enlace"}));

    // A real path is made once and then reused; open_dir finds it and makes nothing.
    auto made = set->make_dirs({"real", "a", "b"});
    ASSERT_TRUE(made.has_value());
    ::close(::openat(made->get(), "x.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    EXPECT_TRUE(stdfs::exists(set->path() / "real" / "a" / "b" / "x.txt"));
    EXPECT_TRUE(set->make_dirs({"real", "a", "b"}).has_value());
    EXPECT_TRUE(set->open_dir({"real", "a", "b"}).has_value());
    auto missing = set->open_dir({"real", "c"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error() == std::errc::no_such_file_or_directory);
    EXPECT_FALSE(stdfs::exists(set->path() / "real" / "c"));
}

}  // namespace
}  // namespace quenlaris::core::clipboard_files
