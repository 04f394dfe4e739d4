#pragma once
// The connect panel's rules without any widget: its form, the connection info text it reads
// from the clipboard, and what makes the form usable.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "app/models/viewer_session.h"

namespace quenlaris::app::ConnectLogic {

enum class Mode { ByID, Direct };

struct Form {
    Mode mode = Mode::ByID;
    QString deviceID;
    QString address;
    QString password;
    // A host key line seen in pasted text, pinned by the direct connection; dropped when the
    // address is edited by hand.
    QString key;
    bool control = true;
    bool filesOnly = false;
    bool remember = false;
    QString alias;
};

// At most this much of the clipboard's text is read.
constexpr qsizetype kPasteLimit = 64 * 1024;
// A machine's public-key text: 52 upper-case letters and digits.
constexpr qsizetype kKeyLength = 52;

// Spaces and tabs removed from both ends (other white space kept).
QString trimBlanks(const QString& text);
// Spaces, tabs and line breaks removed from both ends.
QString trimBlanksAndBreaks(const QString& text);
// Cut at every line break (LF, VT, FF, CR, CRLF, U+0085, U+2028, U+2029), empty pieces between
// breaks dropped, blanks trimmed from each line.
QStringList lines(const QString& text);
bool isKeyLine(const QString& line);
// Fills the form from connection info text; returns whether a key line was seen.
bool paste(Form& form, const QString& text);

bool isValid(const Form& form, bool rendezvousReady);
// Files wins over control.
ViewerSession::Mode sessionMode(const Form& form);
// The password as given to the models: none when the field is empty.
std::optional<QString> password(const Form& form);

// The two forms the host panel writes. The address form carries this machine's key as a third
// line, so that a viewer pasting it pins the host.
QString idForm(uint32_t id, const QString& sessionPassword);
QString addressForm(const QString& address, const QString& sessionPassword, const QString& publicKey);

}  // namespace quenlaris::app::ConnectLogic
