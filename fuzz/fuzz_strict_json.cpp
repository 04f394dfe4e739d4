// The strict JSON reader on texts from outside (settings, the account book and its replies,
// signed profiles): the tree and the one-pass typed reader must refuse or accept without fault,
// and an accepted text written back must read as the same tree.
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/strict_json.h"

namespace sj = quenlaris::core::strict_json;

namespace {

void write(const sj::Value& v, std::string& out) {
    switch (v.kind) {
        case sj::Value::Kind::Null: out += "null"; return;
        case sj::Value::Kind::Bool: out += v.boolean ? "true" : "false"; return;
        case sj::Value::Kind::Number: out += v.text; return;
        case sj::Value::Kind::String: {
            out += '"';
            for (unsigned char c : v.text) {
                if (c == '"' || c == '\\') {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20) {
                    static const char digits[] = "0123456789abcdef";
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            out += '"';
            return;
        }
        case sj::Value::Kind::Array:
            out += "[\n";
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out += ", ";
                write(v.items[i], out);
            }
            out += ']';
            return;
        case sj::Value::Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i > 0) out += ",\n";
                sj::Value name;
                name.kind = sj::Value::Kind::String;
                name.text = v.members[i].first;
                write(name, out);
                out += " : ";
                write(v.members[i].second, out);
            }
            out += '}';
            return;
    }
}

bool same(const sj::Value& a, const sj::Value& b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.integer != b.integer || a.text != b.text ||
        a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i])) return false;
    }
    for (std::size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second)) return false;
    }
    return true;
}

// What every accepted tree must hold: unique member names, integers that are numbers, the typed
// helpers answering without anything but a fault.
void check(const sj::Value& v, std::size_t lines) {
    if (v.line < 1 || v.line > lines) __builtin_trap();
    if (v.integer && v.kind != sj::Value::Kind::Number) __builtin_trap();
    if (v.as_i64() && !v.integer) __builtin_trap();
    (void)v.describe();
    std::set<std::string_view> names;
    for (const auto& [name, member] : v.members) {
        if (!names.insert(name).second) __builtin_trap();
        if (v.find(name) != &member) __builtin_trap();
        check(member, lines);
    }
    for (const auto& item : v.items) check(item, lines);
    (void)sj::run([&] { return sj::optional_string(v, "a", true); });
    (void)sj::run([&] { return sj::required(v, "b").describe(); });
}

// The settings file's way: a record of typed fields read in one pass.
void typed(std::string_view text) {
    (void)sj::run([&] {
        sj::Reader reader(text);
        reader.skip_ws();
        static constexpr std::array<std::string_view, 5> names{"flag", "name", "port", "maybe", "tree"};
        static constexpr std::array<bool, 5> required{true, false, false, false, false};
        if (reader.at_end() || reader.peek_value_start() != '{') reader.invalid_type("struct");
        reader.read_struct(names, required, [&](std::size_t field) {
            switch (field) {
                case 0: (void)reader.read_bool(); break;
                case 1: (void)reader.read_string(); break;
                case 2: (void)reader.read_u32(); break;
                case 3: (void)reader.read_optional([&] { return reader.read_string(); }); break;
                default: (void)reader.value(1); break;
            }
        });
        reader.finish();
        return 0;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    typed(text);
    auto parsed = sj::parse(text);
    if (!parsed) {
        if (parsed.error().find(" at line ") == std::string::npos) __builtin_trap();
        return 0;
    }
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    check(*parsed, lines);
    std::string again;
    write(*parsed, again);
    auto reread = sj::parse(again);
    if (!reread || !same(*parsed, *reread)) __builtin_trap();
    return 0;
}
