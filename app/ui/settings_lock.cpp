#include "app/ui/settings_lock.h"

#include <QVBoxLayout>
#include <cmath>

#include "app/models/app_model.h"
#include "app/ui/symbols.h"
#include "app/ui/view_style.h"

namespace quenlaris::app {

QString factoryLockCode() { return QStringLiteral(QL_SETTINGS_LOCK_DEFAULT); }

LockThrottle& LockThrottle::shared() {
    static LockThrottle throttle;
    return throttle;
}

std::chrono::milliseconds LockThrottle::waitAfter(int failures, const Timing& timing) {
    if (failures < 3) return std::chrono::milliseconds(0);
    const int doublings = std::min(failures - 3, 30);
    const double wait = static_cast<double>(timing.lockBackoffBase.count()) * std::pow(2.0, doublings);
    return std::chrono::milliseconds(
        static_cast<int64_t>(std::min(wait, static_cast<double>(timing.lockBackoffMax.count()))));
}

std::chrono::milliseconds LockThrottle::recordFailure(const Timing& timing) {
    ++failures_;
    const auto wait = waitAfter(failures_, timing);
    until_ = QDeadlineTimer(wait);
    return wait;
}

void LockThrottle::recordSuccess() {
    failures_ = 0;
    until_ = QDeadlineTimer(0);
}

std::chrono::milliseconds LockThrottle::remaining() const {
    return std::chrono::milliseconds(std::max<qint64>(0, until_.remainingTime()));
}

SettingsLock::SettingsLock(ViewContext context, std::function<void()> onUnlocked, QWidget* parent)
    : QWidget(parent), context_(context), onUnlocked_(std::move(onUnlocked)) {
    setObjectName(QStringLiteral("cerrojo"));
    setMinimumHeight(260);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(14);
    layout->setAlignment(Qt::AlignHCenter);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("candado"));
    symbols::apply(icon, QStringLiteral("lock.fill"), 34, Colors::secondaryText());
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* title = roleLabel(QStringLiteral("Ajustes protegidos"), FontRole::Title3, this, QStringLiteral("titulo"));
    title->setFont(FontRole::withWeight(title->font(), QFont::DemiBold));
    layout->addWidget(title, 0, Qt::AlignHCenter);
    QLabel* why = roleLabel(QStringLiteral("Aquí dentro se puede dejar este equipo accesible de forma permanente, así "
                                           "que hace falta la contraseña."),
                            FontRole::Callout, this, QStringLiteral("explicacion"), Colors::secondaryText(), true);
    why->setAlignment(Qt::AlignHCenter);
    layout->addWidget(why);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("contrasena"));
    field_->setEchoMode(QLineEdit::Password);
    field_->setPlaceholderText(QStringLiteral("Contraseña"));
    field_->setMaximumWidth(240);
    layout->addWidget(field_, 0, Qt::AlignHCenter);
    wrongRow_ = symbolLabel(QStringLiteral("xmark.circle"), QStringLiteral("Contraseña incorrecta."), FontRole::Callout,
                            Colors::red(), this, QStringLiteral("incorrecta"));
    layout->addWidget(wrongRow_, 0, Qt::AlignHCenter);
    waitLine_ = roleLabel(QString(), FontRole::Callout, this, QStringLiteral("espera"), Colors::orange(), true);
    waitLine_->setAlignment(Qt::AlignHCenter);
    layout->addWidget(waitLine_);
    hint_ = roleLabel(QStringLiteral("De fábrica es %1. Conviene cambiarla dentro.").arg(factoryLockCode()),
                      FontRole::Caption, this, QStringLiteral("pista"), Colors::secondaryText());
    layout->addWidget(hint_, 0, Qt::AlignHCenter);
    open_ = new QPushButton(QStringLiteral("Abrir"), this);
    open_->setObjectName(QStringLiteral("abrir"));
    // Return belongs to the field alone: a default button would run the lock a second time.
    open_->setAutoDefault(false);
    open_->setDefault(false);
    layout->addWidget(open_, 0, Qt::AlignHCenter);
    layout->addStretch();

    countdown_ = new QTimer(this);
    countdown_->setInterval(context_.timing.tick);
    connect(countdown_, &QTimer::timeout, this, &SettingsLock::render);
    connect(field_, &QLineEdit::returnPressed, this, &SettingsLock::unlock);
    connect(field_, &QLineEdit::textChanged, this, &SettingsLock::render);
    connect(open_, &QPushButton::clicked, this, &SettingsLock::unlock);
    if (HostController* host = context_.model ? context_.model->host() : nullptr) {
        connect(host, &HostController::settingsPasswordIsDefaultChanged, this, &SettingsLock::render);
    }
    render();
}

void SettingsLock::unlock() {
    LockThrottle& throttle = LockThrottle::shared();
    if (throttle.remaining().count() > 0) {
        render();
        return;
    }
    const QString password = field_->text();
    field_->clear();
    HostController* host = context_.model ? context_.model->host() : nullptr;
    const bool accepted = host != nullptr && host->verifySettingsPassword(password);
    if (accepted) {
        throttle.recordSuccess();
        wrong_ = false;
        render();
        if (onUnlocked_) onUnlocked_();
        return;
    }
    wrong_ = true;
    if (throttle.recordFailure(context_.timing).count() > 0) countdown_->start();
    render();
}

void SettingsLock::render() {
    const auto remaining = LockThrottle::shared().remaining();
    const bool blocked = remaining.count() > 0;
    if (blocked) {
        const qint64 seconds = (remaining.count() + 999) / 1000;
        waitLine_->setText(QStringLiteral("Demasiados intentos: vuelve a probar dentro de %1 s.").arg(seconds));
        if (!countdown_->isActive()) countdown_->start();
    } else {
        countdown_->stop();
    }
    waitLine_->setVisible(blocked);
    field_->setEnabled(!blocked);
    open_->setEnabled(!blocked && !field_->text().isEmpty());
    wrongRow_->setVisible(wrong_);
    HostController* host = context_.model ? context_.model->host() : nullptr;
    hint_->setVisible(host != nullptr && host->settingsPasswordIsDefault());
}

}  // namespace quenlaris::app
