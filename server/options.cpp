#include "server/options.h"

#include <charconv>
#include <limits>

namespace quenlaris::server {

std::optional<udp::endpoint> parse_address(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
  std::error_code bad;
  auto address = asio::ip::make_address(host, bad);
  if (bad) return std::nullopt;
  if (address.is_v6() && !text.starts_with("[")) return std::nullopt;
  return udp::endpoint(address, static_cast<unsigned short>(value));
}

namespace {

std::optional<std::size_t> parse_count(const std::string& text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "30s", "12h", "180d", "0".
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text) {
  if (text == "0") return std::chrono::milliseconds::zero();
  if (text.size() < 2) return std::nullopt;
  auto number = parse_count(text.substr(0, text.size() - 1));
  if (!number || *number > 100'000'000) return std::nullopt;
  const auto n = static_cast<std::int64_t>(*number);
  switch (text.back()) {
    case 's': return std::chrono::seconds(n);
    case 'm': return std::chrono::minutes(n);
    case 'h': return std::chrono::hours(n);
    case 'd': return std::chrono::days(n);
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<ProgramOptions, std::string> parse_options(const std::vector<std::string>& args) {
  ProgramOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      out.help = true;
      continue;
    }
    if (flag == "--no-relay") {
      out.no_relay = true;
      continue;
    }
    if (flag == "--script-unreachable-candidates") {
      out.script_unreachable_candidates = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected("falta el valor de " + flag);
    const std::string& value = args[++i];
    auto address = [&](std::optional<udp::endpoint>& into) -> std::expected<void, std::string> {
      auto parsed = parse_address(value);
      if (!parsed) return std::unexpected(flag + ": dirección inválida «" + value + "» (se espera IP:PUERTO)");
      into = *parsed;
      return {};
    };
    auto count = [&](std::size_t& into) -> std::expected<void, std::string> {
      auto parsed = parse_count(value);
      if (!parsed) return std::unexpected(flag + ": número inválido «" + value + "»");
      into = *parsed;
      return {};
    };
    auto duration = [&](std::chrono::milliseconds& into) -> std::expected<void, std::string> {
      auto parsed = parse_duration(value);
      if (!parsed) return std::unexpected(flag + ": duración inválida «" + value + "» (p. ej. 30s, 12h, 180d)");
      into = *parsed;
      return {};
    };
    std::expected<void, std::string> done;
    if (flag == "--listen") {
      std::optional<udp::endpoint> listen;
      done = address(listen);
      if (done) out.listen = *listen;
    } else if (flag == "--relay") {
      done = address(out.relay);
    } else if (flag == "--script-reflexive") {
      done = address(out.script_reflexive);
    } else if (flag == "--relay-public") {
      done = address(out.relay_public);
    } else if (flag == "--state") {
      if (value.empty()) return std::unexpected("--state: fichero vacío");
      out.in_memory = value == "none";
      if (!out.in_memory) out.state_file = value;
    } else if (flag == "--key") {
      if (value.empty()) return std::unexpected("--key: fichero vacío");
      out.key_file = value;
    } else if (flag == "--max-clients") {
      done = count(out.limits.max_clients);
    } else if (flag == "--registrations-per-source") {
      done = count(out.limits.registrations_per_source);
    } else if (flag == "--connects-per-target") {
      done = count(out.limits.connects_per_target);
    } else if (flag == "--id-expiry") {
      done = duration(out.id_expiry);
    } else if (flag == "--new-ids-per-source") {
      done = count(out.new_ids.burst);
    } else if (flag == "--new-id-interval") {
      done = duration(out.new_ids.refill);
    } else if (flag == "--connects-per-requester") {
      done = count(out.limits.connects_per_requester);
    } else if (flag == "--connects-per-source") {
      done = count(out.limits.connects_per_source);
    } else if (flag == "--presence-ids-per-second") {
      // One client's rate; a source may ask sixteen times as much. 0 turns both off.
      std::size_t rate = 0;
      done = count(rate);
      if (done) {
        out.limits.presence_client_ids_per_second = static_cast<double>(rate);
        out.limits.presence_source_ids_per_second = 16.0 * static_cast<double>(rate);
        if (rate == 0) out.limits.presence_ids_per_client = out.limits.presence_ids_per_source = 0;
      }
    } else {
      return std::unexpected("opción desconocida: " + flag);
    }
    if (!done) return std::unexpected(done.error());
  }
  if (out.relay_public && (out.relay_public->address().is_unspecified() || out.relay_public->port() == 0))
    return std::unexpected("--relay-public: hace falta una dirección concreta con su puerto");
  return out;
}

RelayPlan plan_relay(const ProgramOptions& options) {
  RelayPlan plan;
  if (options.no_relay) return plan;
  auto bind = options.relay.value_or(udp::endpoint(options.listen.address(), 9001));
  if (bind.address().is_unspecified() && !options.relay_public) {
    plan.warning =
        "sin relay: escucha en una dirección sin especificar y los clientes solo aceptan la confirmación desde "
        "la dirección anunciada; indique --relay IP:PUERTO con una IP concreta o --relay-public IP:PUERTO";
    return plan;
  }
  plan.bind = bind;
  plan.announce = options.relay_public;
  return plan;
}

}  // namespace quenlaris::server
