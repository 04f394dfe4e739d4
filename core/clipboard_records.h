#pragma once
// Two small values of clipboard sharing: the fingerprint of one clipboard content, and the record
// of one copied-files set in transit.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "proto/control.h"

namespace quenlaris::core::clipboard_files {

using proto::control::ClipboardEntry;

// A 64-bit digest of one clipboard content, tagged with its kind: the last content seen in
// either direction is kept as one, so that an echo of the peer's own content and a repeated
// content are recognised. Contents of different kinds never match. Never leaves the process
// (the digest is keyless SipHash-1-3).
class Huella {
public:
    enum Tipo : std::uint8_t { Texto, Bytes, Archivos };

    static Huella de_texto(std::string_view text);
    static Huella de_bytes(std::span<const std::uint8_t> bytes);
    // Covers names, sizes and folder flags only, in any order; never the files' contents.
    static Huella de_archivos(std::span<const ClipboardEntry> entries);

    Tipo tipo() const { return tipo_; }
    std::uint64_t digest() const { return digest_; }
    bool operator==(const Huella&) const = default;

private:
    Huella(Tipo tipo, std::uint64_t digest) : tipo_(tipo), digest_(digest) {}
    Tipo tipo_;
    std::uint64_t digest_;
};

// SipHash-1-3 (one compression round, three finalization rounds) under a 128-bit key given as
// its two little-endian halves.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The record of one copied-files set in transit. Copies share the progress map and the
// announced flag, so every receive task of the set reports into one sum and exactly one of them
// announces the set.
class Conjunto {
public:
    // The record of an offer: its name for the app ("Fotos (3 archivos)", the single file's name,
    // or "2 elementos"), the sum of the entries' sizes, nothing done yet, not announced.
    static Conjunto nuevo(std::uint32_t id, std::span<const ClipboardEntry> entries);

    // Records `done` bytes of the file `transfer_id` (replacing its earlier figure) and returns the
    // bytes done of the whole set, as reported by every copy.
    std::uint64_t avanza(std::uint32_t transfer_id, std::uint64_t done) const;

    // True for exactly one caller among all copies: the one that announces the set.
    bool anuncia() const { return !anunciado_->exchange(true); }
    bool anunciado() const { return anunciado_->load(); }

    std::string nombre;
    std::uint64_t total = 0;
    std::uint32_t id = 0;

private:
    struct Progreso {
        std::mutex mutex;
        std::map<std::uint32_t, std::uint64_t> por_archivo;
        unsigned __int128 suma = 0;  // of por_archivo; the peer's figures may pass 64 bits
    };
    Conjunto() = default;
    std::shared_ptr<Progreso> progreso_ = std::make_shared<Progreso>();
    std::shared_ptr<std::atomic<bool>> anunciado_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quenlaris::core::clipboard_files
