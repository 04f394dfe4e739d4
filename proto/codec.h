// The compact binary encoding's machinery, shared by the control and rendezvous messages:
// varints with per-width limits, records as their fields in order, enumerations as a variant
// index then the fields. Everything read is bounded by the remaining input before allocation.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/framing.h"
#include "proto/unicode.h"

namespace quenlaris::proto::codec {

using framing::Bytes;
using framing::Fault;
using Status = std::expected<void, Fault>;

// Specialise with `static auto get(auto& v) { return std::tie(v.a, v.b); }` for each record.
template <class T>
struct Fields;

// Specialise with `static constexpr std::uint32_t count` for each enumeration without fields.
template <class T>
struct EnumCount;

template <class T>
concept Record = requires(T& v) { Fields<std::remove_const_t<T>>::get(v); };

template <class T>
concept PlainEnum = std::is_enum_v<T> && requires { EnumCount<T>::count; };

template <class T>
concept VariantLike = requires { typename T::variant; } && std::derived_from<T, typename T::variant>;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

class Writer {
 public:
  void byte(std::uint8_t b) { out_.push_back(b); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void fail(Fault fault) {
    if (!fault_) fault_ = fault;
  }
  const std::optional<Fault>& fault() const { return fault_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  std::optional<Fault> fault_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }

  std::expected<std::uint8_t, Fault> byte() {
    if (pos_ >= in_.size()) return std::unexpected(Fault::UnexpectedEnd);
    return in_[pos_++];
  }

  // A varint of a `bits`-wide type: at most ceil(bits/7) bytes, the last carrying no bits past the width.
  std::expected<std::uint64_t, Fault> varint(unsigned bits) {
    const unsigned max_bytes = (bits + 6) / 7;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (pos_ >= in_.size()) return std::unexpected(Fault::UnexpectedEnd);
      const std::uint8_t b = in_[pos_++];
      if (i == max_bytes - 1) {
        const unsigned left = bits - 7 * i;
        if (b >= (1U << left)) return std::unexpected(Fault::MalformedVarint);
      }
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return std::unexpected(Fault::MalformedVarint);  // unreachable: the last byte's check fires first
  }

  std::expected<float, Fault> f32() {
    auto bytes = raw(4);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>((*bytes)[i]) << (8 * i);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

  std::expected<std::span<const std::uint8_t>, Fault> raw(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(Fault::UnexpectedEnd);
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // A length or count: checked against what is left, so nothing is allocated for bytes that are not there.
  std::expected<std::size_t, Fault> length() {
    auto n = varint(64);
    if (!n) return std::unexpected(n.error());
    if (*n > remaining()) return std::unexpected(Fault::UnexpectedEnd);
    return static_cast<std::size_t>(*n);
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

template <class T>
void put(Writer& w, const T& v);
template <class T>
Status get(Reader& r, T& v);

template <class Tuple>
void put_fields(Writer& w, const Tuple& fields) {
  std::apply([&w](const auto&... f) { (put(w, f), ...); }, fields);
}

// Records and variant alternatives stop at the first field that fails. (Plain flags rather
// than an Status accumulator: GCC 12 warns falsely about the latter at -O2.)
template <class F>
bool step(Reader& r, F& field, Fault& fault) {
  auto s = get(r, field);
  if (!s) fault = s.error();
  return s.has_value();
}

template <class Tuple>
Status get_fields(Reader& r, Tuple fields) {
  Fault fault = Fault::UnexpectedEnd;
  const bool ok = std::apply([&](auto&... f) { return (step(r, f, fault) && ...); }, fields);
  if (!ok) return std::unexpected(fault);
  return {};
}

template <class V, std::size_t... I>
Status get_alternative(Reader& r, V& v, std::size_t index, std::index_sequence<I...>) {
  Fault fault = Fault::UnexpectedEnd;
  bool ok = true;
  (void)((index == I ? (ok = step(r, v.template emplace<I>(), fault), true) : false) || ...);
  if (!ok) return std::unexpected(fault);
  return {};
}

template <class T>
void put(Writer& w, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    w.byte(v ? 1 : 0);
  } else if constexpr (std::same_as<T, std::uint8_t>) {
    w.byte(v);
  } else if constexpr (std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> ||
                       std::same_as<T, std::uint64_t>) {
    w.varint(v);
  } else if constexpr (std::same_as<T, float>) {
    w.f32(v);
  } else if constexpr (std::same_as<T, std::string>) {
    // A peer rejects the whole message over bad UTF-8, so it is refused here rather than sent.
    if (!unicode::is_valid_utf8(v)) w.fail(Fault::InvalidUtf8);
    w.varint(v.size());
    w.raw({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  } else if constexpr (std::same_as<T, Bytes>) {
    w.varint(v.size());
    w.raw(v);
  } else if constexpr (IsByteArray<T>::value) {
    w.raw(v);
  } else if constexpr (IsVector<T>::value) {
    w.varint(v.size());
    for (const auto& e : v) put(w, e);
  } else if constexpr (IsOptional<T>::value) {
    w.byte(v.has_value() ? 1 : 0);
    if (v) put(w, *v);
  } else if constexpr (IsExpected<T>::value) {
    w.varint(v.has_value() ? 0 : 1);
    if (!v) {
      put(w, v.error());
    } else if constexpr (!std::is_void_v<typename T::value_type>) {
      put(w, *v);
    }
  } else if constexpr (PlainEnum<T>) {
    w.varint(static_cast<std::uint32_t>(v));
  } else if constexpr (VariantLike<T>) {
    w.varint(v.index());
    std::visit([&w](const auto& alt) { put(w, alt); }, static_cast<const typename T::variant&>(v));
  } else if constexpr (Record<T>) {
    put_fields(w, Fields<T>::get(v));
  } else {
    static_assert(std::is_empty_v<T>, "no encoding for this type");
  }
}

template <class T>
Status get(Reader& r, T& v) {
  if constexpr (std::same_as<T, bool>) {
    auto b = r.byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(Fault::InvalidBool);
    v = *b == 1;
  } else if constexpr (std::same_as<T, std::uint8_t>) {
    auto b = r.byte();
    if (!b) return std::unexpected(b.error());
    v = *b;
  } else if constexpr (std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> ||
                       std::same_as<T, std::uint64_t>) {
    auto n = r.varint(8 * sizeof(T));
    if (!n) return std::unexpected(n.error());
    v = static_cast<T>(*n);
  } else if constexpr (std::same_as<T, float>) {
    auto f = r.f32();
    if (!f) return std::unexpected(f.error());
    v = *f;
  } else if constexpr (std::same_as<T, std::string>) {
    auto n = r.length();
    if (!n) return std::unexpected(n.error());
    auto bytes = r.raw(*n);
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!unicode::is_valid_utf8(text)) return std::unexpected(Fault::InvalidUtf8);
    v.assign(text);
  } else if constexpr (std::same_as<T, Bytes>) {
    auto n = r.length();
    if (!n) return std::unexpected(n.error());
    auto bytes = r.raw(*n);
    v.assign(bytes->begin(), bytes->end());
  } else if constexpr (IsByteArray<T>::value) {
    auto bytes = r.raw(v.size());
    if (!bytes) return std::unexpected(bytes.error());
    std::memcpy(v.data(), bytes->data(), v.size());
  } else if constexpr (IsVector<T>::value) {
    // Every element takes at least one byte, so the count is bounded by the input left; the
    // vector grows with what is actually read rather than reserving the peer's count.
    static_assert(!std::is_empty_v<typename T::value_type>);
    auto n = r.length();
    if (!n) return std::unexpected(n.error());
    v.clear();
    for (std::size_t i = 0; i < *n; ++i) {
      if (auto s = get(r, v.emplace_back()); !s) return s;
    }
  } else if constexpr (IsOptional<T>::value) {
    auto tag = r.byte();
    if (!tag) return std::unexpected(tag.error());
    if (*tag > 1) return std::unexpected(Fault::InvalidOptionalTag);
    if (*tag == 0) {
      v.reset();
    } else {
      return get(r, v.emplace());
    }
  } else if constexpr (IsExpected<T>::value) {
    auto index = r.varint(32);
    if (!index) return std::unexpected(index.error());
    if (*index > 1) return std::unexpected(Fault::UnknownVariant);
    if (*index == 1) {
      typename T::error_type e{};
      if (auto s = get(r, e); !s) return s;
      v = std::unexpected(std::move(e));
    } else if constexpr (std::is_void_v<typename T::value_type>) {
      v = T{};
    } else {
      typename T::value_type value{};
      if (auto s = get(r, value); !s) return s;
      v = std::move(value);
    }
  } else if constexpr (PlainEnum<T>) {
    auto index = r.varint(32);
    if (!index) return std::unexpected(index.error());
    if (*index >= EnumCount<T>::count) return std::unexpected(Fault::UnknownVariant);
    v = static_cast<T>(*index);
  } else if constexpr (VariantLike<T>) {
    using Base = typename T::variant;
    auto index = r.varint(32);
    if (!index) return std::unexpected(index.error());
    if (*index >= std::variant_size_v<Base>) return std::unexpected(Fault::UnknownVariant);
    return get_alternative(r, static_cast<Base&>(v), static_cast<std::size_t>(*index),
                           std::make_index_sequence<std::variant_size_v<Base>>{});
  } else if constexpr (Record<T>) {
    return get_fields(r, Fields<T>::get(v));
  } else {
    static_assert(std::is_empty_v<T>, "no decoding for this type");
  }
  return {};
}

// The debug name of an enumeration value: its variant's name.
inline std::string variant_name(std::initializer_list<const char*> names, std::size_t index) {
  return index < names.size() ? names.begin()[index] : "?";
}

// One message to one body, refused when the body is over the limit or a value cannot be written.
template <class Message>
std::expected<Bytes, framing::FramingError> encode_message(const Message& message) {
  Writer w;
  put(w, message);
  if (w.fault()) return std::unexpected(framing::FramingError::encoding(*w.fault()));
  Bytes body = w.take();
  if (body.size() > framing::kMaxBody) return std::unexpected(framing::FramingError::too_large(body.size()));
  return body;
}

template <class Message>
std::expected<void, framing::FramingError> decode_message(std::span<const std::uint8_t> body, Message& out) {
  Reader r(body);
  if (auto s = get(r, out); !s) return std::unexpected(framing::FramingError::encoding(s.error()));
  return {};
}

}  // namespace quenlaris::proto::codec

// Declares the fields of a record in wire order: QL_CODEC_RECORD(ns::Type, a, b, c).
#define QL_CODEC_FIELD_(f) v.f
#define QL_CODEC_RECORD(Type, ...)                                                         \
  template <>                                                                              \
  struct quenlaris::proto::codec::Fields<Type> {                                           \
    static auto get(auto& v) { return std::tie(QL_CODEC_MAP_(QL_CODEC_FIELD_, __VA_ARGS__)); } \
  }
#define QL_CODEC_ENUM(Type, n)                              \
  template <>                                               \
  struct quenlaris::proto::codec::EnumCount<Type> {         \
    static constexpr std::uint32_t count = n;               \
  }

// A small argument mapper (up to 8 fields): QL_CODEC_MAP_(m, a, b) -> m(a), m(b).
#define QL_CODEC_NARGS_(...) QL_CODEC_NARGS_I_(__VA_ARGS__, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define QL_CODEC_NARGS_I_(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
#define QL_CODEC_CAT_(a, b) QL_CODEC_CAT_I_(a, b)
#define QL_CODEC_CAT_I_(a, b) a##b
#define QL_CODEC_MAP_(m, ...) QL_CODEC_CAT_(QL_CODEC_MAP_, QL_CODEC_NARGS_(__VA_ARGS__))(m, __VA_ARGS__)
#define QL_CODEC_MAP_1(m, a) m(a)
#define QL_CODEC_MAP_2(m, a, ...) m(a), QL_CODEC_MAP_1(m, __VA_ARGS__)
#define QL_CODEC_MAP_3(m, a, ...) m(a), QL_CODEC_MAP_2(m, __VA_ARGS__)
#define QL_CODEC_MAP_4(m, a, ...) m(a), QL_CODEC_MAP_3(m, __VA_ARGS__)
#define QL_CODEC_MAP_5(m, a, ...) m(a), QL_CODEC_MAP_4(m, __VA_ARGS__)
#define QL_CODEC_MAP_6(m, a, ...) m(a), QL_CODEC_MAP_5(m, __VA_ARGS__)
#define QL_CODEC_MAP_7(m, a, ...) m(a), QL_CODEC_MAP_6(m, __VA_ARGS__)
#define QL_CODEC_MAP_8(m, a, ...) m(a), QL_CODEC_MAP_7(m, __VA_ARGS__)
