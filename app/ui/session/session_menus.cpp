#include "app/ui/session/session_menus.h"

#include <QSignalBlocker>
#include <QWidgetAction>

#include "app/ui/session/host_platform_texts.h"
#include "app/ui/symbols.h"

namespace quenlaris::app {

QualityTexts qualityTexts(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::Speed:
            return {"Velocidad", "hare", "Menos píxeles y 30 fps. Para redes justas o pantallas 4K."};
        case QualityPreset::Quality:
            return {"Calidad", "sparkles", "Máximo detalle. Para red local o conexiones sobradas."};
        case QualityPreset::Balanced: break;
    }
    return {"Equilibrado", "dial.medium", "Resolución completa a 60 fps."};
}

QLabel* addMenuText(QMenu* menu, const QString& text, const QString& objectName, bool secondary) {
    auto* label = new QLabel(text, menu);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMaximumWidth(300);
    label->setContentsMargins(12, 4, 12, 4);
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(label);
    action->setEnabled(false);
    menu->addAction(action);
    return label;
}

QualityMenu::QualityMenu(ViewerSession* session, QWidget* parent) : QToolButton(parent), session_(session) {
    setObjectName(QStringLiteral("qualityMenu"));
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setToolTip(QStringLiteral("Elige entre que responda rápido o que se vea con todo detalle"));
    menu_ = new QMenu(this);
    QAction* heading = menu_->addAction(QStringLiteral("Calidad de imagen"));
    heading->setEnabled(false);
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    for (QualityPreset preset : {QualityPreset::Speed, QualityPreset::Balanced, QualityPreset::Quality}) {
        const QualityTexts texts = qualityTexts(preset);
        QAction* action = menu_->addAction(QString::fromUtf8(texts.title));
        symbols::apply(action, QString::fromLatin1(texts.symbol));
        action->setCheckable(true);
        group->addAction(action);
        presets_[static_cast<int>(preset)] = action;
        connect(action, &QAction::triggered, this, [this, preset] {
            if (session_) session_->setQuality(preset);
            refresh();  // a session without a handle keeps its preset: the check goes back
        });
    }
    menu_->addSeparator();
    description_ = addMenuText(menu_, QString(), QStringLiteral("qualityDescription"), false);
    addMenuText(menu_, QStringLiteral("Si la red no da para más, la calidad baja sola y se recupera cuando puede."),
                QStringLiteral("qualityNote"), true);
    setMenu(menu_);
    if (session_) connect(session_, &ViewerSession::qualityChanged, this, &QualityMenu::refresh);
    refresh();
}

void QualityMenu::refresh() {
    const QualityPreset preset = session_ ? session_->quality() : QualityPreset::Balanced;
    const QualityTexts texts = qualityTexts(preset);
    setText(QString::fromUtf8(texts.title));
    setIcon(symbols::icon(QString::fromLatin1(texts.symbol)));
    setProperty("symbol", QString::fromLatin1(texts.symbol));
    for (int i = 0; i < 3; ++i) {
        const QSignalBlocker quiet(presets_[i]);
        presets_[i]->setChecked(i == static_cast<int>(preset));
    }
    description_->setText(QString::fromUtf8(texts.description));
}

PrivacyMenu::PrivacyMenu(ViewerSession* session, QWidget* parent) : QToolButton(parent), session_(session) {
    setObjectName(QStringLiteral("privacyMenu"));
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setText(QStringLiteral("Privacidad"));
    setToolTip(QStringLiteral("Oculta lo que haces a quien esté físicamente frente al equipo remoto"));
    menu_ = new QMenu(this);
    blank_ = menu_->addAction(QStringLiteral("Pantalla del remoto en negro"));
    symbols::apply(blank_, QStringLiteral("rectangle.slash"));
    blank_->setCheckable(true);
    block_ = menu_->addAction(QStringLiteral("Bloquear su teclado y ratón"));
    symbols::apply(block_, QStringLiteral("keyboard.badge.ellipsis"));
    block_->setCheckable(true);
    warningSeparator_ = menu_->addSeparator();
    warning_ = menu_->addAction(inputBlockRefused(session_ ? session_->hostOS() : QString()));
    symbols::apply(warning_, QStringLiteral("exclamationmark.triangle"));
    warning_->setEnabled(false);  // a notice, not a command
    connect(blank_, &QAction::triggered, this, [this](bool on) {
        if (session_) session_->setHostPrivacy(on, session_->wantsInputBlock());
        refresh();
    });
    connect(block_, &QAction::triggered, this, [this](bool on) {
        if (session_) session_->setHostPrivacy(session_->wantsScreenBlank(), on);
        refresh();
    });
    setMenu(menu_);
    if (session_) connect(session_, &ViewerSession::privacyChanged, this, &PrivacyMenu::refresh);
    refresh();
}

void PrivacyMenu::refresh() {
    const bool confirmed = session_ && (session_->screenBlanked() || session_->inputBlocked());
    const QString symbol = confirmed ? QStringLiteral("eye.slash.fill") : QStringLiteral("eye.slash");
    setIcon(symbols::icon(symbol));
    setProperty("symbol", symbol);
    {
        const QSignalBlocker quietBlank(blank_);
        const QSignalBlocker quietBlock(block_);
        blank_->setChecked(session_ && session_->wantsScreenBlank());
        block_->setChecked(session_ && session_->wantsInputBlock());
    }
    const bool warn = session_ && session_->wantsInputBlock() && !session_->inputBlocked();
    if (session_) warning_->setText(inputBlockRefused(session_->hostOS()));
    warningSeparator_->setVisible(warn);
    warning_->setVisible(warn);
}

}  // namespace quenlaris::app
