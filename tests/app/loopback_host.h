#pragma once
// A host core for the app's end-to-end suites: its own folder, the direct listener on a free
// loopback port, and its session password; and a viewer core beside it whose sessions aim at it.
#include <QTemporaryDir>
#include <memory>

#include "app/models/core.h"
#include "app/models/viewer_session.h"
#include "app/ql/text.h"

namespace apptest {

inline void ignoreHostEvent(void*, QlHostEvent) {}

struct LoopbackHost {
    QTemporaryDir folder;
    std::shared_ptr<quenlaris::app::Core> core;
    uint16_t port = 0;
    QString password;

    // False when the host did not start (the core's text in ql::lastError()).
    bool start() {
        core = quenlaris::app::Core::create(folder.path());
        if (!core) return false;
        port = ql_host_start(core->raw(), 0, nullptr, &ignoreHostEvent);
        if (port == 0) return false;
        password = quenlaris::app::ql::take(ql_host_session_password(core->raw()));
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
    void connect(quenlaris::app::ViewerSession& session) const {
        session.connect(quenlaris::app::ConnectionTarget::Direct{host.address(), ""}, host.password);
    }
    // Ends the host, then the viewer core; sessions are gone by then.
    void stop() {
        host.stop();
        viewer->shutdown();
    }
};

}  // namespace apptest
