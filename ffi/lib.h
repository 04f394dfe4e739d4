#pragma once
// The frame every export follows: the per-thread last-error slot, returned texts and their
// release, and the guard that turns an escaping exception into an ordinary failure.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/diag.h"

namespace quenlaris::ffi {

inline constexpr std::string_view kNullCore = "el núcleo es nulo";

// Records a failure text for this thread; a text holding a NUL is recorded as "".
void set_error(std::string_view text) noexcept;
// This thread's slot: the text, or nullptr before the first failure.
const char* last_error() noexcept;

// A fresh malloc'ed copy for the caller, released by ql_string_free; nullptr (nothing recorded)
// when the text holds a NUL or memory runs out.
char* owned_text(std::string_view text) noexcept;

// Wipes and frees a text made by owned_text.
void free_text(char* text) noexcept;

// The message of an escaping exception, or "pánico sin mensaje".
std::string fault_text(std::exception_ptr fault) noexcept;
// Logs and records a caught fault.
void record_fault(std::exception_ptr fault) noexcept;

// Runs `body`; an exception escaping it is logged ("pánico atrapado en la frontera con C: {}"),
// recorded ("error interno: {}") and turned into `failure`.
template <class R, class F>
R guard(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        record_fault(std::current_exception());
        return failure;
    }
}

}  // namespace quenlaris::ffi
