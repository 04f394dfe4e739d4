#pragma once
// Two copies of the app in one test process, each on a real core of its own on loopback: its own
// core folder, user defaults, in-memory keychain, no interface but loopback and any free direct
// port. Each has its main window built directly on its model; B's session windows open through
// a shell's window manager.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "app/models/app_model.h"
#include "app/ui/approval_prompt.h"
#include "app/ui/connect_panel.h"
#include "app/ui/host_panel.h"
#include "app/ui/main_window.h"
#include "app/ui/shell.h"
#include "support.h"
#include "views_support.h"

namespace apptest {

struct Instance {
    QTemporaryDir folder;
    std::shared_ptr<quenlaris::app::ApprovalDialogPresenter> approvals;
    std::unique_ptr<quenlaris::app::AppModel> model;
    std::unique_ptr<quenlaris::app::Shell> shell;
    std::unique_ptr<quenlaris::app::MainWindow> window;

    // `timing` is what the views and the approval prompts count with; `directPort` 0 is any free one.
    bool start(const quenlaris::app::Timing& timing, bool withShell, uint16_t directPort = 0) {
        using namespace quenlaris::app;
        approvals = std::make_shared<ApprovalDialogPresenter>(timing);
        AppModelOptions o;
        o.directPort = directPort;
        o.configDirectory = folder.filePath("core");
        o.settings = std::make_shared<QSettings>(folder.filePath("app.conf"), QSettings::IniFormat);
        o.secrets = std::make_shared<MemorySecretStore>();
        o.systemEvents = std::make_shared<FakeSystemEvents>();
        o.alerts = std::make_shared<RecordingAlerts>();
        o.approvals = approvals;
        o.interfaces = [] { return std::vector<LocalAddress::InterfaceAddress>{}; };
        model = std::make_unique<AppModel>(std::move(o));
        if (!model->core()) return false;
        if (withShell) shell = std::make_unique<Shell>(model.get());
        ViewContext context;
        context.model = model.get();
        context.windows = shell ? shell->windows() : nullptr;
        context.timing = timing;
        window = std::make_unique<MainWindow>(context);
        window->resize(900, 760);
        return true;
    }
    void stop() {
        window.reset();
        shell.reset();
        if (model) model->shutdown();
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
        model.reset();
    }

    quenlaris::app::HostPanel* hostPanel() const { return qobject_cast<quenlaris::app::HostPanel*>(window->hostPanel()); }
    quenlaris::app::ConnectPanel* connectPanel() const {
        return qobject_cast<quenlaris::app::ConnectPanel*>(window->currentPanel());
    }
    QString settingsFile() const {
        QFile f(folder.filePath("core/settings.json"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // The port the direct listener is on, 0 while it is not listening.
    uint16_t port() const {
        const auto* l = std::get_if<quenlaris::app::HostController::Listening>(&model->host()->state());
        return l ? l->port : 0;
    }
};

// Whether a viewer session has come to an end, whichever way.
inline bool ended(const quenlaris::app::ViewerSession* s) {
    using VS = quenlaris::app::ViewerSession;
    return std::holds_alternative<VS::Failed>(s->phase()) || std::holds_alternative<VS::Closed>(s->phase()) ||
           std::holds_alternative<VS::ConnectionLost>(s->phase());
}

// How a session ended, for a failing check to say: "lost (7): text", "closed (1): text", the failure.
inline QString endDescription(const quenlaris::app::ViewerSession* s) {
    using VS = quenlaris::app::ViewerSession;
    if (const auto* f = std::get_if<VS::Failed>(&s->phase())) return QStringLiteral("failed: ") + f->message;
    if (const auto* c = std::get_if<VS::Closed>(&s->phase()))
        return QStringLiteral("closed (%1): %2").arg(c->reason).arg(c->message);
    if (const auto* l = std::get_if<VS::ConnectionLost>(&s->phase()))
        return QStringLiteral("lost (%1): %2").arg(l->reason).arg(l->message);
    return QStringLiteral("not ended");
}

}  // namespace apptest
