// Files over a session link on loopback: the goodput of a file sent from disk to disk (header,
// sealed chunks, reads and writes on the blocking pool, the hidden file given its name) against the
// same bytes through a bare unidirectional QUIC stream between two endpoints with the product's
// transport settings, memory to memory, measured in the same run; the process's peak resident
// growth during the sends (both ends live here); and a folder of 10,000 entries listed directly
// and through a real host and viewer session, from the viewer's command to its listing event.
// Prints name=value lines.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/loopback_session.h"
#include "capture/synthetic.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/transfer.h"
#include "core/viewer.h"
#include "proto/framing.h"
#include "support/resident.h"
#include "support/tempdir.h"
#include "tests/link/loopback.h"

namespace {

namespace lk = quenlaris::transport::link;
namespace ct = quenlaris::core::transfer;
namespace pc = quenlaris::proto::control;
using Clock = std::chrono::steady_clock;
using quenlaris::test::link::ConnectionPair;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using quenlaris::test::reset_peak;
using quenlaris::test::status_bytes;

void make_file(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t done = 0; done < size; done += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
}

struct Links {
    ConnectionPair pair;
    lk::Link viewer, host;
};

Links open_links(quenlaris::runtime::Runtime& rt) {
    auto viewer_id = *quenlaris::crypto::identity::Identity::generate();
    auto host_id = *quenlaris::crypto::identity::Identity::generate();
    auto pair = ConnectionPair::open(rt);
    auto [v, h] = quenlaris::test::link::handshake(rt, pair.dialer, pair.listener, viewer_id, host_id);
    if (!v || !h) throw std::runtime_error("no link");
    return Links{std::move(pair), std::move(*v), std::move(*h)};
}

// One file from disk to disk over the link; the seconds it took (negative on failure).
double send_once(quenlaris::runtime::Runtime& rt, Links& l, const std::filesystem::path& from,
                 const std::filesystem::path& into) {
    auto& pool = rt.blocking_pool();
    const auto start = Clock::now();
    auto receiving = quenlaris::test::link::start(
        rt, [](lk::FileRx& rx, asio::thread_pool& pool, std::filesystem::path into) -> asio::awaitable<bool> {
            auto stream = co_await rx.recv();
            if (!stream) co_return false;
            auto header = co_await ct::read_incoming_header(*stream);
            if (!header) co_return false;
            auto placed = co_await ct::receive_into(pool, *stream, *header, std::move(into), nullptr);
            co_return placed.has_value();
        }(l.host.receiver.files, pool, into));
    auto sent = quenlaris::test::link::run(
        rt, ct::send_file(pool, l.viewer.handle, 1, from, std::nullopt, nullptr), std::chrono::seconds(600));
    const bool received = quenlaris::test::link::wait(receiving, std::chrono::seconds(600));
    if (!sent || !received) return -1;
    return seconds_since(start);
}

// The same bytes through a bare unidirectional stream, memory to memory.
double raw_once(quenlaris::runtime::Runtime& rt, std::size_t size) {
    auto pair = ConnectionPair::open(rt);
    const auto start = Clock::now();
    auto reading = quenlaris::test::link::start(
        rt, [](quenlaris::transport::Connection conn) -> asio::awaitable<std::size_t> {
            auto stream = co_await conn.accept_uni();
            if (!stream) co_return 0;
            std::vector<std::uint8_t> buffer(1 << 16);
            std::size_t total = 0;
            for (;;) {
                auto n = co_await stream->read(buffer);
                if (!n || !*n) break;
                total += **n;
            }
            co_return total;
        }(pair.listener));
    quenlaris::test::link::run(
        rt,
        [](quenlaris::transport::Connection conn, std::size_t size) -> asio::awaitable<bool> {
            auto stream = co_await conn.open_uni();
            if (!stream) co_return false;
            std::vector<std::uint8_t> block(ct::kChunk, 0x5A);
            for (std::size_t done = 0; done < size; done += block.size()) {
                const std::span<const std::uint8_t> piece(block.data(), std::min(block.size(), size - done));
                auto w = co_await stream->write_all(piece);
                if (!w) co_return false;
            }
            co_return stream->finish().has_value();
        }(pair.dialer, size),
        std::chrono::seconds(600));
    const auto got = quenlaris::test::link::wait(reading, std::chrono::seconds(600));
    if (got != size) return -1;
    return seconds_since(start);
}

// A host serving a files-only viewer session on loopback; the milliseconds from the viewer's
// list command to its listing event of `path` (negative on failure).
double list_over_session(quenlaris::runtime::Runtime& rt, const std::string& path) {
    namespace h = quenlaris::core::host;
    namespace vw = quenlaris::core::viewer;
    h::HostServices services;
    services.capture = quenlaris::capture::Source::synthetic({});
    services.blocking = &rt.blocking_pool();
    services.keep_awake = [](std::string_view) { return std::shared_ptr<void>(); };
    vw::ViewerConfig config;
    config.mode = quenlaris::proto::control::SessionMode::FilesOnly;
    vw::ViewerServices vs;
    vs.blocking = &rt.blocking_pool();
    vs.keep_awake = [](std::string_view) { return std::shared_ptr<void>(); };
    vs.clipboard = [] { return std::make_unique<quenlaris::platform::clipboard::MemoryClipboard>(); };
    auto session = quenlaris::bench::LoopbackSession::open(rt, std::move(services), config, std::move(vs));
    return quenlaris::test::link::run(
        rt,
        [](quenlaris::runtime::Receiver<vw::ViewerEvent>& rx, quenlaris::runtime::Sender<vw::ViewerCommand> commands,
           std::string path) -> asio::awaitable<double> {
            while (auto e = co_await rx.recv()) {
                if (std::holds_alternative<vw::ViewerEvent::Started>(*e)) break;
            }
            const auto start = Clock::now();
            (void)commands.try_send(vw::ViewerCommand::FsList{1, path});
            while (auto e = co_await rx.recv()) {
                if (const auto* l = std::get_if<vw::ViewerEvent::FsListing>(&*e)) {
                    if (!l->listing || l->listing->entries.size() != 10'000) co_return -1.0;
                    co_return seconds_since(start) * 1000;
                }
            }
            co_return -1.0;
        }(session->events, session->commands, path),
        std::chrono::seconds(120));
}

}  // namespace

int main() {
    quenlaris::runtime::Runtime rt;
    quenlaris::test::TempDir tmp;
    const auto src = tmp.path() / "origen";
    const auto dst = tmp.path() / "destino";
    std::filesystem::create_directories(src);
    constexpr std::size_t kGiB = std::size_t{1} << 30;

    const double raw = raw_once(rt, kGiB);
    std::printf("raw_stream_mbps=%.1f\n", raw > 0 ? kGiB * 8.0 / raw / 1e6 : 0.0);

    for (const std::size_t size : {kGiB, kGiB / 4}) {
        make_file(src / "archivo.bin", size);
        auto links = open_links(rt);
        const auto before = status_bytes("VmRSS");
        reset_peak();
        const double t = send_once(rt, links, src / "archivo.bin", dst);
        const double peak_mb = static_cast<double>(status_bytes("VmHWM") - std::min(before, status_bytes("VmHWM"))) / (1 << 20);
        std::filesystem::remove_all(dst);
        std::filesystem::remove(src / "archivo.bin");
        if (size == kGiB) {
            const double mbps = t > 0 ? size * 8.0 / t / 1e6 : 0.0;
            std::printf("file_send_mbps=%.1f\n", mbps);
            std::printf("file_send_ratio=%.3f\n", raw > 0 && t > 0 ? raw / t : 0.0);
            std::printf("file_send_peak_rss_mb=%.1f\n", peak_mb);
        } else {
            std::printf("file_send_peak_rss_256m_mb=%.1f\n", peak_mb);
        }
    }

    // A folder of 10,000 entries: listed directly, and as the host's answer over the link.
    const auto folder = tmp.path() / "carpeta";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 10'000; ++i) std::ofstream(folder / ("archivo-" + std::to_string(i) + ".txt")) << "x";
    auto start = Clock::now();
    auto direct = quenlaris::core::fs::list(folder.string());
    const double direct_ms = seconds_since(start) * 1000;
    const double over_ms = list_over_session(rt, folder.string());
    std::printf("fs_list_10k_direct_ms=%.1f\n", direct ? direct_ms : -1.0);
    std::printf("fs_list_10k_ms=%.1f\n", over_ms);
    std::printf("fs_list_10k_ratio=%.2f\n", direct && over_ms > 0 && direct_ms > 0 ? over_ms / direct_ms : 0.0);
    return 0;
}
