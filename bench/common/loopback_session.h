// A real host serving a real viewer in this process over one link on loopback, each running as
// the core runs them; the bench drives the viewer through its three queues.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>

#include "core/auth.h"
#include "core/config.h"
#include "core/host.h"
#include "core/viewer.h"
#include "tests/link/loopback.h"

namespace quenlaris::bench {

class LoopbackSession {
public:
    runtime::Sender<proto::input::InputEvent> input;
    runtime::Sender<core::viewer::ViewerCommand> commands;
    runtime::Receiver<core::viewer::ViewerEvent> events;

    // The host gets `host_services` and a fresh session password, which `config` carries.
    static std::unique_ptr<LoopbackSession> open(runtime::Runtime& rt, core::host::HostServices host_services,
                                                 core::viewer::ViewerConfig config,
                                                 core::viewer::ViewerServices viewer_services) {
        namespace h = core::host;
        namespace vw = core::viewer;
        auto host_id = *crypto::identity::Identity::generate();
        auto viewer_id = *crypto::identity::Identity::generate();
        auto policy = core::auth::AccessPolicy::from_settings(core::config::Settings{});
        config.password = *policy.rotate_session_password();
        auto shared = std::make_shared<core::auth::SharedPolicy>(std::move(policy));
        auto host = h::Host::with_shared_policy(crypto::identity::Identity::from_secret(host_id.secret()),
                                                h::HostInfo::from("Banco", "12"), shared);
        auto served = std::make_shared<h::Host>(h::Host::with_services(std::move(host), std::move(host_services)));

        auto s = std::unique_ptr<LoopbackSession>(new LoopbackSession(rt));
        s->pair_ = test::link::ConnectionPair::open(rt);
        auto [v, hl] = test::link::handshake(rt, s->pair_.dialer, s->pair_.listener, viewer_id, host_id);
        if (!v || !hl) throw std::runtime_error("no link");
        auto host_link = std::make_shared<transport::link::Link>(std::move(*hl));
        s->host_task_ = runtime::spawn(rt.executor(), [served, host_link]() -> asio::awaitable<void> {
            auto link = std::move(*host_link);
            (void)co_await served->serve(std::move(link));
        });

        auto [in_tx, in_rx] = runtime::channel<proto::input::InputEvent>(rt.executor(), vw::kInputQueue);
        auto [cmd_tx, cmd_rx] = runtime::channel<vw::ViewerCommand>(rt.executor(), vw::kCommandQueue);
        auto [ev_tx, ev_rx] = runtime::channel<vw::ViewerEvent>(rt.executor(), vw::kEventQueue);
        s->input = std::move(in_tx);
        s->commands = std::move(cmd_tx);
        s->events = std::move(ev_rx);
        // The task body must be copyable: the session's parts travel in a shared box.
        struct Parts {
            transport::link::Link link;
            vw::ViewerConfig config;
            runtime::Sender<vw::ViewerEvent> events;
            runtime::Receiver<proto::input::InputEvent> input;
            runtime::Receiver<vw::ViewerCommand> commands;
            vw::ViewerServices services;
        };
        auto parts = std::make_shared<Parts>(Parts{std::move(*v), std::move(config), std::move(ev_tx), std::move(in_rx),
                                                   std::move(cmd_rx), std::move(viewer_services)});
        s->viewer_task_ = runtime::spawn(rt.executor(), [parts]() -> asio::awaitable<void> {
            (void)co_await vw::run(std::move(parts->link), std::move(parts->config), std::move(parts->events),
                                   std::move(parts->input), std::move(parts->commands), std::move(parts->services));
        });
        return s;
    }

    // Ends both sides and lets them unwind while the runtime lives.
    ~LoopbackSession() {
        for (const auto& task : {viewer_task_, host_task_}) {
            task.abort();
            asio::co_spawn(rt_.executor(), task.join(), asio::use_future).wait_for(std::chrono::seconds(30));
        }
        test::link::settle(rt_);
    }

    LoopbackSession(const LoopbackSession&) = delete;
    LoopbackSession& operator=(const LoopbackSession&) = delete;

private:
    explicit LoopbackSession(runtime::Runtime& rt) : rt_(rt) {}

    runtime::Runtime& rt_;
    test::link::ConnectionPair pair_;
    runtime::TaskHandle host_task_, viewer_task_;
};

}  // namespace quenlaris::bench
