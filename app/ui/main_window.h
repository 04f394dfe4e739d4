#pragma once
// The main window's content: this machine as a host on the left, and on the right the two ways
// of reaching another machine under a two-segment switch.
#include <QButtonGroup>
#include <QPointer>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

#include "app/ui/connect_logic.h"
#include "app/ui/view_context.h"

namespace quenlaris::app {

class MainWindow : public QWidget {
    Q_OBJECT
public:
    enum class Panel { Connect, Book };
    static constexpr Panel kPanels[] = {Panel::Connect, Panel::Book};
    static QString rawValue(Panel panel);
    static std::optional<Panel> panel(const QString& raw);
    static QString label(Panel panel);
    static QString symbol(Panel panel);

    static constexpr int kHostMin = 320, kHostMax = 460, kHostIdeal = 360, kRightMin = 380;

    explicit MainWindow(ViewContext context, QWidget* parent = nullptr);

    Panel selection() const { return selection_; }
    // As the switch does: the panel shown is deleted and the chosen one built afresh.
    void select(Panel panel);
    QSplitter* splitter() const { return splitter_; }
    QWidget* hostPanel() const { return hostPanel_; }
    QWidget* currentPanel() const { return current_; }

private:
    ViewContext context_;
    QSplitter* splitter_;
    QWidget* hostPanel_;
    QButtonGroup* segments_;
    QVBoxLayout* right_;
    QPointer<QWidget> current_;
    // What the connect form held when the person went to the address book: kept for the return.
    ConnectLogic::Form connectForm_;
    Panel selection_ = Panel::Connect;
};

}  // namespace quenlaris::app
