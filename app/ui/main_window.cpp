#include "app/ui/main_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QToolButton>

#include "app/ui/connect_panel.h"
#include "app/ui/host_panel.h"
#include "app/ui/panel_slots.h"
#include "app/ui/symbols.h"

namespace quenlaris::app {

QString MainWindow::rawValue(Panel panel) {
    return panel == Panel::Connect ? QStringLiteral("connect") : QStringLiteral("book");
}

std::optional<MainWindow::Panel> MainWindow::panel(const QString& raw) {
    for (Panel p : kPanels) {
        if (rawValue(p) == raw) return p;
    }
    return std::nullopt;
}

QString MainWindow::label(Panel panel) {
    return panel == Panel::Connect ? QStringLiteral("Conectar") : QStringLiteral("Libreta");
}

QString MainWindow::symbol(Panel panel) {
    return panel == Panel::Connect ? QStringLiteral("arrow.right.circle") : QStringLiteral("person.2");
}

QWidget* emptyPage(const QString& objectName, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(objectName);
    return page;
}

MainWindow::MainWindow(ViewContext context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("ventanaPrincipal"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName(QStringLiteral("division"));
    splitter_->setChildrenCollapsible(false);
    outer->addWidget(splitter_);

    auto* hostPanel = new HostPanel(context_, splitter_);
    hostPanel->setMinimumPanelWidth(kHostMin);
    hostPanel_ = hostPanel;
    hostPanel_->setMaximumWidth(kHostMax);
    splitter_->addWidget(hostPanel_);

    auto* right = new QWidget(splitter_);
    right->setObjectName(QStringLiteral("ladoDerecho"));
    right->setMinimumWidth(kRightMin);
    right_ = new QVBoxLayout(right);
    right_->setContentsMargins(0, 0, 0, 0);
    right_->setSpacing(0);
    auto* switchRow = new QHBoxLayout();
    switchRow->setContentsMargins(12, 12, 12, 12);
    switchRow->setSpacing(0);
    segments_ = new QButtonGroup(this);
    segments_->setExclusive(true);
    switchRow->addStretch();
    for (Panel p : kPanels) {
        auto* button = new QToolButton(right);
        button->setObjectName(QStringLiteral("segmento-") + rawValue(p));
        button->setText(label(p));
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setMinimumWidth(130);
        symbols::apply(button, symbol(p));
        segments_->addButton(button, static_cast<int>(p));
        switchRow->addWidget(button);
    }
    switchRow->addStretch();
    right_->addLayout(switchRow);
    auto* line = new QFrame(right);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    right_->addWidget(line);
    splitter_->addWidget(right);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({kHostIdeal, 10000});

    segments_->button(static_cast<int>(Panel::Connect))->setChecked(true);
    connect(segments_, &QButtonGroup::idClicked, this, [this](int id) { select(static_cast<Panel>(id)); });
    select(Panel::Connect);
}

void MainWindow::select(Panel panel) {
    selection_ = panel;
    segments_->button(static_cast<int>(panel))->setChecked(true);
    // The panel left is discarded with all it held; the chosen one starts from its initial state.
    if (current_) {
        if (auto* connectPanel = qobject_cast<ConnectPanel*>(current_.data())) connectForm_ = connectPanel->form();
        right_->removeWidget(current_);
        delete current_.data();
    }
    QWidget* parent = right_->parentWidget();
    if (panel == Panel::Connect) {
        current_ = new ConnectPanel(context_, parent, connectForm_);
    } else {
        current_ = makeAddressBookPanel(context_, parent);
    }
    right_->addWidget(current_, 1);
}

}  // namespace quenlaris::app
