#include "app/ui/settings/permission_settings.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <quenlaris.h>
#include "app/ui/symbols.h"

namespace quenlaris::app {

using panekit::Tone;

PermissionRow::PermissionRow(const QString& title, const QString& detail, Permission::SettingsPane pane, QWidget* parent)
    : QWidget(parent) {
    const bool screen = pane == Permission::SettingsPane::ScreenRecording;
    setObjectName(screen ? QStringLiteral("permisoPantalla") : QStringLiteral("permisoControl"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("estado"));
    icon_->setFixedSize(20, 20);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    column->addWidget(panekit::text(title, this, QStringLiteral("titulo"), Tone::Normal, false, false));
    column->addWidget(panekit::text(detail, this, QStringLiteral("detalle"), Tone::Secondary, true));
    grant_ = new QPushButton(QStringLiteral("Conceder"), this);
    grant_->setObjectName(QStringLiteral("conceder"));
    grant_->setAutoDefault(false);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addLayout(column, 1);
    row->addWidget(grant_, 0, Qt::AlignVCenter);
    connect(grant_, &QPushButton::clicked, this, [this, pane] { emit grantRequested(pane); });
    setGranted(false);
}

void PermissionRow::setGranted(bool granted) {
    granted_ = granted;
    const QString symbol = granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.circle.fill");
    icon_->setProperty("symbol", symbol);
    const QIcon i = symbols::icon(symbol);
    icon_->setPixmap(i.isNull() ? QPixmap() : i.pixmap(20, 20));
    panekit::setTone(icon_, granted ? Tone::Green : Tone::Orange);
    grant_->setVisible(!granted);
}

QString PermissionRow::symbol() const { return icon_->property("symbol").toString(); }

PermissionSettings::PermissionSettings(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
    setObjectName(QStringLiteral("panelPermisos"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    auto s = panekit::section(QString(), this, QStringLiteral("permisos"),
                              QStringLiteral("Son dos comprobaciones distintas. Las dos las ofrece una sesión X11; en una "
                                             "sesión Wayland no están disponibles."));
    screen_ = new PermissionRow(QStringLiteral("Grabación de pantalla"), QStringLiteral("Hace falta para compartir esta pantalla."),
                                Permission::SettingsPane::ScreenRecording, s.box);
    control_ = new PermissionRow(QStringLiteral("Accesibilidad"),
                                 QStringLiteral("Hace falta para que el otro equipo pueda controlar este."),
                                 Permission::SettingsPane::Accessibility, s.box);
    s.form->addRow(screen_);
    s.form->addRow(control_);
    layout->addWidget(s.box);
    layout->addStretch();
    // Until the first reading arrives the rows say nothing rather than something wrong.
    screen_->setVisible(false);
    control_->setVisible(false);

    connect(screen_, &PermissionRow::grantRequested, this, &PermissionSettings::grant);
    connect(control_, &PermissionRow::grantRequested, this, &PermissionSettings::grant);
    // The readings talk to the X server: they run off the main thread, one at a time.
    state_ = new PermissionState(options_.pollMs, this);
    connect(state_, &PermissionState::refreshed, this, &PermissionSettings::apply);
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(options_.pollMs);
    connect(&timer_, &QTimer::timeout, state_, &PermissionState::refresh);
    timer_.start();
}

void PermissionSettings::apply() {
    read_ = true;
    screen_->setGranted(state_->screenRecording());
    control_->setGranted(state_->accessibility());
    screen_->setVisible(true);
    control_->setVisible(true);
}

void PermissionSettings::grant(Permission::SettingsPane pane) {
    // No reading now: the next tick shows what changed.
    if (pane == Permission::SettingsPane::ScreenRecording && ql_permission_request_screen_recording()) return;
    if (options_.openSettings) options_.openSettings(pane);
}

}  // namespace quenlaris::app
