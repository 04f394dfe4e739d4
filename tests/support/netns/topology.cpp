#include "support/netns/topology.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quenlaris::test::netns {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "qlnet-";
constexpr const char* kNetnsDir = "/run/netns";

std::unexpected<std::string> failed(std::string what) { return std::unexpected(std::move(what)); }

// Namespaces of earlier runs that were killed before they could remove them.
void sweep_stale() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const auto pid = std::atol(name.c_str() + std::strlen(kPrefix));
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    Process del("", {"ip", "netns", "del", name}, {});
    del.wait_exit(10s);
  }
}

bool has_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  for (const char* d : {"/usr/sbin", "/sbin"})
    if (::access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
  return false;
}

std::string masquerade(Nat nat) { return nat == Nat::Random ? "masquerade fully-random" : "masquerade"; }

}  // namespace

std::optional<std::string> unavailable() {
  if (::geteuid() != 0) return "hace falta ser root para crear espacios de nombres de red";
  for (const char* tool : {"ip", "nft", "conntrack", "sysctl"})
    if (!has_program(tool)) return std::string("falta la orden «") + tool + "» (scripts/setup la instala)";
  const std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
  std::string out;
  Process add("", {"ip", "netns", "add", probe}, {});
  auto status = add.wait_exit(10s);
  if (!status || *status != 0) return "no se pudo crear un espacio de nombres de red: " + add.output();
  Process nft("", {"ip", "netns", "exec", probe, "nft", "add", "table", "ip", "probe"}, {});
  auto nft_status = nft.wait_exit(10s);
  Process del("", {"ip", "netns", "del", probe}, {});
  del.wait_exit(10s);
  if (!nft_status || *nft_status != 0) return "nftables no funciona en un espacio de nombres: " + nft.output();
  return std::nullopt;
}

// ----------------------------------------------------------------------------------------------
// Process

Process::Process(const std::string& netns, std::vector<std::string> argv, std::vector<std::string> env,
                 const std::string& input) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    const auto eq = var.find('=');
    bool replaced = false;
    for (const auto& override_var : env)
      if (override_var.substr(0, override_var.find('=') + 1) == var.substr(0, eq + 1)) replaced = true;
    if (!replaced) environment.push_back(var);
  }
  for (const auto& var : env)
    if (var.find('=') != var.size() - 1) environment.push_back(var);  // "NAME=" removes NAME
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string ns_path = netns.empty() ? std::string() : std::string(kNetnsDir) + "/" + netns;
  std::string program = argv.at(0);
  if (program.find('/') == std::string::npos) {
    for (const char* d : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
      if (::access((fs::path(d) / program).c_str(), X_OK) == 0) {
        program = (fs::path(d) / program).string();
        break;
      }
  }

  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    status_ = 127;
    closed_ = true;
    return;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Dies with the test, so a killed run leaves no program behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (!ns_path.empty()) {
      const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::setpgid(0, 0);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  if (!input.empty()) {
    const ssize_t n = ::write(in[1], input.data(), input.size());
    (void)n;  // a small line into an empty pipe
  }
  ::close(in[1]);
  reader_ = std::thread([this, fd = out[0]] { read_loop(fd); });
}

Process::~Process() {
  stop();
  if (reader_.joinable()) reader_.join();
}

void Process::read_loop(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto now = Clock::now();
    partial.append(buffer, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
      lines_.push_back({now, partial.substr(0, nl)});
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  if (!partial.empty()) lines_.push_back({Clock::now(), partial});
  closed_ = true;
  changed_.notify_all();
}

std::optional<Process::Line> Process::wait_for(const std::regex& pattern, std::chrono::milliseconds timeout,
                                               std::size_t from) {
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (std::size_t i = from;; ) {
    for (; i < lines_.size(); ++i)
      if (std::regex_search(lines_[i].text, pattern)) return lines_[i];
    if (closed_ || !changed_.wait_until(lock, until, [&] { return closed_ || lines_.size() > i; })) {
      for (; i < lines_.size(); ++i)
        if (std::regex_search(lines_[i].text, pattern)) return lines_[i];
      return std::nullopt;
    }
  }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reader_.joinable()) reader_.join();  // every line read
      return status_;
    }
    if (done < 0 || Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<Process::Line> Process::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string Process::output() {
  std::string all;
  for (const auto& line : lines()) all += line.text + "\n";
  return all;
}

void Process::stop() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(10s)) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
}

// ----------------------------------------------------------------------------------------------
// Topology

Topology::Topology(Programs programs, Options options) : programs_(std::move(programs)), options_(options) {
  static std::atomic<int> made{0};
  prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-";
  char tmpl[] = "/tmp/quenlaris-netns-XXXXXX";
  if (::mkdtemp(tmpl)) dir_ = tmpl;
}

std::expected<std::unique_ptr<Topology>, std::string> Topology::make(const Programs& programs, const Options& options) {
  sweep_stale();
  std::unique_ptr<Topology> net(new Topology(programs, options));
  if (net->dir_.empty()) return failed("no se pudo crear la carpeta temporal");
  if (auto built = net->build(); !built) return failed(built.error());
  return net;
}

Topology::~Topology() {
  daemons_.clear();
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) run("", {"ip", "netns", "del", *it});
  std::error_code ec;
  if (!dir_.empty() && !std::getenv("QL_NETNS_KEEP")) fs::remove_all(dir_, ec);
}

int Topology::run(const std::string& netns, const std::vector<std::string>& argv, std::string* out) {
  Process p(netns, argv, {});
  auto status = p.wait_exit(30s);
  if (out) *out += p.output();
  if (!status) {
    p.stop();
    return -1;
  }
  return *status;
}

std::expected<void, std::string> Topology::must(const std::string& netns, const std::vector<std::string>& argv) {
  std::string out;
  const int status = run(netns, argv, &out);
  if (status == 0) return {};
  std::string command;
  for (const auto& a : argv) command += a + " ";
  return failed((netns.empty() ? "" : "[" + netns + "] ") + command + "falló (" + std::to_string(status) + "): " + out);
}

std::expected<void, std::string> Topology::nft(const std::string& netns, const std::string& rules) {
  static std::atomic<int> count{0};
  const auto file = dir_ / ("rules-" + std::to_string(count++) + ".nft");
  std::ofstream(file) << rules;
  return must(netns, {"nft", "-f", file.string()});
}

std::expected<void, std::string> Topology::add_ns(const std::string& role) {
  if (auto r = must("", {"ip", "netns", "add", name(role)}); !r) return r;
  made_.push_back(name(role));
  if (auto r = must(name(role), {"ip", "link", "set", "dev", "lo", "up"}); !r) return r;
  // IPv4 only: no link-local candidates or duplicate address detection to wait for.
  if (auto r = must(name(role), {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}); !r) return r;
  return must(name(role), {"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
}

bool Topology::has_line() const { return std::find(made_.begin(), made_.end(), name("line")) != made_.end(); }

std::expected<void, std::string> Topology::build() {
  const std::string pub = name("pub");
  if (auto r = add_ns("pub"); !r) return r;
  for (auto& argv : std::vector<std::vector<std::string>>{{"ip", "link", "add", "name", "br0", "type", "bridge"},
                                                          {"ip", "addr", "add", "203.0.113.1/24", "dev", "br0"},
                                                          {"ip", "link", "set", "dev", "br0", "up"}})
    if (auto r = must(pub, argv); !r) return r;
  if (options_.uplink_delay.count() > 0 || options_.uplink_loss > 0)
    if (auto r = add_ns("line"); !r) return r;
  if (auto r = add_router("rh", kHostPublic, "10.1.0", options_.host_nat, 1, "host"); !r) return r;
  if (auto r = add_router("rv", kViewerPublic, "10.2.0", options_.viewer_nat, options_.viewers, "v"); !r) return r;

  auto server = std::make_unique<Process>(
      pub,
      std::vector<std::string>{programs_.rendezvous, "--listen", kServer, "--relay",
                               std::string(kRelayIp) + ":" + std::to_string(kRelayPort), "--state",
                               (dir_ / "server-state.json").string(),
                               // The suite's rounds call one host far more often than a person would.
                               "--connects-per-target", "1000"},
      std::vector<std::string>{});
  if (!server->wait_for(std::regex("^rendezvous="), 20s)) return failed("el servidor no arrancó: " + server->output());
  daemons_.push_back(std::move(server));
  return {};
}

std::expected<void, std::string> Topology::add_router(const std::string& role, const std::string& public_ip,
                                                      const std::string& lan_prefix, Nat nat, int clients,
                                                      const std::string& client_role) {
  const std::string router = name(role), pub = name("pub"), port = "p-" + role;
  if (auto r = add_ns(role); !r) return r;
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;
  if (has_line()) {
    // router wan ── [in  delay line  out] ── public bridge
    const std::string line = name("line"), in = role + "-in", out = role + "-out";
    steps = {{router, {"ip", "link", "add", "name", "wan", "type", "veth", "peer", "name", in, "netns", line}},
             {line, {"ip", "link", "add", "name", out, "type", "veth", "peer", "name", port, "netns", pub}},
             {line, {"ip", "link", "set", "dev", in, "up"}},
             {line, {"ip", "link", "set", "dev", out, "up"}}};
  } else {
    steps = {{router, {"ip", "link", "add", "name", "wan", "type", "veth", "peer", "name", port, "netns", pub}}};
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> rest = {
      {pub, {"ip", "link", "set", "dev", port, "master", "br0", "up"}},
      {router, {"ip", "addr", "add", public_ip + "/24", "dev", "wan"}},
      {router, {"ip", "link", "set", "dev", "wan", "up"}},
      {router, {"ip", "link", "add", "name", "lan", "type", "bridge"}},
      {router, {"ip", "addr", "add", lan_prefix + ".1/24", "dev", "lan"}},
      {router, {"ip", "link", "set", "dev", "lan", "up"}},
      {router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}}};
  steps.insert(steps.end(), rest.begin(), rest.end());
  for (const auto& [ns, argv] : steps)
    if (auto r = must(ns, argv); !r) return r;

  if (has_line()) {
    const std::string line = name("line");
    auto wire = std::make_unique<Process>(
        line,
        std::vector<std::string>{programs_.delay_line, role + "-in", role + "-out",
                                 std::to_string(options_.uplink_delay.count()),
                                 std::to_string(options_.uplink_loss * 100.0), std::to_string(daemons_.size() + 7)},
        std::vector<std::string>{});
    if (!wire->wait_for(std::regex("^ready"), 10s)) return failed("la línea de retardo no arrancó: " + wire->output());
    daemons_.push_back(std::move(wire));
  }

  // A home router: the inside leaves under the public address; nothing from outside gets in
  // unless it answers something that went out.
  const std::string rules = "table ip nat {\n"
                            "  chain post { type nat hook postrouting priority srcnat; policy accept;\n"
                            "    oifname \"wan\" " + masquerade(nat) + "\n  }\n}\n"
                            "table ip filter {\n"
                            "  chain input { type filter hook input priority filter; policy accept;\n"
                            "    iifname \"wan\" ct state new drop\n  }\n"
                            "  chain forward { type filter hook forward priority filter; policy accept;\n"
                            "    iifname \"wan\" ct state new drop\n  }\n}\n";
  if (auto r = nft(router, rules); !r) return r;

  for (int i = 0; i < clients; ++i) {
    const std::string client_name = client_role == "host" ? "host" : client_role + std::to_string(i);
    const std::string client = name(client_name), port_name = "c" + std::to_string(i);
    if (auto r = add_ns(client_name); !r) return r;
    const std::string address = lan_prefix + "." + std::to_string(2 + i);
    const std::vector<std::pair<std::string, std::vector<std::string>>> client_steps = {
        {client, {"ip", "link", "add", "name", "eth0", "type", "veth", "peer", "name", port_name, "netns", router}},
        {router, {"ip", "link", "set", "dev", port_name, "master", "lan", "up"}},
        {client, {"ip", "addr", "add", address + "/24", "dev", "eth0"}},
        {client, {"ip", "link", "set", "dev", "eth0", "up"}},
        {client, {"ip", "route", "add", "default", "via", lan_prefix + ".1"}}};
    for (const auto& [ns, argv] : client_steps)
      if (auto r = must(ns, argv); !r) return r;
  }
  return {};
}

std::expected<void, std::string> Topology::block_relay() {
  const std::string rules = "table ip block_relay {\n"
                            "  chain forward { type filter hook forward priority -10; policy accept;\n"
                            "    ip daddr " + std::string(kRelayIp) + " udp dport " + std::to_string(kRelayPort) +
                            " drop\n  }\n}\n";
  if (auto r = nft(host_router_ns(), rules); !r) return r;
  return nft(viewer_router_ns(), rules);
}

std::expected<void, std::string> Topology::flush_host_mappings() {
  std::string out;
  // conntrack -F says how many it removed on standard error and exits 0.
  if (run(host_router_ns(), {"conntrack", "-F"}, &out) != 0) return failed("conntrack -F falló: " + out);
  return {};
}

std::expected<void, std::string> Topology::renumber_host_router(const std::string& address) {
  // Removing the old address first, as a line that comes back with a new lease does; the
  // masquerade forgets the mappings made under it.
  if (auto r = must(host_router_ns(), {"ip", "addr", "del", host_public_ + "/24", "dev", "wan"}); !r) return r;
  if (auto r = must(host_router_ns(), {"ip", "addr", "add", address + "/24", "dev", "wan"}); !r) return r;
  host_public_ = address;
  return {};
}

// ----------------------------------------------------------------------------------------------
// Cli

namespace {

std::vector<std::string> cli_env(const fs::path& home, bool host) {
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                  "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                  "XDG_RUNTIME_DIR=" + home.string(),
                                  // No bus outside the test: keep-awake and the keyring stay local.
                                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quenlaris-netns-bus",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quenlaris-netns-bus",
                                  "QUENLARIS_RENDEZVOUS=",
                                  "DISPLAY="};
  if (host) env.push_back("QUENLARIS_CAPTURE=synthetic");
  return env;
}

}  // namespace

std::expected<void, std::string> Cli::prepare(const std::string& netns, const fs::path& config, bool host) {
  fs::create_directories(config);
  std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{net_.programs().cli, "--config", config.string(), "set", "server", Topology::kServer}, ""}};
  if (host) steps.push_back({{net_.programs().cli, "--config", config.string(), "set", "unattended"}, std::string(kPassword) + "\n"});
  for (auto& [argv, input] : steps) {
    Process p(netns, argv, cli_env(config, host), input);
    auto status = p.wait_exit(30s);
    if (!status || *status != 0) return failed("quenlaris-cli " + argv[3] + " falló: " + p.output());
  }
  return {};
}

std::expected<std::string, std::string> Cli::start_host() {
  const auto config = net_.dir() / "host";
  if (auto r = prepare(net_.host_ns(), config, true); !r) return failed(r.error());
  host_ = std::make_unique<Process>(
      net_.host_ns(),
      std::vector<std::string>{net_.programs().cli, "--config", config.string(), "--log", host_log().string(), "host"},
      cli_env(config, true));
  auto id = host_->wait_for(std::regex(R"(^ID: (\d{3}) (\d{3}) (\d{3}))"), 30s);
  if (!id) return failed("el anfitrión no se registró: " + host_->output());
  std::smatch m;
  std::regex_search(id->text, m, std::regex(R"(^ID: (\d{3}) (\d{3}) (\d{3}))"));
  return m.str(1) + m.str(2) + m.str(3);
}

fs::path Cli::viewer_log(int viewer) const { return net_.dir() / ("viewer-" + std::to_string(viewer) + ".log"); }

std::unique_ptr<Process> Cli::connect(int viewer, const std::string& id, bool snapshot, int seconds) {
  const auto config = net_.dir() / ("viewer-" + std::to_string(viewer));
  {
    std::lock_guard lock(mutex_);
    if (prepared_.size() <= static_cast<std::size_t>(viewer)) prepared_.resize(viewer + 1);
    if (!prepared_[viewer]) {
      if (!prepare(net_.viewer_ns(viewer), config, false)) return nullptr;
      prepared_[viewer] = true;
    }
  }
  // Each run its own log, so the path read is this run's.
  std::error_code ec;
  fs::remove(viewer_log(viewer), ec);
  std::vector<std::string> argv = {net_.programs().cli, "--config", config.string(), "--log",
                                   viewer_log(viewer).string(), "connect", id, "--password-stdin",
                                   // A fresh viewer meets the test's own host for the first time,
                                   // with no terminal to ask at.
                                   "--accept-new-host"};
  if (snapshot) {
    argv.insert(argv.end(), {"--snapshot", (net_.dir() / ("first-" + std::to_string(viewer) + ".png")).string()});
  } else {
    argv.insert(argv.end(), {"--seconds", std::to_string(seconds)});
  }
  return std::make_unique<Process>(net_.viewer_ns(viewer), argv, cli_env(config, false), std::string(kPassword) + "\n");
}

Cli::Outcome Cli::connect_once(int viewer, const std::string& id, std::chrono::seconds timeout) {
  Outcome out;
  auto p = connect(viewer, id, true);
  if (!p) {
    out.failure = "no se pudo preparar el visor";
    return out;
  }
  const auto started = Clock::now();
  auto connecting = p->wait_for(std::regex("^conectando por ID"), timeout);
  auto frame = connecting ? p->wait_for(std::regex("^primera imagen"), timeout - std::chrono::duration_cast<std::chrono::seconds>(
                                                                               Clock::now() - started))
                          : std::nullopt;
  // The snapshot decoded and written: the picture was a real one.
  const bool snapshot = frame && p->wait_for(std::regex("^captura "), 20s);
  auto status = p->wait_exit(frame ? 10s : 1s);
  if (!status) p->stop();
  out.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  out.got_frame = snapshot && status && *status == 0;
  if (frame) out.first_frame_ms = std::chrono::duration<double, std::milli>(frame->at - connecting->at).count();
  for (const auto& line : p->lines()) {
    char at[32];
    std::snprintf(at, sizeof at, "%+8.0f ms  ",
                  std::chrono::duration<double, std::milli>(line.at - (connecting ? connecting->at : started)).count());
    out.output += at + line.text + "\n";
  }
  if (!out.got_frame) {
    for (const auto& line : p->lines())
      if (line.text.starts_with("quenlaris-cli: ")) out.failure = line.text;
    if (out.failure.empty()) out.failure = status ? "terminó sin imagen" : "no terminó a tiempo";
  }
  out.path = path_in_log(viewer_log(viewer));
  return out;
}

std::string path_in_log(const fs::path& log) {
  std::ifstream in(log);
  std::string line, path;
  while (std::getline(in, line)) {
    if (line.find("sesión saliente a ") == std::string::npos) continue;
    if (line.find("camino directo abierto") != std::string::npos) path = "direct";
    else if (line.find("por relay") != std::string::npos) path = "relay";
  }
  return path;
}

}  // namespace quenlaris::test::netns
