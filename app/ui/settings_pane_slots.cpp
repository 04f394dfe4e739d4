// The settings window's "Servidor", "Cuenta", "Permisos" and "Acerca de" tabs.
#include "app/models/app_model.h"
#include "app/ui/panel_slots.h"
#include "app/ui/settings/about_settings.h"
#include "app/ui/settings/account_settings.h"
#include "app/ui/settings/permission_settings.h"
#include "app/ui/settings/rendezvous_settings.h"

namespace quenlaris::app {

QWidget* makeServerPane(const ViewContext& context, QWidget* parent) {
    // The settings open only with the lock, which needs the host controller.
    if (context.model == nullptr || context.model->host() == nullptr) return emptyPage(QStringLiteral("panelServidor"), parent);
    return new RendezvousSettings(context.model->host(), context.model->account(), Core::defaultRendezvousServer(), parent,
                                  int(context.timing.tick.count()));
}

QWidget* makeAccountPane(const ViewContext& context, QWidget* parent) {
    return new AccountSettings(context.model != nullptr ? context.model->account() : nullptr,
                               context.model != nullptr ? context.model->alerts() : nullptr, parent);
}

QWidget* makePermissionsPane(const ViewContext& context, QWidget* parent) {
    PermissionSettings::Options options;
    options.pollMs = int(context.timing.permissionPoll.count());
    return new PermissionSettings(options, parent);
}

QWidget* makeAboutPane(const ViewContext& context, QWidget* parent) {
    if (context.model == nullptr) return emptyPage(QStringLiteral("panelAcercaDe"), parent);
    AboutSettings::Options options;
    options.noticeMs = int(context.timing.notice.count());
    return new AboutSettings(context.model->core(), &context.model->connections()->settings(), options, parent);
}

}  // namespace quenlaris::app
