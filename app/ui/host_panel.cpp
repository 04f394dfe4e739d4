#include "app/ui/host_panel.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QHBoxLayout>
#include <QRegularExpression>

#include "app/models/app_model.h"
#include "app/ui/approval_prompt.h"
#include "app/ui/connect_logic.h"
#include "app/ui/symbols.h"
#include "app/ui/view_parts.h"
#include "app/ui/view_style.h"

namespace quenlaris::app {

namespace {

const QString kNoAddress = QStringLiteral("— (desactivada en Ajustes › Acceso)");

// A server key's 64 hexadecimal digits are wider than the panel: an invisible break every 16 digits
// lets the text wrap inside it while the digits still read as the server prints them. The label is
// not selectable, so nothing copied carries the breaks.
QString breakableKeys(const QString& text) {
    static const QRegularExpression run(QStringLiteral("[0-9a-f]{32,}"));
    QString out;
    qsizetype from = 0;
    for (auto it = run.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        out += text.mid(from, match.capturedStart() - from);
        const QString digits = match.captured();
        for (qsizetype i = 0; i < digits.size(); i += 16) {
            if (i > 0) out += QChar(0x200B);
            out += digits.mid(i, 16);
        }
        from = match.capturedEnd();
    }
    return out + text.mid(from);
}

QLabel* heading(const QString& text, QWidget* parent, const QString& name = QString()) {
    QLabel* label = roleLabel(text, FontRole::Callout, parent, name);
    label->setFont(FontRole::withWeight(label->font(), QFont::Medium));
    return label;
}

QFont idFont() {
    // Thirty points beside a thirteen-point body: the same proportion to this desktop's body.
    QFont f = FontRole::rounded(FontRole::font(FontRole::Body).pointSizeF() * 30.0 / 13.0, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    return f;
}

QWidget* rowWith(QWidget* parent, std::initializer_list<QWidget*> widgets, bool stretchBeforeLast) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    int i = 0;
    const int n = static_cast<int>(widgets.size());
    for (QWidget* w : widgets) {
        if (stretchBeforeLast && i == n - 1) layout->addStretch();
        w->setParent(row);
        layout->addWidget(w);
        ++i;
    }
    if (!stretchBeforeLast) layout->addStretch();
    return row;
}

HostController* hostOf(const ViewContext& context) { return context.model ? context.model->host() : nullptr; }

}  // namespace

LabeledField::LabeledField(const QString& label, const QString& value, bool monospaced, const QString& help,
                           QWidget* parent, const QString& objectName)
    : QWidget(parent) {
    setObjectName(objectName);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* top = new QHBoxLayout();
    top->setSpacing(4);
    top->addWidget(roleLabel(label, FontRole::Caption, this, QString(), Colors::secondaryText()));
    if (!help.isEmpty()) {
        auto* info = new QLabel(this);
        info->setObjectName(QStringLiteral("ayuda"));
        symbols::apply(info, QStringLiteral("info.circle"), QFontMetrics(FontRole::font(FontRole::Caption2)).height(),
                       Colors::tertiaryText());
        info->setToolTip(help);
        top->addWidget(info);
    }
    top->addStretch();
    layout->addLayout(top);
    value_ = plainLabel(value, this, QStringLiteral("valor"));
    value_->setFont(monospaced ? FontRole::monospaced(FontRole::Body) : FontRole::font(FontRole::Body));
    value_->setWordWrap(true);
    setSelectable(value_);
    layout->addWidget(value_);
}

HostPanel::HostPanel(ViewContext context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("panelEquipo"));
    permissions_ = new PermissionState(static_cast<int>(context_.timing.permissionPoll.count()), this);
    copiedNotice_ = new CopyNotice(context_.timing.notice, this);
    copiedIDNotice_ = new CopyNotice(context_.timing.notice, this);

    const PanelColumn panel =
        panelColumn(this, QStringLiteral("Permitir control remoto"),
                    QStringLiteral("Dicta el ID y la contraseña a quien te vaya a ayudar."), 18);
    panel.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QWidget* content = panel.content;
    scroll_ = panel.scroll;
    content_ = content;
    content->setObjectName(QStringLiteral("contenidoEquipo"));
    content->setAutoFillBackground(true);
    content->setBackgroundRole(QPalette::AlternateBase);
    QVBoxLayout* column = panel.column;
    cards_ = new QVBoxLayout();
    cards_->setSpacing(18);
    column->addLayout(cards_);
    column->addWidget(buildIDBox(content));
    passwordBox_ = buildPasswordBox(content);
    column->addWidget(passwordBox_);
    column->addWidget(buildDirectBox(content));
    auto* line = new QFrame(content);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);
    auto* peers = new QVBoxLayout();
    peers->setSpacing(8);
    peers->addWidget(heading(QStringLiteral("Conectados ahora"), content, QStringLiteral("tituloConectados")));
    peerRows_ = new QVBoxLayout();
    peerRows_->setSpacing(8);
    peers->addLayout(peerRows_);
    status_ = roleLabel(QString(), FontRole::Caption, content, QStringLiteral("estadoEquipo"), Colors::secondaryText(), true);
    peers->addWidget(status_);
    column->addLayout(peers);
    column->addStretch();

    elapsedTimer_.setInterval(context_.timing.tick);
    connect(&elapsedTimer_, &QTimer::timeout, this, &HostPanel::updateElapsed);
    connect(copiedNotice_, &CopyNotice::changed, this, &HostPanel::render);
    connect(copiedIDNotice_, &CopyNotice::changed, this, &HostPanel::render);
    connect(permissions_, &PermissionState::refreshed, this, [this] {
        permissionsRead_ = true;
        renderCards();
    });
    if (HostController* host = hostOf(context_)) {
        for (auto signal : {&HostController::rendezvousChanged, &HostController::knownIDChanged, &HostController::stateChanged,
                            &HostController::sessionPasswordChanged, &HostController::hasUnattendedPasswordChanged}) {
            connect(host, signal, this, &HostPanel::render);
        }
        connect(host, &HostController::peersChanged, this, [this] {
            renderPeers();
            render();
        });
    }
    renderPeers();
    render();
}

QWidget* HostPanel::buildIDBox(QWidget* parent) {
    auto* box = new QGroupBox(parent);
    box->setObjectName(QStringLiteral("cajaID"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    layout->addWidget(heading(QStringLiteral("Tu ID"), box));

    id_ = plainLabel(QString(), box, QStringLiteral("id"));
    id_->setFont(idFont());
    setSelectable(id_);
    copyIDButton_ = new QToolButton(box);
    copyIDButton_->setObjectName(QStringLiteral("copiarID"));
    copyIDButton_->setAutoRaise(true);
    copyIDButton_->setToolTip(QStringLiteral("Copiar el ID"));
    connect(copyIDButton_, &QToolButton::clicked, this, &HostPanel::copyID);
    idRow_ = rowWith(box, {id_, copyIDButton_}, true);
    layout->addWidget(idRow_);

    dimmedID_ = plainLabel(QString(), box, QStringLiteral("idAtenuado"));
    dimmedID_->setFont(idFont());
    Colors::apply(dimmedID_, Colors::tertiaryText());
    layout->addWidget(dimmedID_);

    noServer_ = roleLabel(QStringLiteral("Conectar por ID necesita un servidor de encuentro, y no hay ninguno configurado: "
                                         "este equipo aún no tiene ID. Arranca quenlaris-rendezvous en un equipo que "
                                         "alcancéis los dos y escribe su dirección y su huella en Ajustes › Servidor. "
                                         "Mientras tanto, en la misma red se conecta por dirección."),
                          FontRole::Caption, box, QStringLiteral("sinServidor"), Colors::secondaryText(), true);
    layout->addWidget(noServer_);

    auto* spinner = new QProgressBar(box);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 10);
    startingRow_ = rowWith(box,
                           {spinner, roleLabel(QStringLiteral("Conectando con el servidor de encuentro…"), FontRole::Caption,
                                               box, QStringLiteral("conectandoEncuentro"), Colors::secondaryText())},
                           false);
    startingRow_->setObjectName(QStringLiteral("filaConectando"));
    layout->addWidget(startingRow_);

    registeredText_ = roleLabel(QStringLiteral("Con este ID y la contraseña, cualquiera puede conectar desde otra red."),
                                FontRole::Caption, box, QStringLiteral("textoRegistrado"), Colors::secondaryText(), true);
    layout->addWidget(registeredText_);

    disconnectedRow_ = new QWidget(box);
    auto* dl = new QVBoxLayout(disconnectedRow_);
    dl->setContentsMargins(0, 0, 0, 0);
    QWidget* dtext = symbolLabel(QStringLiteral("wifi.exclamationmark"), QString(), FontRole::Caption, Colors::orange(),
                                 disconnectedRow_, QStringLiteral("sinEncuentro"));
    disconnectedText_ = dtext->findChild<QLabel*>(QStringLiteral("sinEncuentro"));
    disconnectedSymbol_ = dtext->findChild<QLabel*>(QStringLiteral("sinEncuentroSimbolo"));
    dl->addWidget(dtext);
    retryNow_ = new QPushButton(QStringLiteral("Reintentar ahora"), disconnectedRow_);
    retryNow_->setObjectName(QStringLiteral("reintentarAhora"));
    dl->addWidget(retryNow_, 0, Qt::AlignLeft);
    layout->addWidget(disconnectedRow_);
    connect(retryNow_, &QPushButton::clicked, this, [this] {
        if (HostController* host = hostOf(context_)) ql_rendezvous_retry_now(host->core()->raw());
    });

    failedRow_ = new QWidget(box);
    auto* fl = new QVBoxLayout(failedRow_);
    fl->setContentsMargins(0, 0, 0, 0);
    QWidget* ftext = symbolLabel(QStringLiteral("exclamationmark.triangle"), QString(), FontRole::Caption, Colors::orange(),
                                 failedRow_, QStringLiteral("falloEncuentro"));
    failedText_ = ftext->findChild<QLabel*>(QStringLiteral("falloEncuentro"));
    fl->addWidget(ftext);
    retry_ = new QPushButton(QStringLiteral("Reintentar"), failedRow_);
    retry_->setObjectName(QStringLiteral("reintentar"));
    fl->addWidget(retry_, 0, Qt::AlignLeft);
    layout->addWidget(failedRow_);
    connect(retry_, &QPushButton::clicked, this, [this] {
        if (HostController* host = hostOf(context_)) host->startRendezvous();
    });
    for (QPushButton* b : {retryNow_, retry_}) b->setAutoDefault(false);
    return box;
}

QWidget* HostPanel::buildPasswordBox(QWidget* parent) {
    auto* box = new QGroupBox(parent);
    box->setObjectName(QStringLiteral("cajaContrasena"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(10);
    auto* rotate = new QToolButton(box);
    rotate->setObjectName(QStringLiteral("rotarContrasena"));
    rotate->setAutoRaise(true);
    rotate->setToolTip(QStringLiteral("Genera una nueva e invalida la anterior"));
    symbols::apply(rotate, QStringLiteral("arrow.clockwise"));
    connect(rotate, &QToolButton::clicked, this, [this] {
        if (HostController* host = hostOf(context_)) host->rotateSessionPassword();
    });
    layout->addWidget(rowWith(box, {heading(QStringLiteral("Contraseña de esta sesión"), box), rotate}, true));
    password_ = plainLabel(QString(), box, QStringLiteral("contrasenaSesion"));
    QFont pf = FontRole::monospacedAt(26, QFont::Medium);
    pf.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    password_->setFont(pf);
    setSelectable(password_);
    layout->addWidget(password_);
    layout->addWidget(roleLabel(QStringLiteral("Vale sólo hasta que cierres la aplicación. Para entrar sin que haya nadie "
                                               "delante, configura una permanente en los ajustes."),
                                FontRole::Caption, box, QStringLiteral("notaContrasena"), Colors::secondaryText(), true));
    unattended_ = symbolLabel(QStringLiteral("lock.open.rotation"), QStringLiteral("Acceso desatendido activo"),
                              FontRole::Caption, Colors::orange(), box, QStringLiteral("desatendido"));
    layout->addWidget(unattended_);
    return box;
}

QWidget* HostPanel::buildDirectBox(QWidget* parent) {
    auto* box = new QGroupBox();
    box->setObjectName(QStringLiteral("cajaDirecta"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(12);
    address_ = new LabeledField(QStringLiteral("Dirección"), QString(), true,
                                QStringLiteral("Desde otro equipo de la misma red: «Por dirección», esta dirección y la "
                                               "contraseña de sesión (o la de acceso desatendido)."),
                                box, QStringLiteral("campoDireccion"));
    layout->addWidget(address_);
    copyAddress_ = new QPushButton(box);
    copyAddress_->setObjectName(QStringLiteral("copiarDireccion"));
    copyAddress_->setAutoDefault(false);
    copyAddress_->setFont(FontRole::withWeight(FontRole::font(FontRole::Callout), QFont::Medium));
    connect(copyAddress_, &QPushButton::clicked, this, &HostPanel::copyConnectionInfo);
    layout->addWidget(copyAddress_, 0, Qt::AlignLeft);

    auto* identity = new QWidget();
    auto* il = new QVBoxLayout(identity);
    il->setContentsMargins(0, 0, 0, 0);
    il->setSpacing(8);
    const std::shared_ptr<Core>& core = context_.model ? context_.model->core() : std::shared_ptr<Core>();
    fingerprint_ = new LabeledField(QStringLiteral("Huella"), core ? core->fingerprint() : QString(), true,
                                    QStringLiteral("Compárala en voz alta con quien conecta: si coincide, nadie se ha "
                                                   "puesto en medio."),
                                    identity, QStringLiteral("campoHuella"));
    il->addWidget(fingerprint_);
    publicKey_ = plainLabel(core ? core->publicKey() : QString(), identity, QStringLiteral("clavePublica"));
    publicKey_->setFont(FontRole::monospaced(FontRole::Caption));
    publicKey_->setWordWrap(true);
    setSelectable(publicKey_);
    il->addWidget(publicKey_);
    identity_ = new DisclosureGroup(QStringLiteral("Verificar la identidad de este equipo"), identity, box);
    identity_->setObjectName(QStringLiteral("verificarIdentidad"));
    identity_->toggle()->setFont(FontRole::font(FontRole::Callout));
    layout->addWidget(identity_);

    direct_ = new DisclosureGroup(QStringLiteral("Conexión directa (misma red)"), box, parent);
    direct_->setObjectName(QStringLiteral("conexionDirecta"));
    direct_->toggle()->setFont(FontRole::withWeight(FontRole::font(FontRole::Callout), QFont::Medium));
    return direct_;
}

QString HostPanel::shownID() const {
    HostController* host = hostOf(context_);
    if (host == nullptr) return QString();
    if (const auto* reg = std::get_if<HostController::Registered>(&host->rendezvous())) return DeviceID::format(reg->id);
    if (host->knownID()) return DeviceID::format(*host->knownID());
    return QString();
}

QString HostPanel::address() const {
    HostController* host = hostOf(context_);
    if (host == nullptr) return kNoAddress;
    const auto* listening = std::get_if<HostController::Listening>(&host->state());
    if (listening == nullptr) return kNoAddress;
    const auto candidates = context_.model->localAddresses();
    const QString ip = candidates.empty() ? QStringLiteral("127.0.0.1") : candidates.front().address;
    return ip + QLatin1Char(':') + QString::number(listening->port);
}

QString HostPanel::hostStatusText() const {
    HostController* host = hostOf(context_);
    if (host == nullptr) return QString();
    if (std::holds_alternative<HostController::Listening>(host->state())) {
        return QStringLiteral("Esperando a que alguien conecte.");
    }
    if (const auto* failed = std::get_if<HostController::Failed>(&host->state())) {
        return QStringLiteral("No se pudo escuchar: ") + failed->message;
    }
    if (std::holds_alternative<HostController::Registered>(host->rendezvous())) {
        return QStringLiteral("Esperando a que alguien conecte por tu ID.");
    }
    return QStringLiteral("No estás aceptando conexiones.");
}

void HostPanel::copyID() {
    HostController* host = hostOf(context_);
    if (host == nullptr) return;
    const auto* reg = std::get_if<HostController::Registered>(&host->rendezvous());
    if (reg == nullptr) return;
    copySecretText(ConnectLogic::idForm(reg->id, host->sessionPassword()));
    copiedIDNotice_->trigger();
}

void HostPanel::copyConnectionInfo() {
    HostController* host = hostOf(context_);
    if (host == nullptr) return;
    const QString key = host->core() ? host->core()->publicKey() : QString();
    copySecretText(ConnectLogic::addressForm(address(), host->sessionPassword(), key));
    copiedNotice_->trigger();
}

void HostPanel::render() {
    HostController* host = hostOf(context_);
    const QString id = shownID();
    enum class Shown { None, Starting, Registered, Disconnected, Failed } shown = Shown::None;
    if (host != nullptr) {
        const auto& r = host->rendezvous();
        if (std::holds_alternative<HostController::Starting>(r)) shown = Shown::Starting;
        if (std::holds_alternative<HostController::Registered>(r)) shown = Shown::Registered;
        if (const auto* d = std::get_if<HostController::Disconnected>(&r)) {
            shown = Shown::Disconnected;
            // A pinned server showing another key is a refusal, not a network hiccup: red, with a shield.
            const bool refused = HostController::isPinMismatch(d->reason);
            const QColor tone = refused ? Colors::red() : Colors::orange();
            disconnectedText_->setText(refused ? breakableKeys(HostController::pinMismatchText(d->reason))
                                               : QString(QStringLiteral("Sin conexión con el servidor de encuentro; "
                                                                        "reintentando… (") +
                                                         d->reason + QStringLiteral(")")));
            Colors::apply(disconnectedText_, tone);
            symbols::apply(disconnectedSymbol_,
                           refused ? QStringLiteral("exclamationmark.shield.fill") : QStringLiteral("wifi.exclamationmark"),
                           QFontMetrics(FontRole::font(FontRole::Caption)).height(), tone);
        }
        if (const auto* f = std::get_if<HostController::Failed>(&r)) {
            shown = Shown::Failed;
            failedText_->setText(QStringLiteral("No se pudo arrancar el rendezvous: ") + f->message);
        }
    }
    noServer_->setVisible(shown == Shown::None);
    idRow_->setVisible(shown == Shown::Registered);
    registeredText_->setVisible(shown == Shown::Registered);
    id_->setText(id);
    const bool dimmed = (shown == Shown::Starting || shown == Shown::Disconnected) && !id.isEmpty();
    dimmedID_->setVisible(dimmed);
    dimmedID_->setText(id);
    startingRow_->setVisible(shown == Shown::Starting);
    disconnectedRow_->setVisible(shown == Shown::Disconnected);
    failedRow_->setVisible(shown == Shown::Failed);
    symbols::apply(copyIDButton_, copiedIDNotice_->active() ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"));

    passwordBox_->setVisible(host != nullptr);
    if (host != nullptr) {
        password_->setText(host->sessionPassword());
        unattended_->setVisible(host->hasUnattendedPassword());
    }
    address_->value()->setText(address());
    const bool listening = host != nullptr && std::holds_alternative<HostController::Listening>(host->state());
    copyAddress_->setVisible(listening);
    copyAddress_->setEnabled(context_.model != nullptr && context_.model->core() != nullptr);
    copyAddress_->setText(copiedNotice_->active() ? QStringLiteral("Copiado") : QStringLiteral("Copiar dirección y contraseña"));
    symbols::apply(copyAddress_, copiedNotice_->active() ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"));
    status_->setText(hostStatusText());
    status_->setVisible(elapsedLabels_.empty());
    fitContent();
}

void HostPanel::setMinimumPanelWidth(int width) {
    minimumPanelWidth_ = width;
    fitContent();
}

void HostPanel::fitContent() {
    // The column scrolls only up and down: the panel is never narrower than its widest line.
    content_->layout()->activate();
    const int extra = scroll_->verticalScrollBar()->sizeHint().width() + 2 * scroll_->frameWidth();
    const int need = std::max(minimumPanelWidth_, content_->minimumSizeHint().width() + extra);
    if (minimumWidth() != need) setMinimumWidth(need);
}

void HostPanel::renderPeers() {
    while (QLayoutItem* item = peerRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    elapsedLabels_.clear();
    HostController* host = hostOf(context_);
    if (host != nullptr) {
        for (const ConnectedPeer& peer : host->peers()) {
            // Two lines, so the fingerprint, the running time and the button fit the narrowest panel.
            auto* row = new QWidget();
            row->setObjectName(QStringLiteral("conectado"));
            auto* layout = new QGridLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setHorizontalSpacing(8);
            layout->setVerticalSpacing(4);
            auto* dot = new QLabel(row);
            symbols::apply(dot, QStringLiteral("dot.radiowaves.left.and.right"), 16, Colors::green());
            layout->addWidget(dot, 0, 0);
            // The name the approval prompt showed, when one was asked, above the fingerprint.
            auto* who = new QVBoxLayout();
            who->setSpacing(2);
            const QString name = ApprovalRequestText::parse(peer.request).quien;
            if (!name.isEmpty()) {
                QLabel* caller = plainLabel(name, row, QStringLiteral("nombreConectado"));
                caller->setFont(FontRole::withWeight(caller->font(), QFont::DemiBold));
                caller->setTextInteractionFlags(Qt::TextSelectableByMouse);
                who->addWidget(caller);
            }
            QLabel* print = plainLabel(peer.fingerprint, row, QStringLiteral("huellaConectado"));
            print->setFont(FontRole::monospaced(FontRole::Caption));
            who->addWidget(print);
            layout->addLayout(who, 0, 1);
            QLabel* time = roleLabel(QString(), FontRole::Caption, row, QStringLiteral("tiempoConectado"),
                                     Colors::secondaryText());
            QFont tf = time->font();
            tf.setStyleHint(QFont::Monospace);
            tf.setFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
            time->setFont(tf);
            layout->addWidget(time, 0, 2, Qt::AlignRight);
            auto* end = new QPushButton(QStringLiteral("Desconectar"), row);
            end->setObjectName(QStringLiteral("desconectarConectado"));
            end->setAutoDefault(false);
            const QString label = ApprovalRequestText::viewerLabel(peer.request, peer.fingerprint);
            end->setToolTip(QStringLiteral("Desconectar a ") + label);
            end->setAccessibleName(QStringLiteral("Desconectar a ") + label);
            symbols::apply(end, QStringLiteral("xmark.circle"));
            const QString fingerprint = peer.fingerprint;
            connect(end, &QPushButton::clicked, this, [this, fingerprint] {
                if (HostController* h = hostOf(context_)) h->disconnectPeer(fingerprint);
            });
            layout->addWidget(end, 1, 1, 1, 2, Qt::AlignRight);
            layout->setColumnStretch(1, 1);
            peerRows_->addWidget(row);
            elapsedLabels_.emplace_back(time, peer.since);
        }
    }
    fitContent();
    // One timer for every running time, and only while someone is connected.
    if (elapsedLabels_.empty()) {
        elapsedTimer_.stop();
    } else if (!elapsedTimer_.isActive()) {
        elapsedTimer_.start();
    }
    updateElapsed();
}

QString HostPanel::elapsed(qint64 seconds) {
    seconds = std::max<qint64>(0, seconds);
    const qint64 h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h > 0) return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

void HostPanel::updateElapsed() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (auto& [label, since] : elapsedLabels_) label->setText(elapsed(since.secsTo(now)));
}

void HostPanel::renderCards() {
    if (!permissionsRead_) return;
    auto refresh = [this] { permissions_->refresh(); };
    // A card exists only while its permission is missing; a new one starts afresh.
    if (!permissions_->screenRecording() && !screenCard_) {
        screenCard_ = new PermissionCard(PermissionCard::screenRecording(), refresh, cardActions_);
        cards_->insertWidget(0, screenCard_);
        screenCard_->show();
    } else if (permissions_->screenRecording() && screenCard_) {
        delete screenCard_.data();
    }
    if (!permissions_->accessibility() && !accessCard_) {
        accessCard_ = new PermissionCard(PermissionCard::accessibility(), refresh, cardActions_);
        cards_->addWidget(accessCard_);
        accessCard_->show();
    } else if (permissions_->accessibility() && accessCard_) {
        delete accessCard_.data();
    }
    fitContent();
}

void HostPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    permissions_->startPolling();
}

void HostPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    permissions_->stopPolling();
}

}  // namespace quenlaris::app
