#include "app/ui/session/host_identity.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/ui/session/session_overlays.h"
#include "app/ui/session/session_window.h"

namespace quenlaris::app {

FirstContactNote::FirstContactNote(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("firstContact"));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setFixedWidth(420);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    hide();
}

void FirstContactNote::showFor(const ViewerSession* session) {
    const QString fingerprint = session != nullptr ? session->firstContactFingerprint() : QString();
    setVisible(!fingerprint.isEmpty());
    if (!fingerprint.isEmpty()) setWrappedText(this, kFirstContactText + QStringLiteral("\nHuella: ") + fingerprint);
}

NewHostView::NewHostView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("newHostScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->addStretch();
    state_ = new EmptyState(this);
    state_->layout()->setContentsMargins(0, 0, 0, 0);
    state_->description()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    outer->addWidget(state_);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    cancel_ = new QPushButton(QStringLiteral("Cancelar"), this);
    cancel_->setObjectName(QStringLiteral("cancelNewHost"));
    trust_ = new QPushButton(QStringLiteral("Conectar"), this);
    trust_->setObjectName(QStringLiteral("trustNewHost"));
    for (QPushButton* b : {cancel_, trust_}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addWidget(trust_);
    buttons->addStretch();
    outer->addSpacing(8);
    outer->addLayout(buttons);
    outer->addStretch();
    auto answer = [this](bool trust) {
        if (session_ && isVisible()) session_->confirmHost(trust);
    };
    connect(trust_, &QPushButton::clicked, this, [answer] { answer(true); });
    connect(cancel_, &QPushButton::clicked, this, [answer] { answer(false); });
    // Cancelling is the default: only a deliberate click on "Conectar" sends the password.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [answer] { answer(false); });
    }
}

QLabel* NewHostView::title() const { return state_->title(); }
QLabel* NewHostView::description() const { return state_->description(); }

void NewHostView::present(ViewerSession* session) {
    session_ = session;
    const QString fingerprint = session != nullptr ? session->firstContactFingerprint() : QString();
    state_->set(QStringLiteral("lock.fill"), QStringLiteral("¿Es el equipo al que quieres conectar?"),
                kFirstContactText + QStringLiteral("\nHuella: ") + fingerprint +
                    QStringLiteral("\n\nTodavía no se le ha enviado nada. Conecta sólo si la huella coincide."));
}

ChangedFingerprints ChangedFingerprints::of(const QString& message) {
    static const QRegularExpression pair(QStringLiteral("conocida ([^,\\s]+), ofrecida ([^)\\s]+)\\)"));
    const auto match = pair.match(message);
    if (!match.hasMatch()) return {};
    QString known = match.captured(1);
    if (known == QLatin1String("ilegible")) known = QStringLiteral("(no se puede leer)");
    return {known, match.captured(2)};
}

IdentityChangedView::IdentityChangedView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("identityScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->addStretch();
    state_ = new EmptyState(this);
    state_->layout()->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(state_);

    prints_ = new QWidget(this);
    prints_->setObjectName(QStringLiteral("identityFingerprints"));
    auto* form = new QFormLayout(prints_);
    form->setContentsMargins(0, 0, 0, 0);
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    known_ = new QLabel(prints_);
    known_->setObjectName(QStringLiteral("knownFingerprint"));
    offered_ = new QLabel(prints_);
    offered_->setObjectName(QStringLiteral("offeredFingerprint"));
    for (QLabel* l : {known_, offered_}) {
        l->setTextFormat(Qt::PlainText);
        l->setFont(mono);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    form->addRow(QStringLiteral("Huella recordada:"), known_);
    form->addRow(QStringLiteral("Huella nueva:"), offered_);
    outer->addWidget(prints_, 0, Qt::AlignHCenter);
    outer->addSpacing(8);

    trust_ = new QPushButton(QStringLiteral("Confiar en la nueva identidad…"), this);
    trust_->setObjectName(QStringLiteral("trustNewIdentity"));
    trust_->setAutoDefault(false);
    trust_->setDefault(false);
    outer->addWidget(trust_, 0, Qt::AlignHCenter);
    error_ = plainLabel(QStringLiteral("trustError"), this);
    error_->setWordWrap(true);
    error_->hide();
    outer->addWidget(error_, 0, Qt::AlignHCenter);
    outer->addStretch();
    connect(trust_, &QPushButton::clicked, this, &IdentityChangedView::askToTrust);
}

QLabel* IdentityChangedView::title() const { return state_->title(); }
QLabel* IdentityChangedView::description() const { return state_->description(); }

void IdentityChangedView::present(ViewerSession* session, const QString& message) {
    session_ = session;
    // A direct address has no remembered key: what it is checked against is the key the host
    // proved before in this session.
    const bool direct = session != nullptr && session->destination() &&
                        std::holds_alternative<ConnectionTarget::Direct>(session->destination()->value);
    const QString why = direct ? QStringLiteral("La clave del equipo en esa dirección no coincide con la que demostró al "
                                                "conectar. ")
                               : QStringLiteral("La clave de este ID no coincide con la que guardamos la última vez. ");
    state_->set(QStringLiteral("exclamationmark.shield.fill"), QStringLiteral("La identidad del equipo ha cambiado"),
                why +
                    QStringLiteral("Puede que el equipo se haya reinstalado… o que alguien esté suplantándolo. No "
                                   "conectes hasta confirmarlo por otra vía con quien controlas.\n\n") +
                    message,
                QColor(0xd7, 0x26, 0x1e));
    const ChangedFingerprints prints = ChangedFingerprints::of(message);
    prints_->setVisible(!prints.offered.isEmpty());
    known_->setText(prints.known);
    offered_->setText(prints.offered);
    // Only a refusal whose new key the core named can be turned into trust.
    trust_->setVisible(session != nullptr && !session->offeredHostKey().isEmpty());
    error_->hide();
}

void IdentityChangedView::askToTrust() {
    if (!session_ || confirmation_) return;
    const ChangedFingerprints prints = ChangedFingerprints::of(description()->text());
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("¿Confiar en la nueva identidad?"),
                                QStringLiteral("Hazlo sólo si has comprobado por otra vía (en persona, por teléfono) "
                                               "que la huella nueva es la del equipo al que quieres conectar.\n\n"
                                               "Huella recordada: %1\nHuella nueva: %2\n\n"
                                               "Desde ahora se aceptará la nueva y se rechazará la anterior.")
                                    .arg(prints.known, prints.offered),
                                QMessageBox::NoButton, window());
    box->setObjectName(QStringLiteral("confirmTrust"));
    box->setTextFormat(Qt::PlainText);
    QPushButton* yes = box->addButton(QStringLiteral("Confiar y conectar"), QMessageBox::AcceptRole);
    yes->setObjectName(QStringLiteral("confirmTrustYes"));
    QPushButton* no = box->addButton(QStringLiteral("No, cancelar"), QMessageBox::RejectRole);
    no->setObjectName(QStringLiteral("confirmTrustNo"));
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    box->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, yes] {
        if (box->clickedButton() != yes || !session_) return;
        if (auto failure = session_->trustOfferedIdentity()) {
            error_->setText(*failure);
            error_->show();
        }
    });
    box->open();
}

}  // namespace quenlaris::app
