#pragma once
// Small pieces the panels and panes share: the panel column, the result row, the copy notice,
// the disclosure group.
#include <QLabel>
#include <QObject>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

namespace quenlaris::app {

// A column that scrolls: a frameless scroll area filling `panel` and, inside it, a content
// widget with a column of 20-point margins and `spacing` between its rows.
struct ScrollColumn {
    QScrollArea* scroll;
    QWidget* content;
    QVBoxLayout* column;
};
ScrollColumn scrollColumn(QWidget* panel, int spacing);

// The body of a main-window panel: a scroll column whose vertical bar is always shown (so the
// column does not jump when content grows), headed by a semibold title ("titulo") over a
// secondary subtitle ("subtitulo").
struct PanelColumn : ScrollColumn {
    QLabel* subtitle;
};
PanelColumn panelColumn(QWidget* panel, const QString& title, const QString& subtitle, int spacing);

// The last result of a pane: "xmark.circle" in red for a failure, "checkmark.circle" in green
// otherwise; hidden while there is none. Texts are plain.
class ResultRow : public QWidget {
    Q_OBJECT
public:
    explicit ResultRow(QWidget* parent = nullptr, const QString& objectName = QStringLiteral("resultado"));
    void report(const QString& text, bool isError);
    void clear();
    bool isError() const { return error_; }
    QString text() const;
    QLabel* label() const { return text_; }

private:
    QLabel* icon_;
    QLabel* text_;
    bool error_ = false;
};

// A flag set by a copy and cleared `after` later by a single shot that is not kept: a second
// copy within the wait does not push the end back, the first reset wins.
class CopyNotice : public QObject {
    Q_OBJECT
public:
    CopyNotice(std::chrono::milliseconds after, QObject* parent = nullptr);
    bool active() const { return active_; }
    void trigger();

signals:
    void changed(bool active);

private:
    std::chrono::milliseconds after_;
    bool active_ = false;
};

// A checkable button with an arrow and a content widget shown while it is checked.
class DisclosureGroup : public QWidget {
    Q_OBJECT
public:
    DisclosureGroup(const QString& title, QWidget* content, QWidget* parent = nullptr);
    QToolButton* toggle() const { return toggle_; }
    QWidget* content() const { return content_; }
    bool expanded() const { return toggle_->isChecked(); }
    void setExpanded(bool expanded);

private:
    QToolButton* toggle_;
    QWidget* content_;
};

// Clears the clipboard, then puts `text` as plain text marked as a secret
// ("x-kde-passwordManagerHint" = "secret"): clipboard managers skip it and the clipboard sharing
// of a session never sends it.
void copySecretText(const QString& text);

}  // namespace quenlaris::app
