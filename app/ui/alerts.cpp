#include "app/ui/alerts.h"

#include <QMessageBox>
#include <QPushButton>

namespace quenlaris::app {

namespace {

QMessageBox* makeBox(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& informative) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Quenlaris"));
    box->setIcon(icon);
    // Names and messages come from peers, links and the core: never rich text.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setInformativeText(informative);
    box->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    return box;
}

}  // namespace

void MessageBoxAlerts::show(const Alert& alert) {
    QWidget* parent = parent_ ? parent_() : nullptr;
    auto* box = makeBox(parent, alert.style == Alert::Style::Warning ? QMessageBox::Warning : QMessageBox::Information,
                        alert.text, alert.informativeText);
    box->setObjectName(QStringLiteral("alerta"));
    box->setStandardButtons(QMessageBox::Ok);
    // Qt's own button texts are English unless its translations are installed.
    box->button(QMessageBox::Ok)->setText(QStringLiteral("Aceptar"));
    box->open();
    box->raise();
    box->activateWindow();
}

void MessageBoxAlerts::confirm(const Confirmation& question, std::function<void(bool)> answer) {
    qInfo("%s: %s", qPrintable(question.text), qPrintable(question.informativeText));
    QWidget* parent = parent_ ? parent_() : nullptr;
    if (auto* widget = qobject_cast<QWidget*>(question.over.data()); widget != nullptr && widget->window()->isVisible()) {
        parent = widget->window();
    }
    auto* box = makeBox(parent, QMessageBox::Question, question.text, question.informativeText);
    box->setObjectName(QStringLiteral("confirmacion"));
    QPushButton* accept = box->addButton(question.acceptButton,
                                         question.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(question.cancelButton, QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [answer, accept, answered](QAbstractButton* b) {
        if (*answered) return;
        *answered = true;
        answer(b == accept);
    });
    QObject::connect(box, &QObject::destroyed, [answer, answered] {
        if (*answered) return;
        *answered = true;
        answer(false);
    });
    box->open();
    box->raise();
    box->activateWindow();
}

}  // namespace quenlaris::app
