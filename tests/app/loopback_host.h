#pragma once
// A host core for the app's end-to-end suites: its own folder, the direct listener on a free
// loopback port, and its session password; and a viewer core beside it whose sessions aim at it.
#include <QTemporaryDir>
#include <atomic>
#include <memory>

#include "app/models/core.h"
#include "app/models/viewer_session.h"
#include "app/ql/text.h"

namespace apptest {

// What a host saw of its viewers, counted from its events on the core's threads.
struct HostSightings {
    std::atomic<int> attempts{0};       // direct attempts that reached it, before any handshake
    std::atomic<int> handshakes{0};     // sessions whose handshake finished (each ends once)
    std::atomic<int> admitted{0};       // viewers let in
    std::atomic<int> approvals{0};      // requests its person was asked about

    static void record(void* self, QlHostEvent event) {
        auto* seen = static_cast<HostSightings*>(self);
        switch (event.kind) {
            case QL_HOST_PEER_CONNECTED: ++seen->attempts; break;
            case QL_HOST_PEER_DISCONNECTED: ++seen->handshakes; break;
            case QL_HOST_PEER_AUTHENTICATED: ++seen->admitted; break;
            case QL_HOST_APPROVAL_REQUESTED: ++seen->approvals; break;
            default: break;
        }
    }
};

struct LoopbackHost {
    QTemporaryDir folder;
    std::shared_ptr<quenlaris::app::Core> core;
    uint16_t port = 0;
    QString password;
    QString key;  // its public key, what a person who has it gives with the address
    HostSightings seen;

    // False when the host did not start (the core's text in ql::lastError()). `on`: the port to
    // take, 0 for any.
    bool start(uint16_t on = 0) {
        core = quenlaris::app::Core::create(folder.path());
        if (!core) return false;
        port = ql_host_start(core->raw(), on, &seen, &HostSightings::record);
        if (port == 0 || (on != 0 && port != on)) return false;
        password = quenlaris::app::ql::take(ql_host_session_password(core->raw()));
        key = core->publicKey();
        return !password.isEmpty();
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port); }
    void stop() {
        ql_host_stop(core->raw());
        core->shutdown();
    }
};

// Two cores in this process: a LoopbackHost and a viewer core in its own folder, whose sessions
// connect to the host directly with its session password.
struct LoopbackPair {
    LoopbackHost host;
    QTemporaryDir viewerFolder;
    std::shared_ptr<quenlaris::app::Core> viewer;

    // False when either core did not start (the core's text in ql::lastError()).
    bool start() {
        if (!host.start()) return false;
        viewer = quenlaris::app::Core::create(viewerFolder.path());
        return viewer != nullptr;
    }
    std::unique_ptr<quenlaris::app::ViewerSession> session(quenlaris::app::ViewerSession::Mode mode) const {
        return std::make_unique<quenlaris::app::ViewerSession>(viewer, host.address(), mode);
    }
    // As a person who was given the host's key with its address: a known host, no question.
    void connect(quenlaris::app::ViewerSession& session) const {
        session.connect(quenlaris::app::ConnectionTarget::Direct{host.address(), host.key}, host.password);
    }
    // Ends the host, then the viewer core; sessions are gone by then.
    void stop() {
        host.stop();
        viewer->shutdown();
    }
};

}  // namespace apptest
