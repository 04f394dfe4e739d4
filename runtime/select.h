#pragma once
// Serving several sources in priority order without losing or reordering what they deliver.
//
// A loop (a session's, the rendezvous message loop) looks at its sources in a fixed order and handles the first that has
// something. Racing receives against each other and cancelling the losers is not an option here:
// a cancelled receive can discard a message that arrived in the same instant, and Asio 1.22's
// channels come out of a cancelled receive unable to buffer (try_send fails until the next
// receive), which would starve the real-time producers that never wait. So each source keeps one
// receive in flight, never cancelled; what it delivers waits in the source's slot until the loop
// takes it, and a completed receive wakes the loop.
//
// Everything here runs on one strand: the loop and the receives it starts.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace quenlaris::runtime::select {

using Clock = std::chrono::steady_clock;

// Wakes the loop: a notification never gets lost, whether the loop waits at that moment or not.
class Wake {
public:
    explicit Wake(const asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}

    void notify() {
        woken_ = true;
        timer_.cancel();
    }

    // Returns when notified (also before the call) or at `deadline`; throws when the waiting task
    // itself is cancelled.
    asio::awaitable<void> wait_until(Clock::time_point deadline) {
        if (!woken_) {
            timer_.expires_at(deadline);
            auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted && !woken_) {
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(ec);
            }
        }
        woken_ = false;
    }

private:
    asio::steady_timer timer_;
    bool woken_ = false;
};

// One source of the loop: owns its receiver (anything with `recv()` returning
// `asio::awaitable<std::optional<T>>`, nullopt meaning the end) and at most one delivered item.
template <class Receiver, class T>
class Source {
public:
    Source(Receiver receiver, std::shared_ptr<Wake> wake)
        : state_(std::make_shared<State>(std::move(receiver), std::move(wake))) {}

    // The delivered item, if one waits; starts the next receive either way (unless ended).
    std::optional<T> take(const asio::any_io_executor& executor) {
        std::optional<T> item = std::move(state_->item);
        state_->item.reset();
        arm(executor);
        return item;
    }

    // Starts a receive if none is in flight, nothing waits and the source has not ended.
    void arm(const asio::any_io_executor& executor) {
        auto& s = *state_;
        if (s.in_flight || s.item || s.ended) return;
        s.in_flight = true;
        asio::co_spawn(
            executor, receive(state_),
            [state = state_](std::exception_ptr error) {
                // The receive was cancelled or failed: the source takes no further part.
                if (error) {
                    state->in_flight = false;
                    state->ended = true;
                    state->wake->notify();
                }
            });
    }

    // True once the receiver has ended and its last item was taken.
    bool ended() const { return state_->ended && !state_->item; }

    // Ends the source: a receive in flight completes with the end (when the receiver can be
    // closed), and later deliveries are refused at the sending side.
    void close() {
        if constexpr (requires(Receiver& r) { r.close(); }) state_->receiver.close();
        state_->ended = true;
        state_->item.reset();
    }

private:
    struct State {
        State(Receiver r, std::shared_ptr<Wake> w) : receiver(std::move(r)), wake(std::move(w)) {}
        Receiver receiver;
        std::shared_ptr<Wake> wake;
        std::optional<T> item;
        bool in_flight = false;
        bool ended = false;
    };

    // A coroutine function, not a capturing lambda: the state travels as a parameter.
    static asio::awaitable<void> receive(std::shared_ptr<State> state) {
        auto got = co_await state->receiver.recv();
        state->in_flight = false;
        if (got) {
            state->item = std::move(*got);
        } else {
            state->ended = true;
        }
        state->wake->notify();
    }

    std::shared_ptr<State> state_;
};

}  // namespace quenlaris::runtime::select
