// A small internet in network namespaces, for the suites and the benchmarks that connect by
// device ID through real NATs: a public segment with the rendezvous server and its relay, a
// host behind one NAT router and viewers behind another, each router an nftables masquerade.
//
//   host ── router H ──┐                       ┌── router V ── viewer 0, viewer 1, ...
//          10.1.0.0/24 │   [delay line]        │   10.2.0.0/24
//                      └── public 203.0.113.0/24 (server .1:9000, relay .1:9001)
//
// Router H's public address is 203.0.113.2 (renumber() moves it), router V's 203.0.113.3. Every
// namespace is named after the making process ("qlnet-PID-N-..."), so runs in parallel never
// meet, and one left behind by a killed run is swept by the next. Needs root; unavailable()
// says why it cannot be built here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quenlaris::test::netns {

using Clock = std::chrono::steady_clock;

// Where the programs are.
struct Programs {
  std::string rendezvous;  // quenlaris-rendezvous
  std::string cli;         // quenlaris-cli
  std::string delay_line;  // ql_delay_line
};

// How a router maps its inside addresses.
enum class Nat {
  EndpointIndependent,  // plain masquerade: one public port per inside socket, kept where free
  Random,               // masquerade fully-random: a fresh port for every destination (symmetric)
};

struct Options {
  Nat host_nat = Nat::EndpointIndependent;
  Nat viewer_nat = Nat::EndpointIndependent;
  int viewers = 1;
  // Each router's uplink, both ways: added delay and IPv4 frame loss (0..1), through a delay line.
  std::chrono::milliseconds uplink_delay{0};
  double uplink_loss = 0;
};

// Why namespaces cannot be made on this machine; nullopt when they can.
std::optional<std::string> unavailable();

// A program run inside one namespace; its standard output and error read line by line, each
// line stamped with the moment it was read. Killed (SIGTERM, then SIGKILL) when destroyed.
class Process {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  Process(const std::string& netns, std::vector<std::string> argv, std::vector<std::string> env,
          const std::string& input = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The first line (from line `from` on) matching `pattern`, waited for until `timeout`.
  std::optional<Line> wait_for(const std::regex& pattern, std::chrono::milliseconds timeout, std::size_t from = 0);
  // Waits for the exit; its status (the exit code, or 128 + signal), nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::vector<Line> lines();
  std::string output();  // every line so far, for failure messages
  void stop();

 private:
  void read_loop(int fd);
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  bool closed_ = false;
  std::optional<int> status_;
};

class Topology {
 public:
  static constexpr const char* kServer = "203.0.113.1:9000";
  static constexpr const char* kRelayIp = "203.0.113.1";
  static constexpr int kRelayPort = 9001;
  static constexpr const char* kHostPublic = "203.0.113.2";
  static constexpr const char* kViewerPublic = "203.0.113.3";

  // Builds everything and starts the server; the error says which step failed.
  static std::expected<std::unique_ptr<Topology>, std::string> make(const Programs& programs, const Options& options);
  ~Topology();  // stops every program and removes every namespace made
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  std::string host_ns() const { return name("host"); }
  std::string host_router_ns() const { return name("rh"); }
  std::string viewer_router_ns() const { return name("rv"); }
  std::string viewer_ns(int i) const { return name("v" + std::to_string(i)); }
  const std::filesystem::path& dir() const { return dir_; }
  const Programs& programs() const { return programs_; }

  // A command run in a namespace (empty: this one); its output appended to `out` when given.
  int run(const std::string& netns, const std::vector<std::string>& argv, std::string* out = nullptr);
  // Extra nftables rules in a namespace, as `nft -f` reads them.
  std::expected<void, std::string> nft(const std::string& netns, const std::string& rules);
  // Both routers drop every packet to the relay.
  std::expected<void, std::string> block_relay();
  // Forgets every NAT mapping of router H.
  std::expected<void, std::string> flush_host_mappings();
  // Moves router H's public address to `address` (in 203.0.113.0/24).
  std::expected<void, std::string> renumber_host_router(const std::string& address);

 private:
  Topology(Programs programs, Options options);
  std::expected<void, std::string> build();
  std::expected<void, std::string> add_ns(const std::string& role);
  bool has_line() const;
  std::string name(const std::string& role) const { return prefix_ + role; }
  std::expected<void, std::string> must(const std::string& netns, const std::vector<std::string>& argv);
  std::expected<void, std::string> add_router(const std::string& role, const std::string& public_ip,
                                              const std::string& lan_prefix, Nat nat, int clients,
                                              const std::string& client_role);

  Programs programs_;
  Options options_;
  std::string prefix_;
  std::filesystem::path dir_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<Process>> daemons_;
  std::string host_public_ = kHostPublic;
};

// A host and its viewers as people run them: `quenlaris-cli` with its own settings folder and
// log, pointed at the topology's server; the host with the synthetic picture and an unattended
// password.
class Cli {
 public:
  static constexpr const char* kPassword = "contraseña-de-prueba-1";

  explicit Cli(Topology& net) : net_(net) {}
  // Starts `quenlaris-cli host` and waits for its ID ("123456789"); the error says why not.
  std::expected<std::string, std::string> start_host();
  Process* host() { return host_.get(); }
  std::filesystem::path host_log() const { return net_.dir() / "host.log"; }

  // `quenlaris-cli connect ID` from viewer `i`; with `snapshot` it ends at the first picture,
  // else after `seconds`.
  std::unique_ptr<Process> connect(int viewer, const std::string& id, bool snapshot, int seconds = 0);
  std::filesystem::path viewer_log(int viewer) const;

  // One connection by ID as the suite and the benchmark measure it.
  struct Outcome {
    bool got_frame = false;
    double first_frame_ms = -1;  // from "conectando por ID" to the first picture's arrival
    double total_ms = -1;        // from start to exit
    std::string path;            // "direct", "relay" or "" (read from the viewer's log)
    std::string failure;         // the viewer's last words when it got no picture
    std::string output;
  };
  Outcome connect_once(int viewer, const std::string& id, std::chrono::seconds timeout);

 private:
  std::expected<void, std::string> prepare(const std::string& netns, const std::filesystem::path& config,
                                           bool host);
  Topology& net_;
  std::unique_ptr<Process> host_;
  std::mutex mutex_;  // viewers may connect from several threads
  std::vector<bool> prepared_;
};

// The path one viewer log says its last outgoing session took: "direct", "relay" or "".
std::string path_in_log(const std::filesystem::path& log);

}  // namespace quenlaris::test::netns
