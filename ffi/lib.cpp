#include "ffi/lib.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ffi/include/quenlaris.h"

namespace quenlaris::ffi {

namespace {

struct Slot {
    std::unique_ptr<char[]> text;
};
thread_local Slot last;

// Returned texts carry their length in front so that ql_string_free can wipe them whole.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

void set_error(std::string_view text) noexcept {
    if (text.find('\0') != std::string_view::npos) text = {};
    // Allocation failure leaves the slot as it was rather than throwing across the boundary.
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (copy == nullptr) return;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    last.text.reset(copy);
}

const char* last_error() noexcept { return last.text.get(); }

char* owned_text(std::string_view text) noexcept {
    if (text.find('\0') != std::string_view::npos) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + text.size() + 1));
    if (block == nullptr) return nullptr;
    const std::size_t size = text.size() + 1;
    std::memcpy(block, &size, sizeof size);
    char* out = reinterpret_cast<char*>(block + kHeader);
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void free_text(char* text) noexcept {
    if (text == nullptr) return;
    auto* block = reinterpret_cast<unsigned char*>(text) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    // Some returned texts are passwords.
    sodium_memzero(block, kHeader + size);
    std::free(block);
}

std::string fault_text(std::exception_ptr fault) noexcept {
    try {
        try {
            std::rethrow_exception(fault);
        } catch (const std::exception& e) {
            std::string text = e.what();
            return text.empty() ? std::string("pánico sin mensaje") : text;
        } catch (...) {
            return "pánico sin mensaje";
        }
    } catch (...) {
        return {};
    }
}

void record_fault(std::exception_ptr fault) noexcept {
    try {
        const std::string text = fault_text(fault);
        static const auto log = core::diag::logger("quenlaris_ffi");
        log->error("pánico atrapado en la frontera con C: {}", text);
        set_error("error interno: " + text);
    } catch (...) {
        set_error("error interno: pánico sin mensaje");
    }
}

}  // namespace quenlaris::ffi

extern "C" {

const char* ql_last_error(void) noexcept { return quenlaris::ffi::last_error(); }

void ql_string_free(char* text) noexcept { quenlaris::ffi::free_text(text); }

}  // extern "C"
