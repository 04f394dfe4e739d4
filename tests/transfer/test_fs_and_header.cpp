// The file header's encoding, and the host's file-system operations on real temporary trees.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/transfer.h"
#include "support/tempdir.h"

namespace quenlaris::core {
namespace {

namespace stdfs = std::filesystem;
using proto::control::FsError;
using transfer::FileHeader;

std::vector<std::uint8_t> bytes(std::initializer_list<int> b) {
    std::vector<std::uint8_t> out;
    for (int v : b) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

void write_file(const stdfs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

TEST(FileHeader, GoldenVectorAndRoundTrip) {
    const FileHeader h{1, "a.txt", 300, std::nullopt};
    auto encoded = transfer::encode_header(h);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, bytes({0x01, 0x05, 0x61, 0x2E, 0x74, 0x78, 0x74, 0xAC, 0x02, 0x00}));
    const FileHeader up{0xFFFF'FFFF, "informe.pdf", 0xFFFF'FFFF'FFFF'FFFF, "/home/ana/Documentos"};
    auto round = transfer::decode_header(*transfer::encode_header(up));
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(*round, up);
    // What follows the header in its chunk is ignored.
    auto with_tail = *encoded;
    with_tail.insert(with_tail.end(), {9, 9, 9});
    ASSERT_TRUE(transfer::decode_header(with_tail).has_value());
    EXPECT_EQ(*transfer::decode_header(with_tail), h);
    // A name that is not UTF-8 cannot be sent.
    auto bad = transfer::encode_header(FileHeader{1, "\xff", 0, std::nullopt});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(transfer::to_string(bad.error()), "cabecera de archivo ilegible");
}

TEST(FileHeader, DecoderRefusals) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> in;
    };
    const Case cases[] = {
        {"option byte 2", bytes({0x01, 0x01, 0x61, 0x00, 0x02})},
        {"overlong varint", bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x61, 0x00, 0x00})},
        {"u32 fifth byte above 15", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x01, 0x61, 0x00, 0x00})},
        {"u64 overflowing", bytes({0x01, 0x01, 0x61, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00})},
        {"name not UTF-8", bytes({0x01, 0x01, 0xFF, 0x00, 0x00})},
        {"folder not UTF-8", bytes({0x01, 0x01, 0x61, 0x00, 0x01, 0x01, 0xC0})},
        {"out of bytes in the name", bytes({0x01, 0x05, 0x61})},
        {"out of bytes before the option", bytes({0x01, 0x01, 0x61, 0x00})},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        auto r = transfer::decode_header(c.in);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().kind, transfer::TransferError::Kind::BadHeader) << c.what;
    }
}

TEST(TransferError, Texts) {
    using E = transfer::TransferError;
    EXPECT_EQ(transfer::to_string(E::disk(std::make_error_code(std::errc::no_space_on_device))),
              "error de disco: No space left on device");
    EXPECT_EQ(transfer::to_string(E::size_mismatch()), "el contenido no coincide con el tamaño anunciado");
    EXPECT_EQ(transfer::to_string(E::truncated()), "el stream terminó antes de tiempo");
    EXPECT_EQ(transfer::to_string(E::transport(transport::TransportError::closed())),
              "error de transporte: " + transport::to_string(transport::TransportError::closed()));
}

// The cause a host tells its viewer, from the system's error of a failed transfer.
TEST(TransferError, CausesForThePeer) {
    using E = transfer::TransferError;
    using C = proto::control::FileFailure;
    const std::pair<std::errc, C> table[] = {
        {std::errc::no_such_file_or_directory, C::NotFound}, {std::errc::not_a_directory, C::NotFound},
        {std::errc::no_space_on_device, C::NoSpace},         {std::errc::file_too_large, C::NoSpace},
        {std::errc::permission_denied, C::NotAllowed},       {std::errc::operation_not_permitted, C::NotAllowed},
        {std::errc::read_only_file_system, C::NotAllowed},   {std::errc::is_a_directory, C::Other},
        {std::errc::io_error, C::Other},
    };
    for (const auto& [code, cause] : table) {
        EXPECT_EQ(transfer::failure_cause(E::disk(std::make_error_code(code))), cause) << static_cast<int>(code);
        EXPECT_EQ(transfer::failure_cause(E::disk(std::error_code(static_cast<int>(code), std::system_category()))),
                  cause);
    }
    EXPECT_EQ(transfer::failure_cause(E::disk(std::error_code(EDQUOT, std::generic_category()))), C::NoSpace);
    EXPECT_EQ(transfer::failure_cause(E::truncated()), C::Other);
    EXPECT_EQ(transfer::failure_cause(E::transport(transport::TransportError::closed())), C::Other);
}

class FsTree : public ::testing::Test {
protected:
    test::TempDir tmp;
    stdfs::path root = tmp.path();
    std::string at(const std::string& rel) const { return (root / rel).string(); }
};

TEST_F(FsTree, ListingOrderLinksAndPaths) {
    write_file(root / "b", "bb");
    write_file(root / "A", "a");
    stdfs::create_directory(root / "z");
    stdfs::create_directory(root / "C");
    stdfs::create_directory_symlink(root / "z", root / "enlace");
    write_file(root / "bad\xff", "x");
    auto l = fs::list(root.string());
    ASSERT_TRUE(l.has_value());
    std::vector<std::string> names;
    for (const auto& e : l->entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"C", "z", "A", "b", "bad\xEF\xBF\xBD", "enlace"}));
    EXPECT_EQ(l->path, stdfs::canonical(root).string());
    EXPECT_EQ(l->parent, stdfs::canonical(root).parent_path().string());
    const auto& link = l->entries.back();
    EXPECT_FALSE(link.is_dir);  // a link to a folder is no folder, and has its own size
    EXPECT_EQ(link.size, (root / "z").string().size());
    EXPECT_EQ(l->entries[3].size, 2u);
    EXPECT_GT(l->entries[3].modified, 1'600'000'000u);
    EXPECT_EQ(l->entries[0].size, 0u);

    auto through = fs::list(at("enlace"));
    ASSERT_TRUE(through.has_value());
    EXPECT_EQ(through->path, stdfs::canonical(root / "z").string());

    auto top = fs::list("/");
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->path, "/");
    EXPECT_FALSE(top->parent.has_value());

    EXPECT_EQ(fs::list(at("b")).error(), FsError(FsError::NotADirectory{}));
    EXPECT_EQ(fs::list(at("nada")).error(), FsError(FsError::NotFound{}));
    // A folder whose answer would pass the limit is refused, not cut.
    auto big = fs::list(root.string(), 64);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), FsError(FsError::Other{"la carpeta tiene demasiadas entradas para mostrarla"}));
}

TEST_F(FsTree, MakeDirNames) {
    const FsError invalid{FsError::Other{"nombre no válido"}};
    for (const char* bad : {"nueva/sub", "..", ".", "", "   ", "a\\b"}) {
        auto r = fs::make_dir(root.string(), bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), invalid) << bad;
    }
    const mode_t old = ::umask(022);
    ASSERT_TRUE(fs::make_dir(root.string(), "  nueva  ").has_value());
    ::umask(old);
    EXPECT_TRUE(stdfs::is_directory(root / "nueva"));
    EXPECT_EQ(fs::make_dir(root.string(), "nueva").error(), FsError(FsError::AlreadyExists{}));
    EXPECT_EQ(fs::make_dir(at("falta"), "x").error(), FsError(FsError::NotFound{}));
    struct stat st{};
    ASSERT_EQ(::stat(at("nueva").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FsTree, RenameNeverReplaces) {
    write_file(root / "uno", "1");
    write_file(root / "dos", "2");
    EXPECT_EQ(fs::rename(at("uno"), "dos").error(), FsError(FsError::AlreadyExists{}));
    std::ifstream in(root / "dos");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "2");
    EXPECT_TRUE(stdfs::exists(root / "uno"));
    EXPECT_EQ(fs::rename(at("uno"), "x/y").error(), FsError(FsError::Other{"nombre no válido"}));
    ASSERT_TRUE(fs::rename(at("uno"), "Uno").has_value());  // letter case is another name here
    EXPECT_TRUE(stdfs::exists(root / "Uno"));
    EXPECT_FALSE(stdfs::exists(root / "uno"));
    stdfs::create_directory(root / "carpeta");
    write_file(root / "carpeta" / "dentro", "d");
    ASSERT_TRUE(fs::rename(at("carpeta") + "/", "otra").has_value());
    EXPECT_TRUE(stdfs::exists(root / "otra" / "dentro"));
    EXPECT_EQ(fs::rename(at("falta"), "b").error(), FsError(FsError::NotFound{}));
    EXPECT_EQ(fs::rename("/", "b").error(), FsError(FsError::NotFound{}));
}

TEST_F(FsTree, DeleteNeverCrossesALink) {
    // Outside the tree: a folder with content that links inside the tree point at.
    stdfs::create_directories(root / "fuera" / "sub");
    write_file(root / "fuera" / "sub" / "guardado", "g");
    write_file(root / "fuera" / "archivo", "f");
    stdfs::create_directories(root / "arbol" / "a" / "b");
    write_file(root / "arbol" / "a" / "b" / "hoja", "h");
    stdfs::create_directory_symlink(root / "fuera", root / "arbol" / "a" / "a-fuera");
    stdfs::create_symlink(root / "fuera" / "archivo", root / "arbol" / "al-archivo");
    stdfs::create_directory_symlink(root / "fuera", root / "enlace");

    ASSERT_TRUE(fs::remove(at("enlace")).has_value());  // only the link goes
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "enlace")));
    ASSERT_TRUE(fs::remove(at("arbol")).has_value());
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "arbol")));
    EXPECT_TRUE(stdfs::exists(root / "fuera" / "sub" / "guardado"));
    EXPECT_TRUE(stdfs::exists(root / "fuera" / "archivo"));

    EXPECT_EQ(fs::remove(at("arbol")).error(), FsError(FsError::NotFound{}));
    EXPECT_EQ(fs::remove("").error(), FsError(FsError::NotFound{}));
    ASSERT_TRUE(fs::remove(at("fuera/archivo")).has_value());
    EXPECT_FALSE(stdfs::exists(root / "fuera" / "archivo"));

    // A wide and deep tree goes whole.
    stdfs::path deep = root / "hondo";
    for (int i = 0; i < 40; ++i) deep /= "n" + std::to_string(i);
    stdfs::create_directories(deep);
    for (int i = 0; i < 300; ++i) write_file(root / "hondo" / ("f" + std::to_string(i)), "x");
    ASSERT_TRUE(fs::remove(at("hondo")).has_value());
    EXPECT_FALSE(stdfs::exists(root / "hondo"));
}

TEST(FsErrors, MapAndSingleComponent) {
    EXPECT_EQ(fs::map_error(std::make_error_code(std::errc::no_such_file_or_directory)), FsError(FsError::NotFound{}));
    EXPECT_EQ(fs::map_error(std::make_error_code(std::errc::permission_denied)), FsError(FsError::PermissionDenied{}));
    EXPECT_EQ(fs::map_error(std::make_error_code(std::errc::file_exists)), FsError(FsError::AlreadyExists{}));
    EXPECT_EQ(fs::map_error(std::make_error_code(std::errc::not_a_directory)),
              FsError(FsError::Other{std::make_error_code(std::errc::not_a_directory).message()}));
    EXPECT_EQ(fs::single_component("  Fotos 2024 \t"), std::string("Fotos 2024"));
    EXPECT_EQ(fs::single_component("a/b").error(), "nombre no válido");
}

}  // namespace
}  // namespace quenlaris::core
