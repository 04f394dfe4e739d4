// Files between a real host and a real viewer (or a scripted peer writing file streams by hand)
// over QUIC on loopback, into temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/transfer.h"
#include "host/host_fixture.h"
#include "session/viewer_fixture.h"
#include "support/tempdir.h"

namespace quenlaris::test::transfer {

namespace stdfs = std::filesystem;
namespace vw = quenlaris::core::viewer;
namespace ct = quenlaris::core::transfer;
using Event = vw::ViewerEvent;
using Cmd = vw::ViewerCommand;
using quenlaris::test::host::eventually;
using quenlaris::test::host::HostFixture;
using quenlaris::test::host::Session;
using quenlaris::test::link::run;
using namespace std::chrono_literals;

// Deterministic content that differs at every offset of a chunk.
inline std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

inline void write_file(const stdfs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

inline std::string read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry of a folder, hidden ones included.
inline std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

inline std::optional<std::uint32_t> transfer_id(const Event& e) {
    if (const auto* v = std::get_if<Event::FileIncoming>(&e)) return v->id;
    if (const auto* v = std::get_if<Event::FileOutgoing>(&e)) return v->id;
    if (const auto* v = std::get_if<Event::FileProgress>(&e)) return v->id;
    if (const auto* v = std::get_if<Event::FileComplete>(&e)) return v->id;
    if (const auto* v = std::get_if<Event::FileFailed>(&e)) return v->id;
    return std::nullopt;
}

inline bool is_outcome(const Event& e) {
    return std::holds_alternative<Event::FileComplete>(e) || std::holds_alternative<Event::FileFailed>(e);
}

enum class End { Finish, Abandon };

// Writes one file stream by hand: the header chunk (raw bytes), the content in 64 KiB chunks,
// then the end. False when a write failed (the receiver stopped the stream).
inline asio::awaitable<bool> push(transport::link::LinkHandle link, transport::link::Bytes header, std::string content, End end, int repeat = 1) {
    auto stream = co_await link.open_file();
    if (!stream) co_return false;
    auto wrote = co_await stream->write_chunk(header);
    if (!wrote) co_return false;
    for (int round = 0; round < repeat; ++round) {
        for (std::size_t at = 0; at < content.size(); at += ct::kChunk) {
            const auto n = std::min(ct::kChunk, content.size() - at);
            const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(content.data()) + at, n);
            auto sent = co_await stream->write_chunk(piece);
            if (!sent) co_return false;
        }
    }
    if (end == End::Abandon) {
        stream->abandon();
        co_return true;
    }
    co_return std::move(*stream).finish().has_value();
}

inline transport::link::Bytes header(std::uint32_t id, std::string name, std::uint64_t size, std::optional<std::string> folder = {}) {
    return *ct::encode_header(ct::FileHeader{id, std::move(name), size, std::move(folder)});
}

// What the app saw of one transfer.
struct Story {
    std::vector<Event> events;
    int outcomes = 0;
    const Event* outcome() const {
        for (const auto& e : events)
            if (is_outcome(e)) return &e;
        return nullptr;
    }
    std::optional<Event::FileComplete> complete() const {
        const auto* o = outcome();
        if (o == nullptr || !std::holds_alternative<Event::FileComplete>(*o)) return std::nullopt;
        return std::get<Event::FileComplete>(*o);
    }
    std::optional<std::string> failure() const {
        const auto* o = outcome();
        if (o == nullptr || !std::holds_alternative<Event::FileFailed>(*o)) return std::nullopt;
        return std::get<Event::FileFailed>(*o).reason;
    }
    std::vector<Event::FileProgress> progress() const {
        std::vector<Event::FileProgress> out;
        for (const auto& e : events)
            if (const auto* p = std::get_if<Event::FileProgress>(&e)) out.push_back(*p);
        return out;
    }
    template <class T>
    std::optional<T> first() const {
        for (const auto& e : events)
            if (const auto* v = std::get_if<T>(&e)) return *v;
        return std::nullopt;
    }
};

// A host with its downloads in a temporary folder, and a real viewer session facing it.
class FilesFixture : public HostFixture {
protected:
    void SetUp() override {
        stdfs::create_directories(local);
        stdfs::create_directories(remote);
    }
    void TearDown() override {
        if (viewer) viewer->stop(rt);
        viewer.reset();
        s.viewer.reset();
        if (s.served.valid()) s.served.wait_for(30s);
        HostFixture::TearDown();
    }

    virtual core::host::HostServices file_services() {
        auto svc = services();
        svc.download_dir = host_downloads;
        svc.clipboard_area = host_area;
        return svc;
    }

    void start(core::host::SessionMode mode = core::host::SessionMode::FilesOnly) {
        auto pol = policy();
        s = open(make_host(pol, file_services()));
        vw::ViewerConfig config;
        config.password = session_password;
        config.mode = mode;
        auto areas = [area = viewer_area](vw::ViewerServices& services) { services.clipboard_area = area; };
        viewer = session::ViewerRun::start(rt, std::move(*s.viewer), config, viewer_timings, areas);
        s.viewer.reset();
        viewer->expect_event<Event::Started>();
    }

    void command(Cmd c) { viewer->command(std::move(c)); }

    // The events of `ids` until each has its outcome, then a while longer to catch a second one.
    std::map<std::uint32_t, Story> follow(std::set<std::uint32_t> ids, std::chrono::seconds limit = 60s) {
        std::map<std::uint32_t, Story> stories;
        std::set<std::uint32_t> open = ids;
        auto take = [&](std::chrono::milliseconds wait) {
            auto e = viewer->next_event([](const Event& e) { return transfer_id(e).has_value(); }, wait);
            if (!e) return false;
            const auto id = *transfer_id(*e);
            if (!ids.contains(id)) return true;
            auto& story = stories[id];
            if (is_outcome(*e)) {
                ++story.outcomes;
                open.erase(id);
            }
            story.events.push_back(std::move(*e));
            return true;
        };
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!open.empty() && std::chrono::steady_clock::now() < deadline) take(200ms);
        EXPECT_TRUE(open.empty()) << open.size() << " transfer(s) without an outcome";
        while (take(300ms)) {
        }
        for (const auto& [id, story] : stories) EXPECT_EQ(story.outcomes, 1) << "transfer " << id;
        return stories;
    }
    Story follow_one(std::uint32_t id) { return follow({id})[id]; }

    test::TempDir tmp;
    stdfs::path host_downloads = tmp.path() / "recibidos";
    stdfs::path local = tmp.path() / "local";
    stdfs::path remote = tmp.path() / "remoto";
    // The clipboard areas where each side's fetched copied files land.
    stdfs::path host_area = tmp.path() / "area-anfitrion";
    stdfs::path viewer_area = tmp.path() / "area-visor";
    vw::ViewerTimings viewer_timings;
    Session s;
    std::unique_ptr<session::ViewerRun> viewer;
};

}  // namespace quenlaris::test::transfer
