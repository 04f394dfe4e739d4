// Clipboard fingerprints and copied-files set records.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/clipboard_records.h"

namespace quenlaris::core::clipboard_files {
namespace {

using Entries = std::vector<ClipboardEntry>;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Expected digests computed independently, with CPython's siphash13 under a zero key
// (PYTHONHASHSEED=0: hash(bytes) over the same byte sequences).
TEST(Huella, DigestsMatchAnIndependentSipHash13) {
    std::vector<std::uint8_t> counting(64);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash13(counting), 0x75e05fd5bbc870c6ULL);  // several whole blocks
    EXPECT_EQ(siphash13(bytes_of("x")), 0xd141bba7fdc215a3ULL);

    // "abc" then 0xFF.
    EXPECT_EQ(Huella::de_texto("abc").digest(), 0xef09e0f4895a251dULL);
    // The count as 8 little-endian bytes, then the bytes.
    EXPECT_EQ(Huella::de_bytes(bytes_of("xyz")).digest(), 0x2da1b196741d4e87ULL);
    // Count, then each sorted entry as name, 0xFF, size (8 LE bytes), folder flag.
    EXPECT_EQ(Huella::de_archivos(Entries{{"b", 2, false}, {"a", 1, false}}).digest(), 0x059e22e8cf640efeULL);
    EXPECT_EQ(Huella::de_archivos(Entries{{"Fotos/a.jpg", 10, false}, {"Fotos", 0, true}}).digest(),
              0xcd7cde86299d57d3ULL);
}

TEST(Huella, EqualOnlyForTheSameKindAndContent) {
    const std::string copied = std::string("ab") + "c";
    EXPECT_EQ(Huella::de_texto("abc"), Huella::de_texto(copied));
    EXPECT_EQ(Huella::de_texto("abc").tipo(), Huella::Texto);
    EXPECT_NE(Huella::de_texto("abc"), Huella::de_texto("abd"));

    // Empty text and empty bytes, and a text against its own bytes: different kinds never match.
    EXPECT_NE(Huella::de_texto(""), Huella::de_bytes({}));
    EXPECT_NE(Huella::de_texto("abc"), Huella::de_bytes(bytes_of("abc")));
    EXPECT_EQ(Huella::de_bytes({}).tipo(), Huella::Bytes);
    EXPECT_EQ(Huella::de_archivos({}).tipo(), Huella::Archivos);
    EXPECT_NE(Huella::de_archivos({}), Huella::de_bytes({}));

    // The offer's order does not count, its names, sizes and flags do.
    const Entries ab{{"a", 1, false}, {"b", 2, false}};
    EXPECT_EQ(Huella::de_archivos(ab), Huella::de_archivos(Entries{{"b", 2, false}, {"a", 1, false}}));
    EXPECT_EQ(Huella::de_archivos(Entries{{"ab", 1, false}, {"a", 1, false}}),
              Huella::de_archivos(Entries{{"a", 1, false}, {"ab", 1, false}}));
    EXPECT_NE(Huella::de_archivos(ab), Huella::de_archivos(Entries{{"a", 1, false}, {"b", 3, false}}));
    EXPECT_NE(Huella::de_archivos(ab), Huella::de_archivos(Entries{{"a", 1, false}, {"b", 2, true}}));
    EXPECT_NE(Huella::de_archivos(ab), Huella::de_archivos(Entries{{"a", 1, false}, {"c", 2, false}}));
    // Names are delimited: moving a byte between the name and the next field changes the digest.
    EXPECT_NE(Huella::de_archivos(Entries{{"a", 0, false}, {"b", 0, false}}),
              Huella::de_archivos(Entries{{"ab", 0, false}}));
}

TEST(Conjunto, NamesAndTotalsOfOffers) {
    struct Case {
        Entries entries;
        std::string nombre;
        std::uint64_t total;
    };
    const std::vector<Case> cases = {
        {{{"Fotos", 0, true}, {"Fotos/a.jpg", 10, false}, {"Fotos/b.jpg", 20, false}}, "Fotos (2 archivos)", 30},
        {{{"Fotos", 0, true}, {"Fotos/viaje", 0, true}, {"Fotos/viaje/a.jpg", 7, false}}, "Fotos (1 archivo)", 7},
        {{{"Vacía", 0, true}}, "Vacía (0 archivos)", 0},
        {{{"informe.pdf", 1234, false}}, "informe.pdf", 1234},
        {{{"a.txt", 1, false}, {"b.txt", 2, false}}, "2 elementos", 3},
        {{{"Fotos", 0, true}, {"Fotos/a.jpg", 5, false}, {"nota.txt", 1, false}}, "2 elementos", 6},
        {{}, "0 elementos", 0},
        // Sizes a peer announces never wrap the total round.
        {{{"a", std::numeric_limits<std::uint64_t>::max(), false}, {"b", 2, false}},
         "2 elementos",
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        const auto set = Conjunto::nuevo(0x80000007u, c.entries);
        EXPECT_EQ(set.nombre, c.nombre);
        EXPECT_EQ(set.total, c.total) << c.nombre;
        EXPECT_EQ(set.id, 0x80000007u);
        EXPECT_FALSE(set.anunciado());
    }
}

TEST(Conjunto, CopiesShareProgressAndTheAnnouncement) {
    const Entries entries{{"a.txt", 300, false}, {"b.txt", 300, false}};
    const auto set = Conjunto::nuevo(0x80000001u, entries);
    const Conjunto copy = set;
    EXPECT_EQ(set.avanza(5, 100), 100u);
    EXPECT_EQ(copy.avanza(6, 50), 150u);
    EXPECT_EQ(set.avanza(5, 200), 250u);  // replaces, never adds
    EXPECT_EQ(copy.nombre, "2 elementos");

    // Another record of the same offer (another send) counts on its own.
    const auto other = Conjunto::nuevo(0x80000001u, entries);
    EXPECT_EQ(other.avanza(5, 1), 1u);
    EXPECT_EQ(copy.avanza(7, 0), 250u);

    EXPECT_TRUE(copy.anuncia());
    EXPECT_FALSE(set.anuncia());
    EXPECT_TRUE(set.anunciado());
    EXPECT_FALSE(other.anunciado());
}

TEST(Conjunto, ProgressFromThePeerSaturatesAndComesBackExactly) {
    // A receiver's figures follow the sizes the peer announced: their sum may pass 64 bits.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto set = Conjunto::nuevo(0x80000020u, Entries{{"a", 1, false}, {"b", 1, false}});
    EXPECT_EQ(set.avanza(1, kMax - 1), kMax - 1);
    EXPECT_EQ(set.avanza(2, 5), kMax);
    EXPECT_EQ(set.avanza(2, 6), kMax);
    EXPECT_EQ(set.avanza(1, 10), 16u);  // the earlier figure replaced, nothing wrapped
    EXPECT_EQ(set.avanza(2, 0), 10u);
}

TEST(Conjunto, ConcurrentHoldersReportIntoOneSumAndOneAnnounces) {
    const auto set = Conjunto::nuevo(0x80000010u, Entries{{"Carpeta", 0, true}});
    constexpr int kThreads = 8;
    constexpr std::uint64_t kSteps = 2000;
    std::atomic<int> announcers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([copy = set, t, &announcers] {
            if (copy.anuncia()) ++announcers;
            for (std::uint64_t done = 1; done <= kSteps; ++done) copy.avanza(static_cast<std::uint32_t>(t), done);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(announcers.load(), 1);
    // Every file's last figure, once each.
    EXPECT_EQ(set.avanza(0, kSteps), kThreads * kSteps);
}

}  // namespace
}  // namespace quenlaris::core::clipboard_files
