#include "core/settings_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/strict_json.h"

namespace quenlaris::core::settings_json {

namespace {

using config::Contact;
using config::Settings;

class Reader : public strict_json::Reader {
public:
  using strict_json::Reader::Reader;

  Settings settings() {
    Settings settings;
    if (peek_value_start() != '{') invalid_type("struct Settings");
    static constexpr std::array<std::string_view, 15> kFields = {
        "device_id",       "unattended_verifier", "trusted_keys",    "blocked_keys",
        "contacts",        "require_confirmation", "allow_passwordless", "rendezvous_addr",
        "extra_servers",   "known_hosts",         "settings_verifier", "direct_listen",
        "profile",         "default_quality",     "adapt_shortcuts"};
    static constexpr std::array<bool, 15> kRequired = {false, false, true,  true,  true,
                                                       true,  false, false, false, false,
                                                       false, false, false, false, false};
    read_struct(kFields, kRequired, [&](std::size_t field) {
      switch (field) {
        case 0: settings.device_id = read_optional([&] { return read_u32(); }); break;
        case 1: settings.unattended_verifier = read_optional([&] { return read_string(); }); break;
        case 2: settings.trusted_keys = read_string_list(); break;
        case 3: settings.blocked_keys = read_string_list(); break;
        case 4: settings.contacts = read_contacts(); break;
        case 5: settings.require_confirmation = read_bool(); break;
        case 6: settings.allow_passwordless = read_optional([&] { return read_bool(); }).value_or(true); break;
        case 7: settings.rendezvous_addr = read_optional([&] { return read_string(); }); break;
        case 8:
          settings.extra_servers =
              read_optional([&] { return read_string_list(); }).value_or(std::vector<std::string>{});
          break;
        case 9: settings.known_hosts = read_known_hosts(); break;
        case 10: settings.settings_verifier = read_optional([&] { return read_string(); }); break;
        case 11: settings.direct_listen = read_optional([&] { return read_bool(); }).value_or(true); break;
        case 12: settings.profile = read_optional([&] { return read_profile(); }); break;
        case 13:
          settings.default_quality = read_optional([&] { return read_quality(); })
                                         .value_or(quality::QualityPreset::Balanced);
          break;
        case 14: settings.adapt_shortcuts = read_optional([&] { return read_bool(); }).value_or(true); break;
      }
    });
    finish();
    return settings;
  }

  std::vector<std::string> read_string_list() {
    if (peek_value_start() != '[') invalid_type("a sequence");
    std::vector<std::string> list;
    array([&] { list.push_back(read_string()); });
    return list;
  }

  std::vector<Contact> read_contacts() {
    if (peek_value_start() != '[') invalid_type("a sequence");
    std::vector<Contact> contacts;
    array([&] { contacts.push_back(read_contact()); });
    return contacts;
  }

  Contact read_contact() {
    if (peek_value_start() != '{') invalid_type("struct Contact");
    static constexpr std::array<std::string_view, 5> kFields = {"alias", "device_id", "public_key",
                                                                "last_address", "notes"};
    static constexpr std::array<bool, 5> kRequired = {true, false, true, false, false};
    Contact contact;
    read_struct(kFields, kRequired, [&](std::size_t field) {
      switch (field) {
        case 0: contact.alias = read_string(); break;
        case 1: contact.device_id = read_optional([&] { return read_u32(); }); break;
        case 2: contact.public_key = read_string(); break;
        case 3: contact.last_address = read_optional([&] { return read_string(); }); break;
        case 4: contact.notes = read_optional([&] { return read_string(); }); break;
      }
    });
    return contact;
  }

  profile::Applied read_profile() {
    if (peek_value_start() != '{') invalid_type("struct Applied");
    static constexpr std::array<std::string_view, 4> kFields = {"name", "server", "locked", "signature"};
    static constexpr std::array<bool, 4> kRequired = {true, true, true, true};
    profile::Applied applied;
    read_struct(kFields, kRequired, [&](std::size_t field) {
      switch (field) {
        case 0: applied.name = read_string(); break;
        case 1: applied.server = read_string(); break;
        case 2: applied.locked = read_bool(); break;
        case 3: applied.signature = read_string(); break;
      }
    });
    return applied;
  }

  std::unordered_map<std::uint32_t, std::string> read_known_hosts() {
    char c = peek_value_start();
    if (c == 'n') {
      literal("null");
      return {};
    }
    if (c != '{') invalid_type("a map");
    std::unordered_map<std::uint32_t, std::string> hosts;
    std::uint32_t id = 0;
    object(
        [&](const std::string& key) {
          std::uint64_t value = 0;
          bool ok = !key.empty() && key.size() <= 10;
          for (char d : key) {
            ok = ok && d >= '0' && d <= '9';
            if (ok) value = value * 10 + static_cast<std::uint64_t>(d - '0');
          }
          if (!ok || value > std::numeric_limits<std::uint32_t>::max()) {
            fault("invalid value: string " + strict_json::quote(key) + ", expected a decimal device ID");
          }
          id = static_cast<std::uint32_t>(value);
          // Two spellings of one ID would leave it open which key is trusted.
          if (hosts.contains(id)) fault("duplicate field `" + key + "`");
          return true;
        },
        [&] { hosts[id] = read_string(); }, 0);
    return hosts;
  }

  quality::QualityPreset read_quality() {
    if (peek_value_start() != '"') invalid_type("a quality preset name");
    std::string name = string_token();
    auto preset = quality::preset_from_name(name);
    if (!preset) {
      fault("unknown variant " + strict_json::quote(name) + ", expected one of `speed`, `balanced`, `quality`");
    }
    return *preset;
  }
};

}  // namespace

std::expected<config::Settings, std::string> parse(std::string_view text) {
  try {
    return Reader(text).settings();
  } catch (const strict_json::Fault& fault) {
    return std::unexpected(fault.description);
  }
}

std::string write(const config::Settings& s) {
  using nlohmann::ordered_json;
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  auto optional_id = [](const std::optional<std::uint32_t>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  auto list = [](const std::vector<std::string>& values) {
    ordered_json array = ordered_json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
  };

  ordered_json contacts = ordered_json::array();
  for (const auto& contact : s.contacts) {
    ordered_json entry = ordered_json::object();
    entry["alias"] = contact.alias;
    entry["device_id"] = optional_id(contact.device_id);
    entry["public_key"] = contact.public_key;
    entry["last_address"] = optional_text(contact.last_address);
    entry["notes"] = optional_text(contact.notes);
    contacts.push_back(std::move(entry));
  }

  std::vector<std::uint32_t> ids;
  ids.reserve(s.known_hosts.size());
  for (const auto& [id, key] : s.known_hosts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ordered_json known_hosts = ordered_json::object();
  for (auto id : ids) known_hosts[std::to_string(id)] = s.known_hosts.at(id);

  ordered_json profile = nullptr;
  if (s.profile) {
    profile = ordered_json::object();
    profile["name"] = s.profile->name;
    profile["server"] = s.profile->server;
    profile["locked"] = s.profile->locked;
    profile["signature"] = s.profile->signature;
  }

  ordered_json root = ordered_json::object();
  root["device_id"] = optional_id(s.device_id);
  root["unattended_verifier"] = optional_text(s.unattended_verifier);
  root["trusted_keys"] = list(s.trusted_keys);
  root["blocked_keys"] = list(s.blocked_keys);
  root["contacts"] = std::move(contacts);
  root["require_confirmation"] = s.require_confirmation;
  root["allow_passwordless"] = s.allow_passwordless;
  root["rendezvous_addr"] = optional_text(s.rendezvous_addr);
  root["extra_servers"] = list(s.extra_servers);
  root["known_hosts"] = std::move(known_hosts);
  root["settings_verifier"] = optional_text(s.settings_verifier);
  root["direct_listen"] = s.direct_listen;
  root["profile"] = std::move(profile);
  root["default_quality"] = std::string(quality::preset_name(s.default_quality));
  root["adapt_shortcuts"] = s.adapt_shortcuts;
  // Texts that reach the settings from outside the file (the C interface) may not be UTF-8;
  // they are written with replacement characters rather than failing the save.
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace quenlaris::core::settings_json
