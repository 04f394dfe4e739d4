#include "app/ui/approval_prompt.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "app/ui/symbols.h"
#include "app/ui/view_style.h"

namespace quenlaris::app {

namespace {

bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

QString trimBlanks(const QString& text) {
    qsizetype start = 0, end = text.size();
    while (start < end && isBlank(text[start])) ++start;
    while (end > start && isBlank(text[end - 1])) --end;
    return text.mid(start, end - start);
}

bool hiddenFormatting(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F;
}

}  // namespace

ApprovalRequestText ApprovalRequestText::parse(const QString& request) {
    const QStringList pieces = request.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    ApprovalRequestText out;
    out.huella = pieces.value(0);
    out.quien = cleanName(trimBlanks(pieces.value(1)));
    return out;
}

QString ApprovalRequestText::cleanName(const QString& name) {
    QString out;
    int kept = 0;
    for (char32_t c : name.toUcs4()) {
        if (kept == 64) break;
        if (QChar::category(c) == QChar::Other_Control || hiddenFormatting(c)) continue;
        out.append(QString::fromUcs4(&c, 1));
        ++kept;
    }
    return trimBlanks(out);
}

QString ApprovalRequestText::viewerLabel(const QString& request, const QString& fingerprint) {
    const QString name = parse(request).quien;
    return name.isEmpty() ? fingerprint : QStringLiteral("%1 (%2)").arg(name, fingerprint);
}

ApprovalDialog::ApprovalDialog(const QString& request, std::function<void(bool)> onResolve, const Timing& timing,
                               QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint),
      onResolve_(std::move(onResolve)),
      remaining_(timing.approvalSeconds) {
    setObjectName(QStringLiteral("peticion"));
    setWindowTitle(QStringLiteral("Petición de conexión"));
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(420);
    // The window itself holds the focus, never an action button.
    setFocusPolicy(Qt::StrongFocus);
    const ApprovalRequestText text = ApprovalRequestText::parse(request);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("simbolo"));
    symbols::apply(icon, QStringLiteral("person.badge.key"), 28, Colors::accent());
    header->addWidget(icon);
    QLabel* title = roleLabel(QStringLiteral("Petición de conexión"), FontRole::Title3, this, QStringLiteral("titulo"));
    title->setFont(FontRole::withWeight(title->font(), QFont::DemiBold));
    header->addWidget(title, 1);
    layout->addLayout(header);

    auto* question = new QVBoxLayout();
    question->setSpacing(6);
    if (!text.quien.isEmpty()) {
        QLabel* who = roleLabel(text.quien, FontRole::Title2, this, QStringLiteral("quien"), QColor(), true);
        who->setFont(FontRole::withWeight(who->font(), QFont::DemiBold));
        who->setTextInteractionFlags(Qt::TextSelectableByMouse);
        question->addWidget(who);
        question->addWidget(roleLabel(QStringLiteral("quiere controlar este equipo sin contraseña. ¿Le dejas?"),
                                      FontRole::Body, this, QStringLiteral("pregunta"), QColor(), true));
    } else {
        question->addWidget(roleLabel(QStringLiteral("Un equipo quiere controlar éste sin contraseña. ¿Le dejas?"),
                                      FontRole::Body, this, QStringLiteral("pregunta"), QColor(), true));
    }
    layout->addLayout(question);

    auto* print = new QVBoxLayout();
    print->setSpacing(4);
    print->addWidget(roleLabel(QStringLiteral("Huella de quien llama"), FontRole::Caption, this,
                               QStringLiteral("tituloHuella"), Colors::secondaryText()));
    // The authenticated part of the request: body size, primary colour, whatever the name says.
    QLabel* huella = plainLabel(text.huella.isEmpty() ? QStringLiteral("(desconocida)") : text.huella, this,
                                QStringLiteral("huella"));
    huella->setFont(FontRole::monospaced(FontRole::Body));
    huella->setWordWrap(true);
    huella->setTextInteractionFlags(Qt::TextSelectableByMouse);
    print->addWidget(huella);
    layout->addLayout(print);

    auto* footer = new QHBoxLayout();
    countdown_ = roleLabel(QString(), FontRole::Caption, this, QStringLiteral("cuentaAtras"), Colors::secondaryText());
    footer->addWidget(countdown_);
    footer->addStretch();
    deny_ = new QPushButton(QStringLiteral("Denegar"), this);
    deny_->setObjectName(QStringLiteral("denegar"));
    accept_ = new QPushButton(QStringLiteral("Aceptar"), this);
    accept_->setObjectName(QStringLiteral("aceptar"));
    for (QPushButton* b : {deny_, accept_}) {
        b->setAutoDefault(false);
        b->setDefault(false);
        footer->addWidget(b);
    }
    layout->addLayout(footer);
    connect(deny_, &QPushButton::clicked, this, [this] { resolve(false); });
    connect(accept_, &QPushButton::clicked, this, [this] { resolve(true); });

    countdown_->setText(QStringLiteral("Se denegará sola en %1 s").arg(remaining_));
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(timing.tick);
    connect(&timer_, &QTimer::timeout, this, &ApprovalDialog::tick);
    timer_.start();
}

void ApprovalDialog::tick() {
    --remaining_;
    if (remaining_ < 1) {
        if (onUnanswered && !answered_) {
            // Still a denial here, but the caller is told nobody answered rather than refused.
            answered_ = true;
            timer_.stop();
            onUnanswered();
            emit resolved(false);
            close();
            return;
        }
        resolve(false);
        return;
    }
    countdown_->setText(QStringLiteral("Se denegará sola en %1 s").arg(remaining_));
}

void ApprovalDialog::deliver(bool allow) {
    answered_ = true;
    timer_.stop();
    if (onResolve_) onResolve_(allow);
    emit resolved(allow);
}

void ApprovalDialog::resolve(bool allow) {
    if (answered_) return;
    deliver(allow);
    close();
}

void ApprovalDialog::withdraw() {
    if (answered_) return;
    answered_ = true;
    timer_.stop();
    emit withdrawn();
    close();
}

void ApprovalDialog::reject() { resolve(false); }

void ApprovalDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Never an answer: a stray Return from someone typing elsewhere must not grant control.
            event->accept();
            return;
        case Qt::Key_Escape:
            event->accept();
            resolve(false);
            return;
        default: QDialog::keyPressEvent(event);
    }
}

void ApprovalDialog::closeEvent(QCloseEvent* event) {
    // A window manager may close it regardless of the missing button: that is a denial. (The
    // dialog's own close handling would reject instead, which here answers and closes again.)
    if (!answered_) deliver(false);
    event->accept();
}

ApprovalDialogPresenter::ApprovalDialogPresenter(Timing timing) : timing_(timing) {}

ApprovalDialogPresenter::~ApprovalDialogPresenter() {
    *alive_ = false;
    // What is still open when the presenter goes is denied, never left to a dangling answer.
    // Over a copy: a resolved dialog removes itself from the table.
    const QList<QPointer<ApprovalDialog>> open = windows_.values();
    for (const QPointer<ApprovalDialog>& dialog : open) {
        if (dialog) dialog->resolve(false);
    }
}

std::shared_ptr<ApprovalDialogPresenter> ApprovalDialogPresenter::shared() {
    static std::shared_ptr<ApprovalDialogPresenter> presenter = std::make_shared<ApprovalDialogPresenter>();
    return presenter;
}

int ApprovalDialogPresenter::openCount() const {
    int n = 0;
    for (const auto& w : windows_) n += w.isNull() ? 0 : 1;
    return n;
}

void ApprovalDialogPresenter::withdraw(uint32_t requestId) {
    // By the request, never by the caller's fingerprint: the same viewer may be asking again
    // from a newer attempt, whose prompt must stay.
    const QPointer<ApprovalDialog> dialog = windows_.take(requestId);
    if (dialog) dialog->withdraw();
}

void ApprovalDialogPresenter::present(uint32_t requestId, const QString& request, std::function<void(bool)> onResolve) {
    present(requestId, request, std::move(onResolve), {});
}

void ApprovalDialogPresenter::present(uint32_t requestId, const QString& request, std::function<void(bool)> onResolve,
                                      std::function<void()> onUnanswered) {
    if (auto it = windows_.constFind(requestId); it != windows_.cend() && !it->isNull()) return;
    auto* dialog = new ApprovalDialog(request, std::move(onResolve), timing_);
    dialog->onUnanswered = std::move(onUnanswered);
    windows_.insert(requestId, dialog);
    std::weak_ptr<bool> alive = alive_;
    QObject::connect(dialog, &ApprovalDialog::resolved, dialog, [this, alive, requestId, dialog] {
        if (alive.expired()) return;
        if (windows_.value(requestId) == dialog) windows_.remove(requestId);
    });
    // As tall as the content at the fixed width.
    const int height = dialog->layout()->hasHeightForWidth() ? dialog->layout()->heightForWidth(dialog->width())
                                                             : dialog->sizeHint().height();
    dialog->setFixedHeight(std::max(height, dialog->layout()->minimumSize().height()));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = dialog->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        dialog->move(frame.topLeft());
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    dialog->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace quenlaris::app
