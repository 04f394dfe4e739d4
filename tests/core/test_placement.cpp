// Where received files land: the names made from a peer's, the numbered alternatives, and
// exclusive creation on real folders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/placement.h"
#include "proto/unicode.h"
#include "runtime/runtime.h"
#include "support/run_on.h"
#include "support/tempdir.h"

namespace quenlaris::core::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(SanitizeName, HostileAndOrdinaryNames) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"informe.pdf", "informe.pdf"},
        {"../../x.txt", "x.txt"},
        {"/etc/passwd", "passwd"},
        {"C:\\Datos\\informe.pdf", "informe.pdf"},
        {"..\\..\\..\\Windows\\win.ini", "win.ini"},
        {"a:b.txt", "ab.txt"},
        {"C:", "C"},
        {" ../ ", "archivo"},
        {"carpeta/", "archivo"},
        {"///", "archivo"},
        {"/ \\ /", "archivo"},
        {"", "archivo"},
        {".", "archivo"},
        {"..", "archivo"},
        {" . ", "archivo"},
        {":..:", "archivo"},
        {"..\t", "archivo"},
        {"...", "..."},
        {std::string("\x01\x02\x1f\x7f", 4), "archivo"},
        {"\xC2\x80\xC2\x9F", "archivo"},  // C1 controls
        {std::string("a\0b.txt", 7), "ab.txt"},
        {"x\n.txt", "x.txt"},
        {"  informe final.pdf \t", "informe final.pdf"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space and ideographic space trimmed
        // A right-to-left override would show "factura" U+202E "fdp.exe" as "facturaexe.pdf".
        {"factura\xE2\x80\xAE" "fdp.exe", "facturafdp.exe"},
        {"\xE2\x81\xA6.\xE2\x80\x8E.\xD8\x9C", "archivo"},  // bidi controls around ".."
        {".bashrc", ".bashrc"},
        {"nota.", "nota."},
        {"фото 写真 😀.png", "фото 写真 😀.png"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // not UTF-8: shown as U+FFFD
    };
    for (const auto& c : cases) {
        const auto out = sanitize_name(c.in);
        EXPECT_EQ(out, c.out) << "input: " << c.in;
        EXPECT_TRUE(proto::unicode::is_valid_utf8(out)) << c.in;
        EXPECT_EQ(out.find_first_of("/\\:"), std::string::npos) << c.in;
        EXPECT_EQ(out.find('\0'), std::string::npos) << c.in;
    }
}

TEST(SanitizeName, LongNamesFitWithTheirLastAlternative) {
    struct Case {
        std::string in;
        std::string ending;  // what the cut name must end with
    };
    const std::vector<Case> cases = {
        {std::string(300, 'a') + ".pdf", ".pdf"},
        {std::string(400, 'a'), "a"},
        // Two- and three-byte characters: cut between characters, never inside one.
        {[] {
             std::string s;
             for (int i = 0; i < 150; ++i) s += "é";
             return s + ".txt";
         }(),
         ".txt"},
        {[] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "漢";
             return s;
         }(),
         "漢"},
        // An extension too long to keep is cut with the rest.
        {std::string(200, 'a') + "." + std::string(100, 'b'), "b"},
        // Blanks left at the cut are trimmed.
        {"a" + std::string(300, ' ') + "b", "a"},
    };
    for (const auto& c : cases) {
        const auto out = sanitize_name(c.in);
        EXPECT_LE(out.size() + std::string_view(" (9999)").size(), kMaxNameBytes) << c.in;
        EXPECT_LE(numbered_name(out, kMaxAlternative).size(), kMaxNameBytes);
        EXPECT_TRUE(proto::unicode::is_valid_utf8(out)) << out;
        EXPECT_TRUE(out.ends_with(c.ending)) << out;
        EXPECT_FALSE(out.empty());
    }
    EXPECT_EQ(sanitize_name(std::string(248, 'a')), std::string(248, 'a'));  // fits as it is
    EXPECT_EQ(sanitize_name("a" + std::string(300, ' ') + "b"), "a");
}

TEST(NumberedName, FollowsTheStemAndExtensionRules) {
    struct Case {
        std::string name;
        unsigned n;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"foto.jpg", 0, "foto.jpg"},
        {"foto.jpg", 1, "foto (1).jpg"},
        {"foto.jpg", 2, "foto (2).jpg"},
        {"archivo.tar.gz", 1, "archivo.tar (1).gz"},
        {".bashrc", 1, ".bashrc (1)"},
        {"LEEME", 1, "LEEME (1)"},
        {"nota.", 1, "nota (1)."},
        {"..x", 3, ". (3).x"},
        {"a", 9999, "a (9999)"},
    };
    for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.out);
}

class PlacementTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    runtime::Runtime rt{2};

    template <class T>
    T run(asio::awaitable<T> op) {
        return test::run_on(rt, std::move(op), 30s);
    }

    std::expected<Placed, std::error_code> create(fs::path folder, std::string name) {
        return run(create_as_user(rt.blocking_pool(), std::move(folder), std::move(name)));
    }
    std::expected<fileio::UniqueFd, std::error_code> open(fs::path path) {
        return run(open_as_user(rt.blocking_pool(), std::move(path)));
    }
};

TEST_F(PlacementTest, UniquePathNumbersTakenNamesFromOne) {
    const auto dir = tmp.path();
    EXPECT_EQ(unique_path(dir, "foto.jpg").value(), dir / "foto.jpg");
    write_file(dir / "foto.jpg", "1");
    EXPECT_EQ(unique_path(dir, "foto.jpg").value(), dir / "foto (1).jpg");
    write_file(dir / "foto (1).jpg", "2");
    EXPECT_EQ(unique_path(dir, "foto.jpg").value(), dir / "foto (2).jpg");
    write_file(dir / "foto (2).jpg", "3");
    // A deleted alternative is found again: the search always starts at 1.
    fs::remove(dir / "foto (1).jpg");
    EXPECT_EQ(unique_path(dir, "foto.jpg").value(), dir / "foto (1).jpg");
    // A dangling link is an entry too.
    fs::create_symlink(dir / "nowhere", dir / "x.txt");
    EXPECT_EQ(unique_path(dir, "x.txt").value(), dir / "x (1).txt");
    // A folder of that name is taken as well.
    fs::create_directory(dir / "LEEME");
    EXPECT_EQ(unique_path(dir, "LEEME").value(), dir / "LEEME (1)");
    EXPECT_EQ(read_all(dir / "foto.jpg"), "1");
}

TEST_F(PlacementTest, CreatesDistinctEmptyFilesAndWritesThroughTheDescriptor) {
    const auto dir = tmp.path() / "Descargas" / "Quenlaris";  // missing, with its parent
    std::vector<fs::path> paths;
    for (int i = 0; i < 3; ++i) {
        auto placed = create(dir, "foto.jpg");
        ASSERT_TRUE(placed) << placed.error().message();
        ASSERT_TRUE(placed->file);
        EXPECT_EQ(fs::file_size(placed->path), 0u);
        const std::string content = "copia " + std::to_string(i);
        ASSERT_EQ(::write(placed->file.get(), content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        paths.push_back(placed->path);
    }
    EXPECT_EQ(paths, (std::vector<fs::path>{dir / "foto.jpg", dir / "foto (1).jpg", dir / "foto (2).jpg"}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_all(paths[static_cast<std::size_t>(i)]), "copia " + std::to_string(i));
}

TEST_F(PlacementTest, ModesFollowTheUmask) {
    const mode_t old = ::umask(027);
    auto placed = create(tmp.path() / "nueva", "a.txt");
    ::umask(old);
    ASSERT_TRUE(placed);
    struct stat st{};
    ASSERT_EQ(::stat(placed->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((tmp.path() / "nueva").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(PlacementTest, NeverReplacesOrFollowsWhatIsThere) {
    const auto dir = tmp.path() / "dest";
    const auto outside = tmp.path() / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    write_file(dir / "informe.pdf", "original");
    // A dangling link planted under the next name, pointing out of the folder.
    fs::create_symlink(outside / "planted.pdf", dir / "informe (1).pdf");

    auto placed = create(dir, "informe.pdf");
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(placed->path, dir / "informe (2).pdf");
    EXPECT_EQ(read_all(dir / "informe.pdf"), "original");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "informe (1).pdf")));
    EXPECT_FALSE(fs::exists(outside / "planted.pdf"));
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(PlacementTest, FailuresAreValuesAndCreateNothing) {
    const auto dir = tmp.path();
    // Names that are not one file name never reach the file system.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x.txt", "a/b", std::string("a\0b", 3)}) {
        auto placed = create(dir / "in", bad);
        ASSERT_FALSE(placed) << bad;
        EXPECT_EQ(placed.error(), std::errc::invalid_argument);
    }
    EXPECT_FALSE(fs::exists(dir / "in"));
    EXPECT_EQ(names_in(dir), std::set<std::string>{});

    // A file in the way of the folder fails before any file exists.
    write_file(dir / "bloqueo", "x");
    auto blocked = create(dir / "bloqueo" / "sub", "a.txt");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
    EXPECT_EQ(read_all(dir / "bloqueo"), "x");

    if (::geteuid() != 0) {  // root passes permission checks
        fs::create_directories(dir / "ro");
        fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        auto denied = create(dir / "ro", "a.txt");
        fs::permissions(dir / "ro", fs::perms::owner_all);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error(), std::errc::permission_denied);
    }
}

TEST_F(PlacementTest, AllAlternativesTakenIsFileExists) {
    const auto dir = tmp.path();
    for (unsigned n = 0; n <= kMaxAlternative; ++n) {
        fileio::UniqueFd fd(::open((dir / numbered_name("a.txt", n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        ASSERT_TRUE(fd);
    }
    auto path = unique_path(dir, "a.txt");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), std::errc::file_exists);
    auto placed = create(dir, "a.txt");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), std::errc::file_exists);
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())),
              std::size_t{kMaxAlternative} + 1);
}

TEST_F(PlacementTest, ConcurrentCreatorsOfOneNameGetDistinctFiles) {
    const auto dir = tmp.path() / "carrera";
    constexpr int kThreads = 8;
    constexpr int kEach = 8;
    // Plain threads calling the blocking part, so that the creations really overlap...
    std::vector<std::vector<Placed>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto placed = create_in_folder(dir, "informe.pdf");
                if (placed) results[static_cast<std::size_t>(t)].push_back(std::move(*placed));
            }
        });
    }
    // ...and the pool jobs at the same time.
    auto pooled = run([&]() -> asio::awaitable<std::vector<Placed>> {
        std::vector<Placed> out;
        for (int i = 0; i < kEach; ++i) {
            auto placed = co_await create_as_user(rt.blocking_pool(), dir, "informe.pdf");
            if (placed) out.push_back(std::move(*placed));
        }
        co_return out;
    }());
    for (auto& th : threads) th.join();
    results.push_back(std::move(pooled));

    std::set<fs::path> paths;
    std::size_t count = 0;
    for (auto& list : results) {
        for (auto& placed : list) {
            ++count;
            paths.insert(placed.path);
            const std::string content = placed.path.filename().string();
            ASSERT_EQ(::write(placed.file.get(), content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
        }
    }
    EXPECT_EQ(count, static_cast<std::size_t>((kThreads + 1) * kEach));
    EXPECT_EQ(paths.size(), count);
    EXPECT_EQ(names_in(dir).size(), count);
    // Each file holds what its own creator wrote: none was opened twice.
    for (const auto& p : paths) EXPECT_EQ(read_all(p), p.filename().string());
}

TEST_F(PlacementTest, OpenAsUserReadsFilesAndRefusesTheRest) {
    const auto dir = tmp.path();
    write_file(dir / "datos.bin", "contenido");
    auto fd = open(dir / "datos.bin");
    ASSERT_TRUE(fd) << fd.error().message();
    char buf[32] = {};
    EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 9);
    EXPECT_EQ(std::string(buf, 9), "contenido");
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);

    auto missing = open(dir / "no-existe");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    auto folder = open(dir);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);

    // A FIFO with no writer: refused at once instead of holding a pool thread.
    ASSERT_EQ(::mkfifo((dir / "tubo").c_str(), 0600), 0);
    auto fifo = open(dir / "tubo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), PlacementErrc::not_regular_file);
    EXPECT_EQ(fifo.error().message(), "no es un archivo normal");

    if (::geteuid() != 0) {
        write_file(dir / "secreto", "x");
        fs::permissions(dir / "secreto", fs::perms::none);
        auto denied = open(dir / "secreto");
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error(), std::errc::permission_denied);
    }
}

}  // namespace
}  // namespace quenlaris::core::transfer
