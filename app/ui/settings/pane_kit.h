#pragma once
// What the settings panes draw with, over the shared view pieces: plain-text labels in a few
// tones, a status label whose symbol, text and tone change, titled sections with a footer, and a
// stack as tall as the page it shows.
#include <QColor>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QWidget>

namespace quenlaris::app::panekit {

enum class Tone { Normal, Secondary, Green, Orange, Red };

QColor color(Tone tone);
void setTone(QWidget* widget, Tone tone);
// A plain-text label (texts from the core, servers and peers may hold markup).
QLabel* text(const QString& content, QWidget* parent, const QString& objectName, Tone tone = Tone::Normal,
             bool small = false, bool wrap = true);

// A symbol, then a wrapping plain text, both in one tone. The symbol's name stays readable in the
// icon label's "symbol" property.
class StatusLabel : public QWidget {
    Q_OBJECT
public:
    explicit StatusLabel(QWidget* parent, const QString& objectName);
    void set(const QString& symbol, const QString& text, Tone tone);
    QString text() const;
    QString symbol() const;
    Tone tone() const { return tone_; }
    QLabel* textLabel() const { return text_; }

private:
    QLabel* icon_;
    QLabel* text_;
    Tone tone_ = Tone::Normal;
};

// A group box with a form inside; `footer` (small, secondary, wrapping) goes under the form.
struct Section {
    QGroupBox* box;
    QFormLayout* form;
    QLabel* footer;
};
Section section(const QString& title, QWidget* parent, const QString& objectName, const QString& footer = QString());

// Pages of which one shows, the widget as tall as that page (a QStackedWidget takes the tallest
// page's height for its width, which leaves a gap under a short page).
class PageStack : public QWidget {
    Q_OBJECT
public:
    explicit PageStack(QWidget* parent);
    void addPage(QWidget* page);
    void setCurrentIndex(int index);
    int currentIndex() const { return current_; }

private:
    QList<QWidget*> pages_;
    int current_ = -1;
};

}  // namespace quenlaris::app::panekit
