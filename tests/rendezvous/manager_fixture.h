// Rendezvous managers against the in-process server on loopback, with shortened timings, a fake
// outbound address and wall clock, the statuses they report and the lines they log.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <string>

#include "core/diag.h"
#include "core/rendezvous.h"
#include "rendezvous/rendezvous_fixture.h"

namespace quenlaris::test {

namespace rdv = core::rendezvous;
using rdv::RendezvousStatus;

// The outbound address and wall clock the managers see.
struct FakeNet {
  std::mutex mutex;
  std::optional<asio::ip::address> ip = asio::ip::make_address("127.0.0.1");
  std::chrono::seconds clock_offset{0};

  void set_ip(std::optional<asio::ip::address> a) {
    std::lock_guard lock(mutex);
    ip = std::move(a);
  }
  void jump(std::chrono::seconds by) {
    std::lock_guard lock(mutex);
    clock_offset += by;
  }
  rdv::Net net(const std::shared_ptr<FakeNet>& self) {
    rdv::Net n;
    n.outbound_ip = [self] {
      std::lock_guard lock(self->mutex);
      return self->ip;
    };
    n.now = [self] {
      std::lock_guard lock(self->mutex);
      return std::chrono::system_clock::now() + self->clock_offset;
    };
    return n;
  }
};

// Every line of the rendezvous area, as written.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::size_t count(std::string_view part) {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The statuses a manager's callback received.
struct StatusLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RendezvousStatus> seen;

  rdv::RendezvousManager::StatusCallback callback(const std::shared_ptr<StatusLog>& self) {
    return [self](const RendezvousStatus& s) {
      std::lock_guard lock(self->mutex);
      self->seen.push_back(s);
      self->changed.notify_all();
    };
  }
  std::vector<RendezvousStatus> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Waits for a status matching `pred` at or after index `from`; its index, or -1.
  template <class Pred>
  int wait_for(Pred pred, std::size_t from = 0, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    std::unique_lock lock(mutex);
    int found = -1;
    changed.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < seen.size(); ++i)
        if (pred(seen[i])) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
};

inline bool is_registered(const RendezvousStatus& s) { return s.registered_id().has_value(); }

class ManagerTest : public RendezvousTest {
 protected:
  std::shared_ptr<FakeNet> fake = std::make_shared<FakeNet>();
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::shared_ptr<spdlog::logger> logger = core::diag::logger(rdv::kLogArea);
  std::vector<std::shared_ptr<rdv::RendezvousManager>> started;

  void SetUp() override {
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    for (auto& m : started) m->stop();
    started.clear();
    std::erase(logger->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink));
    RendezvousTest::TearDown();
  }

  static rdv::Timings short_timings() {
    rdv::Timings t;
    t.attempt_limit_first = 400ms;
    t.attempt_limit_later = 800ms;
    t.backoff_unit = 20ms;
    t.backoff_cap = 600ms;
    t.no_network_poll = 40ms;
    t.network_check = 40ms;
    t.liveness_interval = 60s;  // tests of liveness shorten it further
    t.liveness_grace = 10s;
    t.suspension_tick = 40ms;
    t.suspension_gap = 20s;
    return t;
  }

  rdv::Seams seams(rdv::Timings t = short_timings()) {
    rdv::Seams s;
    s.timings = t;
    s.net = fake->net(fake);
    return s;
  }

  static std::string text(const udp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
  }

  std::shared_ptr<rdv::RendezvousManager> start_manager(std::shared_ptr<StatusLog> statuses,
                                                        std::optional<DeviceId> saved = std::nullopt,
                                                        rdv::Seams given = {}, bool given_seams = false,
                                                        std::optional<std::string> server_text = std::nullopt,
                                                        std::shared_ptr<crypto::identity::Identity> identity = nullptr) {
    auto made = ep::server_endpoint(rt.executor(), loopback());
    EXPECT_TRUE(made.has_value());
    rdv::RendezvousManager::Params p;
    p.endpoint = *made;
    p.identity = identity ? identity : new_identity();
    p.server = server_text ? *server_text : text(server->address());
    p.saved_id = saved;
    p.local_addrs = {udp::endpoint(asio::ip::make_address("127.0.0.1"), made->local_address().port())};
    p.on_status = statuses ? statuses->callback(statuses) : rdv::RendezvousManager::StatusCallback{};
    auto m = rdv::RendezvousManager::start(rt.executor(), rt.blocking_pool(), std::move(p),
                                           given_seams ? std::move(given) : seams());
    started.push_back(m);
    return m;
  }

  std::vector<server::Server::Seen> registers(const server::Server& s) {
    std::vector<server::Server::Seen> out;
    for (auto& seen : s.seen())
      if (seen.kind == server::Server::Seen::Kind::Register) out.push_back(seen);
    return out;
  }
};

}  // namespace quenlaris::test
