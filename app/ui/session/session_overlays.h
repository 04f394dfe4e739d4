#pragma once
// What lies over a session page's content: the capsules (already-open banner, drop hint), the
// no-image panel, and the accent border of the input target's screen. Overlays fade in and out.
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <optional>

namespace quenlaris::app {

// A frame that fades in on setShown(true) and out, then hides, on setShown(false).
class FadingFrame : public QFrame {
    Q_OBJECT
public:
    explicit FadingFrame(QWidget* parent = nullptr);
    void setShown(bool shown);
    bool shown() const { return shown_; }

private:
    QGraphicsOpacityEffect* effect_;
    QPropertyAnimation* animation_;
    bool shown_ = false;
};

// A symbol and one line of text on a rounded capsule.
class Capsule : public FadingFrame {
    Q_OBJECT
public:
    explicit Capsule(QWidget* parent = nullptr);
    void setContent(const QString& symbol, const QString& text);
    QLabel* text() const { return text_; }
    QLabel* symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* symbol_;
    QLabel* text_;
};

// A panel with a symbol, a title and a wrapped text.
class NoticePanel : public FadingFrame {
    Q_OBJECT
public:
    explicit NoticePanel(QWidget* parent = nullptr);
    QLabel* title() const { return title_; }
    QLabel* text() const { return text_; }
    QLabel* symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* symbol_;
    QLabel* title_;
    QLabel* text_;
};

// A bar across the top of a page with a notice that stays until the person dismisses it
// ("Entendido"): something they must see even if they look elsewhere first.
class NoticeBar : public QFrame {
    Q_OBJECT
public:
    explicit NoticeBar(QWidget* parent = nullptr);
    // Shown with the text; hidden without one.
    void setNotice(const std::optional<QString>& text);
    QLabel* text() const { return text_; }
    QPushButton* dismissButton() const { return dismiss_; }

signals:
    void dismissed();

private:
    QLabel* text_;
    QPushButton* dismiss_;
};

// A 2-pixel accent border with 4-pixel corners over its parent; lets the mouse through.
class AccentBorder : public QWidget {
    Q_OBJECT
public:
    explicit AccentBorder(QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// A label for a text that comes from the host or a person: never markup.
QLabel* plainLabel(const QString& objectName, QWidget* parent);
// Sets the text of a wrapped label of fixed width and makes it as tall as its lines: a layout
// that centres the label would otherwise give it one line's height.
void setWrappedText(QLabel* label, const QString& text);

}  // namespace quenlaris::app
