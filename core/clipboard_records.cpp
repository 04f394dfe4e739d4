#include "core/clipboard_records.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace quenlaris::core::clipboard_files {

namespace {

// Sums of peer-announced sizes stay at the largest value instead of wrapping round.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Incremental SipHash-1-3, so that the fingerprinted sequences need no copy of their contents.
class SipHash13 {
public:
    SipHash13(std::uint64_t k0, std::uint64_t k1)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void update(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            tail_ |= static_cast<std::uint64_t>(b) << (8 * (length_ % 8));
            ++length_;
            if (length_ % 8 == 0) {
                compress(tail_);
                tail_ = 0;
            }
        }
    }
    void update(std::string_view text) {
        update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void update_byte(std::uint8_t b) { update(std::span(&b, 1)); }
    void update_u64(std::uint64_t v) {
        std::uint8_t le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
        update(std::span(le));
    }

    std::uint64_t finish() {
        compress(tail_ | (static_cast<std::uint64_t>(length_ & 0xFF) << 56));
        v2_ ^= 0xFF;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
    SipHash13 h(k0, k1);
    h.update(bytes);
    return h.finish();
}

Huella Huella::de_texto(std::string_view text) {
    SipHash13 h(0, 0);
    h.update(text);
    h.update_byte(0xFF);
    return Huella(Texto, h.finish());
}

Huella Huella::de_bytes(std::span<const std::uint8_t> bytes) {
    SipHash13 h(0, 0);
    h.update_u64(bytes.size());
    h.update(bytes);
    return Huella(Bytes, h.finish());
}

Huella Huella::de_archivos(std::span<const ClipboardEntry> entries) {
    // Sorted by name (as bytes), size, then flag, so that the order of the offer does not count.
    std::vector<const ClipboardEntry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const ClipboardEntry* a, const ClipboardEntry* b) {
        return std::tie(a->name, a->size, a->folder) < std::tie(b->name, b->size, b->folder);
    });
    SipHash13 h(0, 0);
    h.update_u64(sorted.size());
    for (const auto* e : sorted) {
        h.update(e->name);
        h.update_byte(0xFF);
        h.update_u64(e->size);
        h.update_byte(e->folder ? 1 : 0);
    }
    return Huella(Archivos, h.finish());
}

Conjunto Conjunto::nuevo(std::uint32_t id, std::span<const ClipboardEntry> entries) {
    Conjunto set;
    set.id = id;
    std::size_t top_level = 0;
    std::size_t files = 0;
    const ClipboardEntry* first_top = nullptr;
    for (const auto& e : entries) {
        if (e.name.find('/') == std::string::npos) {
            if (top_level++ == 0) first_top = &e;
        }
        if (!e.folder) ++files;
        set.total = saturating_add(set.total, e.size);
    }
    if (top_level == 1 && first_top->folder) {
        set.nombre = fmt::format("{} ({} archivo{})", first_top->name, files, files == 1 ? "" : "s");
    } else if (top_level == 1) {
        set.nombre = first_top->name;
    } else {
        set.nombre = fmt::format("{} elementos", top_level);
    }
    return set;
}

std::uint64_t Conjunto::avanza(std::uint32_t transfer_id, std::uint64_t done) const {
    std::lock_guard lock(progreso_->mutex);
    auto& figure = progreso_->por_archivo[transfer_id];
    // A running sum: a set of thousands of files reports once per file.
    progreso_->suma = progreso_->suma - figure + done;
    figure = done;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return progreso_->suma > kMax ? kMax : static_cast<std::uint64_t>(progreso_->suma);
}

}  // namespace quenlaris::core::clipboard_files
