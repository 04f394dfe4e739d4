#pragma once
// The toolbar's quality and privacy menus. Both follow the session's values whenever they
// change, also while open.
#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QToolButton>

#include "app/models/viewer_session.h"

namespace quenlaris::app {

struct QualityTexts {
    const char* title;
    const char* symbol;
    const char* description;
};
QualityTexts qualityTexts(QualityPreset preset);

class QualityMenu : public QToolButton {
    Q_OBJECT
public:
    explicit QualityMenu(ViewerSession* session, QWidget* parent = nullptr);
    QAction* presetAction(QualityPreset preset) const { return presets_[static_cast<int>(preset)]; }
    QLabel* description() const { return description_; }

private:
    void refresh();
    QPointer<ViewerSession> session_;
    QMenu* menu_;
    QAction* presets_[3];
    QLabel* description_;
};

class PrivacyMenu : public QToolButton {
    Q_OBJECT
public:
    explicit PrivacyMenu(ViewerSession* session, QWidget* parent = nullptr);
    QAction* blankAction() const { return blank_; }
    QAction* blockAction() const { return block_; }
    QAction* warningAction() const { return warning_; }

private:
    void refresh();
    QPointer<ViewerSession> session_;
    QMenu* menu_;
    QAction* blank_;
    QAction* block_;
    QAction* warningSeparator_;
    QAction* warning_;
};

// A row of a menu that shows a text (word-wrapped, plain) and does nothing.
QLabel* addMenuText(QMenu* menu, const QString& text, const QString& objectName, bool secondary);

}  // namespace quenlaris::app
