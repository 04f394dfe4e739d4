#pragma once
// The left side of the main window: what this machine offers as a host (its ID, the session
// password, the direct address and identity, whether it can be shared and controlled, who is
// connected now).
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/models/permission_state.h"
#include "app/ui/permission_card.h"
#include "app/ui/view_context.h"

namespace quenlaris::app {

class CopyNotice;
class DisclosureGroup;

// A small labelled value: the label with an optional help symbol, then the selectable value.
class LabeledField : public QWidget {
    Q_OBJECT
public:
    LabeledField(const QString& label, const QString& value, bool monospaced, const QString& help,
                 QWidget* parent = nullptr, const QString& objectName = QString());
    QLabel* value() const { return value_; }

private:
    QLabel* value_;
};

class HostPanel : public QWidget {
    Q_OBJECT
public:
    explicit HostPanel(ViewContext context, QWidget* parent = nullptr);

    // The direct address as shown and copied, asked afresh each time.
    QString address() const;
    QString hostStatusText() const;
    QString shownID() const;
    void copyID();
    void copyConnectionInfo();
    PermissionState* permissions() const { return permissions_; }
    void setCardActions(PermissionCard::Actions actions) { cardActions_ = std::move(actions); }
    static QString elapsed(qint64 seconds);
    // The least width the panel takes; more when its content needs it.
    void setMinimumPanelWidth(int width);

public slots:
    void render();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void renderCards();
    void renderPeers();
    void updateElapsed();
    void fitContent();
    QWidget* buildIDBox(QWidget* parent);
    QWidget* buildPasswordBox(QWidget* parent);
    QWidget* buildDirectBox(QWidget* parent);

    ViewContext context_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    int minimumPanelWidth_ = 0;
    PermissionState* permissions_;
    PermissionCard::Actions cardActions_ = PermissionCard::Actions::system();
    bool permissionsRead_ = false;
    CopyNotice* copiedNotice_;
    CopyNotice* copiedIDNotice_;
    QVBoxLayout* cards_;
    QPointer<PermissionCard> screenCard_;
    QPointer<PermissionCard> accessCard_;
    // ID box
    QWidget* idRow_;
    QLabel* id_;
    QToolButton* copyIDButton_;
    QLabel* dimmedID_;
    QLabel* noServer_;
    QWidget* startingRow_;
    QLabel* registeredText_;
    QWidget* disconnectedRow_;
    QLabel* disconnectedText_;
    QLabel* disconnectedSymbol_;
    QPushButton* retryNow_;
    QWidget* failedRow_;
    QLabel* failedText_;
    QPushButton* retry_;
    // password box
    QWidget* passwordBox_;
    QLabel* password_;
    QWidget* unattended_;
    // direct box
    DisclosureGroup* direct_;
    DisclosureGroup* identity_;
    LabeledField* address_;
    QPushButton* copyAddress_;
    LabeledField* fingerprint_;
    QLabel* publicKey_;
    // peers
    QVBoxLayout* peerRows_;
    QLabel* status_;
    QTimer elapsedTimer_;
    std::vector<std::pair<QLabel*, QDateTime>> elapsedLabels_;
};

}  // namespace quenlaris::app
