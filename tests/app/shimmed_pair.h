#pragma once
// A LoopbackPair whose viewer reaches the host through a UDP shim, so a test can make the link go
// silent (and open it again) while both cores keep running; and a session's phase in words, for
// the message of a failed wait.
#include <memory>

#include "loopback_host.h"
#include "support/lossy_udp.h"

namespace apptest {

inline QString phaseText(const quenlaris::app::ViewerSession& s) {
    using VS = quenlaris::app::ViewerSession;
    if (const auto* f = std::get_if<VS::Failed>(&s.phase())) return QStringLiteral("fallida: ") + f->message;
    if (const auto* l = std::get_if<VS::ConnectionLost>(&s.phase())) return QStringLiteral("perdida: ") + l->message;
    return QString::number(s.phase().index());
}

struct ShimmedPair {
    LoopbackPair cores;
    std::unique_ptr<quenlaris::test::LossyUdp> shim;
    QString through;  // the address a session dials: the shim's

    // False when either core did not start (the core's text in ql::lastError()). The host captures
    // a synthetic screen, so frames flow without a display.
    bool start() {
        qputenv("QUENLARIS_CAPTURE", "synthetic");
        if (!cores.start()) return false;
        shim = std::make_unique<quenlaris::test::LossyUdp>(cores.host.port, quenlaris::test::LossyConfig{});
        through = QStringLiteral("127.0.0.1:%1").arg(shim->port());
        return true;
    }
    // A session aimed at the shim whose automatic reconnection tries every second.
    std::unique_ptr<quenlaris::app::ViewerSession> session() const {
        using namespace std::chrono_literals;
        auto s = std::make_unique<quenlaris::app::ViewerSession>(cores.viewer, through,
                                                                 quenlaris::app::ViewerSession::Mode::Control);
        s->reconnectDelays = {1s, 1s, 1s, 1s, 1s, 1s};
        return s;
    }
    // Nothing more crosses, either way, until open().
    void silence() {
        quenlaris::test::LossyConfig gone;
        gone.drop = 1.0;
        shim->set_config(gone);
    }
    void open() { shim->set_config({}); }
};

}  // namespace apptest
